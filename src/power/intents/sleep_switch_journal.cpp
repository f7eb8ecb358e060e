#include "power/intents/sleep_switch_journal.h"

#include <algorithm>
#include <cctype>

#include "authority/native_power_reservation.h"
#include "core/record.h"
#include "core/uuid.h"
#include "power/intents/native_effect_journal_file.h"
#include "power/native_power_failures.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"

namespace vantorel::power {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSleepSwitchPhaseNames[] = {"prepared", "launching", "applied", "restoring",
                                                  "restored", "uncertain", "abandoned"};
constexpr int64_t kSleepSwitchMaxCounter = authority::kNativePowerMaxCounter;
// The record is at most 4,096 bytes; the owner nests one level.
constexpr core::json::Limits kSleepSwitchRecordLimits{.maxBytes = SleepSwitchRecord::kMaxEncodedBytes, .maxDepth = 4};


bool sleepSwitchCounter(int64_t value) { return value >= 1 && value <= kSleepSwitchMaxCounter; }

// UUID fields are read in either case and kept in the upper-case form they are compared in.
bool canonicalUuid(std::string& text) { return core::canonicalizeUuid(text); }

// Identity of a journal record: the phase is free to differ.
bool sameSleepSwitchRecord(const SleepSwitchRecord& a, const SleepSwitchRecord& b) {
    return a.id == b.id && a.owner == b.owner && a.runtime == b.runtime && a.physicalOwner == b.physicalOwner &&
           a.generation == b.generation;
}

storage::DatabaseMigrator sleepSwitchMigrator() {
    storage::DatabaseMigrator migrator;
    migrator.registerMigration("pmset_observations_v1", [](storage::Database& db) {
        db.execute(
            "CREATE TABLE pmset_history(id TEXT PRIMARY KEY NOT NULL,generation INTEGER UNIQUE NOT NULL "
            "CHECK(generation>0),value TEXT NOT NULL)");
        db.execute(
            "CREATE TABLE pmset_head(resource TEXT PRIMARY KEY NOT NULL CHECK(resource='pmset'),id TEXT NOT NULL "
            "REFERENCES pmset_history(id),generation INTEGER NOT NULL CHECK(generation>0))");
    });
    return migrator;
}

int64_t sleepSwitchCount(storage::Database& db, std::string_view sql) {
    const auto count = effect_journal::countOf(db, sql);
    if (!count) fail(SleepSwitchError::storage);
    return *count;
}

}  // namespace

VT_RECORD_TABLE(SleepSwitchRecord, VT_FIELD(SleepSwitchRecord, id), VT_FIELD(SleepSwitchRecord, owner),
                VT_FIELD(SleepSwitchRecord, runtime), VT_FIELD(SleepSwitchRecord, physicalOwner),
                VT_FIELD(SleepSwitchRecord, generation), VT_FIELD(SleepSwitchRecord, createdAt),
                VT_FIELD(SleepSwitchRecord, before),
                VT_FIELD(SleepSwitchRecord, phase).wireNames(kSleepSwitchPhaseNames))

std::string_view toString(SleepSwitchError error) {
    switch (error) {
    case SleepSwitchError::unavailable: return "unavailable";
    case SleepSwitchError::stale: return "stale";
    case SleepSwitchError::storage: return "storage";
    case SleepSwitchError::capacity: return "capacity";
    case SleepSwitchError::failed: return "failed";
    case SleepSwitchError::busy: return "busy";
    }
    return "unknown";
}

std::string_view toString(SleepSwitchRecord::Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kSleepSwitchPhaseNames) ? kSleepSwitchPhaseNames[index] : std::string_view();
}

// ---- Record ----

void SleepSwitchRecord::validate() const {
    if (physicalOwner) {
        try {
            physicalOwner->validate();
        } catch (const authority::NativePowerIntentFailure&) {
            fail(SleepSwitchError::storage);
        }
        if (!core::isUuid(physicalOwner->id) || !core::isUuid(physicalOwner->runtime) ||
            (physicalOwner->intentId && !core::isUuid(*physicalOwner->intentId)))
            fail(SleepSwitchError::storage);
    }
    if (!sleepSwitchCounter(generation) || !sleepSwitchCounter(createdAt)) fail(SleepSwitchError::storage);
    // The stored form keeps UUIDs; anything else could not be read back.
    if (!core::isUuid(id) || !core::isUuid(owner) || !core::isUuid(runtime)) fail(SleepSwitchError::storage);
}

std::string SleepSwitchRecord::encode() const {
    validate();
    auto text = core::encodeRecord(*this);
    if (!text || text->size() > kMaxEncodedBytes) fail(SleepSwitchError::storage);
    return std::move(*text);
}

core::Expected<SleepSwitchRecord, core::DecodeError> SleepSwitchRecord::decode(std::string_view text) {
    auto record = core::decodeRecordText<SleepSwitchRecord>(text, kSleepSwitchRecordLimits);
    if (!record) return record;
    const auto notUuid = [](const char* field) { return core::unexpected(core::DecodeError{field, "expected a UUID"}); };
    if (!canonicalUuid(record->id)) return notUuid("id");
    if (!canonicalUuid(record->owner)) return notUuid("owner");
    if (!canonicalUuid(record->runtime)) return notUuid("runtime");
    if (record->physicalOwner && !record->physicalOwner->canonicalizeUuids()) return notUuid("physicalOwner");
    return record;
}

// ---- Journal ----

std::unique_ptr<SleepSwitchJournal> SleepSwitchJournal::open(const fs::path& directory,
                                                             authority::NativePowerReservation& reservation,
                                                             const std::string& deviceId) {
    std::optional<fs::path> canonical = effect_journal::reservedDirectory(directory, reservation);
    if (!canonical) fail(SleepSwitchError::storage);
    const fs::path path = *canonical / kFileName;

    auto queue = reservation.withHeld(deviceId, [&] {
        auto opened = effect_journal::openCheckedDatabase(path);
        if (!opened) fail(SleepSwitchError::storage);
        return opened;
    });
    reservation.withHeld(deviceId, [&] { sleepSwitchMigrator().migrate(*queue); });
    return std::unique_ptr<SleepSwitchJournal>(new SleepSwitchJournal(std::move(queue), std::move(*canonical)));
}

SleepSwitchJournal::SleepSwitchJournal(std::unique_ptr<storage::Database> queue, fs::path directory)
    : queue_(std::move(queue)), directory_(std::move(directory)) {}

SleepSwitchJournal::~SleepSwitchJournal() = default;

std::optional<SleepSwitchRecord> SleepSwitchJournal::load(storage::Database& db) {
    try {
        auto row = db.queryOne(
            "SELECT h.id,h.generation,r.generation AS stored_generation,r.value FROM pmset_head h JOIN pmset_history "
            "r ON r.id=h.id WHERE h.resource='pmset'");
        if (!row) {
            if (sleepSwitchCount(db, "SELECT count(*) FROM pmset_history") != 0 ||
                sleepSwitchCount(db, "SELECT count(*) FROM pmset_head") != 0)
                fail(SleepSwitchError::storage);
            return std::nullopt;
        }
        const std::string value = row->text("value");
        if (value.size() > SleepSwitchRecord::kMaxEncodedBytes) fail(SleepSwitchError::storage);
        auto record = SleepSwitchRecord::decode(value);
        if (!record) fail(SleepSwitchError::storage);
        if (record->id != row->text("id") || record->generation != row->integer("generation") ||
            record->generation != row->integer("stored_generation"))
            fail(SleepSwitchError::storage);
        record->validate();
        return std::move(*record);
    } catch (const storage::RowDecodingError&) {
        fail(SleepSwitchError::storage);
    }
}

SleepSwitchRecord SleepSwitchJournal::loadMatching(storage::Database& db, const SleepSwitchRecord& record) {
    auto head = load(db);
    if (!head || !sameSleepSwitchRecord(*head, record)) fail(SleepSwitchError::stale);
    return std::move(*head);
}

std::optional<SleepSwitchRecord> SleepSwitchJournal::current() {
    return queue_->read([&](storage::Database& db) { return load(db); });
}

SleepSwitchRecord SleepSwitchJournal::reserve(const std::string& owner, const std::string& runtime,
                                              const std::optional<authority::NativePowerResourceOwner>& physicalOwner,
                                              bool observed, int64_t now) {
    std::optional<authority::NativePowerResourceOwner> bound = physicalOwner;
    if (bound) {
        bound->validate();
        // Compared with stored owners, which are read back in upper case.
        if (!bound->canonicalizeUuids()) fail(SleepSwitchError::storage);
    }
    return queue_->writeImmediate([&](storage::Database& db) {
        const auto head = load(db);
        const bool openHead = head && !head->closed();
        if (openHead && (head->physicalOwner != bound || head->phase != SleepSwitchRecord::Phase::applied))
            fail(SleepSwitchError::busy);

        const int64_t latest = head ? head->generation : 0;
        if (latest > kSleepSwitchMaxCounter - 1) fail(SleepSwitchError::capacity);
        if (sleepSwitchCount(db, "SELECT count(*) FROM pmset_history") > kMaxHistoryRows - 1)
            fail(SleepSwitchError::capacity);

        SleepSwitchRecord record;
        record.id = core::uuidUpper();
        record.owner = owner;
        record.runtime = runtime;
        // Kept in the form they are read back in, so the caller's copy stays equal to the head.
        if (!canonicalUuid(record.owner) || !canonicalUuid(record.runtime)) fail(SleepSwitchError::storage);
        record.physicalOwner = bound;
        record.generation = latest + 1;
        record.createdAt = now;
        record.phase = observed ? SleepSwitchRecord::Phase::applied : SleepSwitchRecord::Phase::prepared;
        // An earlier owner's saved value is carried over while the setting stays on.
        record.before = openHead && observed ? head->before : observed;

        const std::string text = record.encode();
        db.execute("INSERT INTO pmset_history(id,generation,value) VALUES(?,?,?)",
                   {record.id, record.generation, text});
        db.execute(
            "INSERT INTO pmset_head(resource,id,generation) VALUES('pmset',?,?) ON CONFLICT(resource) DO UPDATE SET "
            "id=excluded.id,generation=excluded.generation",
            {record.id, record.generation});
        return record;
    });
}

SleepSwitchRecord SleepSwitchJournal::checked(const SleepSwitchRecord& record) {
    return queue_->read([&](storage::Database& db) { return loadMatching(db, record); });
}

void SleepSwitchJournal::mark(const SleepSwitchRecord& record, SleepSwitchRecord::Phase phase) {
    queue_->writeImmediate([&](storage::Database& db) {
        SleepSwitchRecord head = loadMatching(db, record);
        head.phase = phase;
        db.execute("UPDATE pmset_history SET value=? WHERE id=? AND generation=?",
                   {head.encode(), head.id, head.generation});
    });
}

}  // namespace vantorel::power
