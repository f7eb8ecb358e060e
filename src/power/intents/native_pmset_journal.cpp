#include "power/intents/native_pmset_journal.h"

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

constexpr std::string_view kPmsetPhaseNames[] = {"prepared", "launching", "applied", "restoring",
                                            "restored", "uncertain", "abandoned"};
constexpr int64_t kPmsetMaxCounter = authority::kNativePowerMaxCounter;
// The record is at most 4,096 bytes; the owner nests one level.
constexpr core::json::Limits kPmsetRecordLimits{.maxBytes = NativePmsetRecord::kMaxEncodedBytes, .maxDepth = 4};


bool pmsetCounter(int64_t value) { return value >= 1 && value <= kPmsetMaxCounter; }

// UUID fields are read in either case and kept in the upper-case form they are compared in.
bool canonicalUuid(std::string& text) { return core::canonicalizeUuid(text); }

// Identity of a journal record: the phase is free to differ.
bool samePmsetRecord(const NativePmsetRecord& a, const NativePmsetRecord& b) {
    return a.id == b.id && a.owner == b.owner && a.runtime == b.runtime && a.physicalOwner == b.physicalOwner &&
           a.generation == b.generation;
}

storage::DatabaseMigrator pmsetMigrator() {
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

int64_t pmsetCount(storage::Database& db, std::string_view sql) {
    const auto count = effect_journal::countOf(db, sql);
    if (!count) fail(NativePmsetError::storage);
    return *count;
}

}  // namespace

VT_RECORD_TABLE(NativePmsetRecord, VT_FIELD(NativePmsetRecord, id), VT_FIELD(NativePmsetRecord, owner),
                VT_FIELD(NativePmsetRecord, runtime), VT_FIELD(NativePmsetRecord, physicalOwner),
                VT_FIELD(NativePmsetRecord, generation), VT_FIELD(NativePmsetRecord, createdAt),
                VT_FIELD(NativePmsetRecord, before), VT_FIELD(NativePmsetRecord, phase).wireNames(kPmsetPhaseNames))

std::string_view toString(NativePmsetError error) {
    switch (error) {
    case NativePmsetError::unavailable: return "unavailable";
    case NativePmsetError::stale: return "stale";
    case NativePmsetError::storage: return "storage";
    case NativePmsetError::capacity: return "capacity";
    case NativePmsetError::failed: return "failed";
    case NativePmsetError::busy: return "busy";
    }
    return "unknown";
}

std::string_view toString(NativePmsetRecord::Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kPmsetPhaseNames) ? kPmsetPhaseNames[index] : std::string_view();
}

// ---- Record ----

void NativePmsetRecord::validate() const {
    if (physicalOwner) {
        try {
            physicalOwner->validate();
        } catch (const authority::NativePowerIntentFailure&) {
            fail(NativePmsetError::storage);
        }
        if (!core::isUuid(physicalOwner->id) || !core::isUuid(physicalOwner->runtime) ||
            (physicalOwner->intentId && !core::isUuid(*physicalOwner->intentId)))
            fail(NativePmsetError::storage);
    }
    if (!pmsetCounter(generation) || !pmsetCounter(createdAt)) fail(NativePmsetError::storage);
    // The stored form keeps UUIDs; anything else could not be read back.
    if (!core::isUuid(id) || !core::isUuid(owner) || !core::isUuid(runtime)) fail(NativePmsetError::storage);
}

std::string NativePmsetRecord::encode() const {
    validate();
    auto text = core::encodeRecord(*this);
    if (!text || text->size() > kMaxEncodedBytes) fail(NativePmsetError::storage);
    return std::move(*text);
}

core::Expected<NativePmsetRecord, core::DecodeError> NativePmsetRecord::decode(std::string_view text) {
    auto record = core::decodeRecordText<NativePmsetRecord>(text, kPmsetRecordLimits);
    if (!record) return record;
    const auto notUuid = [](const char* field) { return core::unexpected(core::DecodeError{field, "expected a UUID"}); };
    if (!canonicalUuid(record->id)) return notUuid("id");
    if (!canonicalUuid(record->owner)) return notUuid("owner");
    if (!canonicalUuid(record->runtime)) return notUuid("runtime");
    if (record->physicalOwner && !record->physicalOwner->canonicalizeUuids()) return notUuid("physicalOwner");
    return record;
}

// ---- Journal ----

std::unique_ptr<NativePmsetJournal> NativePmsetJournal::open(const fs::path& directory,
                                                             authority::NativePowerReservation& reservation,
                                                             const std::string& deviceId) {
    std::optional<fs::path> canonical = effect_journal::reservedDirectory(directory, reservation);
    if (!canonical) fail(NativePmsetError::storage);
    const fs::path path = *canonical / kFileName;

    auto queue = reservation.withHeld(deviceId, [&] {
        auto opened = effect_journal::openCheckedDatabase(path);
        if (!opened) fail(NativePmsetError::storage);
        return opened;
    });
    reservation.withHeld(deviceId, [&] { pmsetMigrator().migrate(*queue); });
    return std::unique_ptr<NativePmsetJournal>(new NativePmsetJournal(std::move(queue), std::move(*canonical)));
}

NativePmsetJournal::NativePmsetJournal(std::unique_ptr<storage::Database> queue, fs::path directory)
    : queue_(std::move(queue)), directory_(std::move(directory)) {}

NativePmsetJournal::~NativePmsetJournal() = default;

std::optional<NativePmsetRecord> NativePmsetJournal::load(storage::Database& db) {
    try {
        auto row = db.queryOne(
            "SELECT h.id,h.generation,r.generation AS stored_generation,r.value FROM pmset_head h JOIN pmset_history "
            "r ON r.id=h.id WHERE h.resource='pmset'");
        if (!row) {
            if (pmsetCount(db, "SELECT count(*) FROM pmset_history") != 0 ||
                pmsetCount(db, "SELECT count(*) FROM pmset_head") != 0)
                fail(NativePmsetError::storage);
            return std::nullopt;
        }
        const std::string value = row->text("value");
        if (value.size() > NativePmsetRecord::kMaxEncodedBytes) fail(NativePmsetError::storage);
        auto record = NativePmsetRecord::decode(value);
        if (!record) fail(NativePmsetError::storage);
        if (record->id != row->text("id") || record->generation != row->integer("generation") ||
            record->generation != row->integer("stored_generation"))
            fail(NativePmsetError::storage);
        record->validate();
        return std::move(*record);
    } catch (const storage::RowDecodingError&) {
        fail(NativePmsetError::storage);
    }
}

NativePmsetRecord NativePmsetJournal::loadMatching(storage::Database& db, const NativePmsetRecord& record) {
    auto head = load(db);
    if (!head || !samePmsetRecord(*head, record)) fail(NativePmsetError::stale);
    return std::move(*head);
}

std::optional<NativePmsetRecord> NativePmsetJournal::current() {
    return queue_->read([&](storage::Database& db) { return load(db); });
}

NativePmsetRecord NativePmsetJournal::reserve(const std::string& owner, const std::string& runtime,
                                              const std::optional<authority::NativePowerResourceOwner>& physicalOwner,
                                              bool observed, int64_t now) {
    std::optional<authority::NativePowerResourceOwner> bound = physicalOwner;
    if (bound) {
        bound->validate();
        // Compared with stored owners, which are read back in upper case.
        if (!bound->canonicalizeUuids()) fail(NativePmsetError::storage);
    }
    return queue_->writeImmediate([&](storage::Database& db) {
        const auto head = load(db);
        const bool openHead = head && !head->closed();
        if (openHead && (head->physicalOwner != bound || head->phase != NativePmsetRecord::Phase::applied))
            fail(NativePmsetError::busy);

        const int64_t latest = head ? head->generation : 0;
        if (latest > kPmsetMaxCounter - 1) fail(NativePmsetError::capacity);
        if (pmsetCount(db, "SELECT count(*) FROM pmset_history") > kMaxHistoryRows - 1) fail(NativePmsetError::capacity);

        NativePmsetRecord record;
        record.id = core::uuidUpper();
        record.owner = owner;
        record.runtime = runtime;
        // Kept in the form they are read back in, so the caller's copy stays equal to the head.
        if (!canonicalUuid(record.owner) || !canonicalUuid(record.runtime)) fail(NativePmsetError::storage);
        record.physicalOwner = bound;
        record.generation = latest + 1;
        record.createdAt = now;
        record.phase = observed ? NativePmsetRecord::Phase::applied : NativePmsetRecord::Phase::prepared;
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

NativePmsetRecord NativePmsetJournal::checked(const NativePmsetRecord& record) {
    return queue_->read([&](storage::Database& db) { return loadMatching(db, record); });
}

void NativePmsetJournal::mark(const NativePmsetRecord& record, NativePmsetRecord::Phase phase) {
    queue_->writeImmediate([&](storage::Database& db) {
        NativePmsetRecord head = loadMatching(db, record);
        head.phase = phase;
        db.execute("UPDATE pmset_history SET value=? WHERE id=? AND generation=?",
                   {head.encode(), head.id, head.generation});
    });
}

}  // namespace vantorel::power
