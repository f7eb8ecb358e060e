#include "power/intents/native_brightness_journal.h"

#include <charconv>
#include <cmath>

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

using BrightnessPhase = NativeBrightnessRecord::Phase;
using BrightnessKind = NativeBrightnessTarget::Kind;

constexpr std::string_view kBrightnessPhaseNames[] = {"planned", "inherited", "applied", "restored", "abandoned"};
constexpr std::string_view kBrightnessKindNames[] = {"display", "displayRegistry", "keyboard", "keyboardRegistry"};
constexpr int64_t kBrightnessMaxCounter = authority::kNativePowerMaxCounter;
// record > entries > entry > target, and the owner one level below the record.
constexpr core::json::Limits kBrightnessRecordLimits{.maxBytes = NativeBrightnessRecord::kMaxEncodedBytes, .maxDepth = 6};


bool brightnessCounter(int64_t value) { return value >= 1 && value <= kBrightnessMaxCounter; }

// Non-empty canonical decimal of a non-zero unsigned 64-bit number: no sign, no leading zero.
bool canonicalNonZeroDecimal(std::string_view text) {
    if (text.empty() || text.front() == '0') return false;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value != 0;
}

bool storedFraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

storage::DatabaseMigrator brightnessMigrator() {
    storage::DatabaseMigrator migrator;
    migrator.registerMigration("brightness_observations_v1", [](storage::Database& db) {
        db.execute(
            "CREATE TABLE brightness_history(id TEXT PRIMARY KEY NOT NULL,generation INTEGER UNIQUE NOT NULL "
            "CHECK(generation>0),value TEXT NOT NULL)");
        db.execute(
            "CREATE TABLE brightness_head(resource TEXT PRIMARY KEY CHECK(resource='brightness'),id TEXT NOT NULL "
            "REFERENCES brightness_history(id),generation INTEGER NOT NULL CHECK(generation>0))");
    });
    return migrator;
}

int64_t brightnessCount(storage::Database& db, std::string_view sql) {
    const auto count = effect_journal::countOf(db, sql);
    if (!count) fail(NativeBrightnessError::storage);
    return *count;
}

// Identity of a journal record: the entries are free to differ.
bool sameBrightnessRecord(const NativeBrightnessRecord& a, const NativeBrightnessRecord& b) {
    return a.id == b.id && a.owner == b.owner && a.runtime == b.runtime && a.physicalOwner == b.physicalOwner &&
           a.generation == b.generation;
}

// The earlier record's saved value, for a target that still shows what that record dimmed it to.
// Besides dimmed entries ("applied", "inherited") a "planned" one counts: a run that was killed
// after its dimming write but before it marked the entry must not have the dimmed value taken for
// the user's.
const NativeBrightnessRecord::Entry* inheritable(const std::optional<NativeBrightnessRecord>& head,
                                                 const NativeBrightnessTarget& target, float value) {
    if (!head) return nullptr;
    for (const auto& entry : head->entries) {
        if (entry.target == target && entry.isOpen() && brightnessWithin(static_cast<float>(entry.written), value))
            return &entry;
    }
    return nullptr;
}

}  // namespace

VT_RECORD_TABLE(NativeBrightnessTarget, VT_FIELD(NativeBrightnessTarget, kind).wireNames(kBrightnessKindNames),
                VT_FIELD(NativeBrightnessTarget, boot), VT_FIELD(NativeBrightnessTarget, identifier),
                VT_FIELD(NativeBrightnessTarget, displayUUID))

using Entry = NativeBrightnessRecord::Entry;
VT_RECORD_TABLE(NativeBrightnessRecord::Entry, VT_FIELD(Entry, target), VT_FIELD(Entry, before),
                VT_FIELD(Entry, observedBefore), VT_FIELD(Entry, written),
                VT_FIELD(Entry, phase).wireNames(kBrightnessPhaseNames))

VT_RECORD_TABLE(NativeBrightnessRecord, VT_FIELD(NativeBrightnessRecord, id), VT_FIELD(NativeBrightnessRecord, owner),
                VT_FIELD(NativeBrightnessRecord, runtime), VT_FIELD(NativeBrightnessRecord, physicalOwner),
                VT_FIELD(NativeBrightnessRecord, generation), VT_FIELD(NativeBrightnessRecord, createdAt),
                VT_FIELD(NativeBrightnessRecord, entries))

std::string_view toString(NativeBrightnessError error) {
    switch (error) {
    case NativeBrightnessError::unsupported: return "unsupported";
    case NativeBrightnessError::changed: return "changed";
    case NativeBrightnessError::stale: return "stale";
    case NativeBrightnessError::storage: return "storage";
    case NativeBrightnessError::capacity: return "capacity";
    case NativeBrightnessError::effectFailed: return "effectFailed";
    }
    return "unknown";
}

std::string_view toString(NativeBrightnessRecord::Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kBrightnessPhaseNames) ? kBrightnessPhaseNames[index] : std::string_view();
}

std::string_view toString(NativeBrightnessTarget::Kind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < std::size(kBrightnessKindNames) ? kBrightnessKindNames[index] : std::string_view();
}

bool brightnessWithin(float a, float b) { return std::fabs(a - b) <= kNativeBrightnessTolerance; }

// ---- Target and record ----

void NativeBrightnessTarget::validate() const {
    if (!core::isUuid(boot)) fail(NativeBrightnessError::storage);
    if (kind == BrightnessKind::display) {
        if (!core::isUuid(identifier) || displayUUID) fail(NativeBrightnessError::storage);
        return;
    }
    if (!canonicalNonZeroDecimal(identifier)) fail(NativeBrightnessError::storage);
    if (kind == BrightnessKind::displayRegistry) {
        if (!displayUUID || !core::isUuid(*displayUUID)) fail(NativeBrightnessError::storage);
    } else if (displayUUID) {
        fail(NativeBrightnessError::storage);
    }
}

bool NativeBrightnessRecord::hasOpenEntry() const {
    for (const auto& entry : entries)
        if (entry.isOpen()) return true;
    return false;
}

void NativeBrightnessRecord::validate() const {
    if (physicalOwner) {
        try {
            physicalOwner->validate();
        } catch (const authority::NativePowerIntentFailure&) {
            fail(NativeBrightnessError::storage);
        }
    }
    if (!brightnessCounter(generation) || !brightnessCounter(createdAt)) fail(NativeBrightnessError::storage);
    if (entries.empty() || entries.size() > 2) fail(NativeBrightnessError::storage);
    if (entries.size() == 2 && entries[0].target == entries[1].target) fail(NativeBrightnessError::storage);
    std::size_t displays = 0;
    for (const auto& entry : entries) displays += entry.target.isDisplay() ? 1 : 0;
    if (displays != 1) fail(NativeBrightnessError::storage);
    for (const auto& entry : entries) {
        entry.target.validate();
        // -0 compares equal to 0 and passes.
        if (!storedFraction(entry.before) || !storedFraction(entry.observedBefore)) fail(NativeBrightnessError::storage);
        if (!std::isfinite(entry.written) || entry.written != 0.0) fail(NativeBrightnessError::storage);
    }
    // The stored form keeps UUIDs; anything else could not be read back.
    if (!core::isUuid(id) || !core::isUuid(owner) || !core::isUuid(runtime)) fail(NativeBrightnessError::storage);
}

std::string NativeBrightnessRecord::encode() const {
    validate();
    auto text = core::encodeRecord(*this);
    if (!text || text->size() > kMaxEncodedBytes) fail(NativeBrightnessError::storage);
    return std::move(*text);
}

core::Expected<NativeBrightnessRecord, core::DecodeError> NativeBrightnessRecord::decode(std::string_view text) {
    auto record = core::decodeRecordText<NativeBrightnessRecord>(text, kBrightnessRecordLimits);
    if (!record) return record;
    const auto notUuid = [](const char* field) {
        return core::unexpected(core::DecodeError{field, "expected a UUID"});
    };
    if (!core::canonicalizeUuid(record->id)) return notUuid("id");
    if (!core::canonicalizeUuid(record->owner)) return notUuid("owner");
    if (!core::canonicalizeUuid(record->runtime)) return notUuid("runtime");
    if (record->physicalOwner && !record->physicalOwner->canonicalizeUuids()) return notUuid("physicalOwner");
    // Out-of-range values become infinite here and fail validate().
    for (auto& entry : record->entries) {
        entry.before = static_cast<float>(entry.before);
        entry.observedBefore = static_cast<float>(entry.observedBefore);
        entry.written = static_cast<float>(entry.written);
    }
    return record;
}

// ---- Journal ----

std::unique_ptr<NativeBrightnessJournal> NativeBrightnessJournal::open(const fs::path& directory,
                                                                       authority::NativePowerReservation& reservation,
                                                                       const std::string& deviceId) {
    std::optional<fs::path> canonical = effect_journal::reservedDirectory(directory, reservation);
    if (!canonical) fail(NativeBrightnessError::storage);
    const fs::path path = *canonical / kFileName;

    auto queue = reservation.withHeld(deviceId, [&] {
        auto opened = effect_journal::openCheckedDatabase(path);
        if (!opened) fail(NativeBrightnessError::storage);
        return opened;
    });
    reservation.withHeld(deviceId, [&] { brightnessMigrator().migrate(*queue); });
    return std::unique_ptr<NativeBrightnessJournal>(
        new NativeBrightnessJournal(std::move(queue), std::move(*canonical)));
}

NativeBrightnessJournal::NativeBrightnessJournal(std::unique_ptr<storage::Database> queue, fs::path directory)
    : queue_(std::move(queue)), directory_(std::move(directory)) {}

NativeBrightnessJournal::~NativeBrightnessJournal() = default;

std::optional<NativeBrightnessRecord> NativeBrightnessJournal::load(storage::Database& db) {
    try {
        auto row = db.queryOne(
            "SELECT h.id,h.generation,r.generation AS stored_generation,r.value FROM brightness_head h JOIN "
            "brightness_history r ON r.id=h.id WHERE h.resource='brightness'");
        if (!row) {
            if (brightnessCount(db, "SELECT count(*) FROM brightness_history") != 0 ||
                brightnessCount(db, "SELECT count(*) FROM brightness_head") != 0)
                fail(NativeBrightnessError::storage);
            return std::nullopt;
        }
        const std::string value = row->text("value");
        if (value.size() > NativeBrightnessRecord::kMaxEncodedBytes) fail(NativeBrightnessError::storage);
        auto record = NativeBrightnessRecord::decode(value);
        if (!record) fail(NativeBrightnessError::storage);
        // Exactly the row's id: a record written in another case than its row is not this row's.
        if (record->id != row->text("id") || record->generation != row->integer("generation") ||
            record->generation != row->integer("stored_generation"))
            fail(NativeBrightnessError::storage);
        record->validate();
        return std::move(*record);
    } catch (const storage::RowDecodingError&) {
        fail(NativeBrightnessError::storage);
    }
}

std::optional<NativeBrightnessRecord> NativeBrightnessJournal::current() {
    return queue_->read([&](storage::Database& db) { return load(db); });
}

NativeBrightnessRecord NativeBrightnessJournal::reserve(
    const std::string& owner, const std::string& runtime,
    const std::optional<authority::NativePowerResourceOwner>& physicalOwner, const Observed& observed, int64_t now) {
    std::optional<authority::NativePowerResourceOwner> bound = physicalOwner;
    if (bound) {
        bound->validate();
        // Compared with stored owners, which are read back in upper case.
        if (!bound->canonicalizeUuids()) fail(NativeBrightnessError::storage);
    }
    return queue_->writeImmediate([&](storage::Database& db) {
        const auto head = load(db);
        if (head && head->hasOpenEntry() && head->physicalOwner != bound) fail(NativeBrightnessError::stale);

        const int64_t latest = head ? head->generation : 0;
        if (latest > kBrightnessMaxCounter - 1) fail(NativeBrightnessError::capacity);
        if (brightnessCount(db, "SELECT count(*) FROM brightness_history") > kMaxHistoryRows - 1)
            fail(NativeBrightnessError::capacity);

        NativeBrightnessRecord record;
        for (const auto& [target, value] : observed) {
            Entry entry{
                .target = target, .before = value, .observedBefore = value, .written = 0.0f, .phase = BrightnessPhase::planned};
            if (const Entry* earlier = inheritable(head, target, value)) {
                entry.before = earlier->before;
                entry.phase = BrightnessPhase::inherited;
            }
            record.entries.push_back(std::move(entry));
        }
        record.id = core::uuidUpper();
        record.owner = owner;
        record.runtime = runtime;
        // Kept in the form they are read back in, so the caller's copy stays equal to the head.
        if (!core::canonicalizeUuid(record.owner) || !core::canonicalizeUuid(record.runtime))
            fail(NativeBrightnessError::storage);
        record.physicalOwner = bound;
        record.generation = latest + 1;
        record.createdAt = now;

        const std::string text = record.encode();
        db.execute("INSERT INTO brightness_history(id,generation,value) VALUES(?,?,?)",
                   {record.id, record.generation, text});
        db.execute(
            "INSERT INTO brightness_head(resource,id,generation) VALUES('brightness',?,?) ON CONFLICT(resource) DO "
            "UPDATE SET id=excluded.id,generation=excluded.generation",
            {record.id, record.generation});
        return record;
    });
}

void NativeBrightnessJournal::withCurrent(const NativeBrightnessRecord& record, const Body& body) {
    queue_->writeImmediate([&](storage::Database& db) {
        auto head = load(db);
        if (!head || !sameBrightnessRecord(*head, record)) fail(NativeBrightnessError::stale);
        body(*head);
        db.execute("UPDATE brightness_history SET value=? WHERE id=? AND generation=?",
                   {head->encode(), head->id, head->generation});
    });
}

}  // namespace vantorel::power
