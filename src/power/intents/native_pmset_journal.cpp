#include "power/intents/native_pmset_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "authority/native_power_reservation.h"
#include "core/record.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"

namespace vantorel::power {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPhaseNames[] = {"prepared", "launching", "applied", "restoring",
                                            "restored", "uncertain", "abandoned"};
constexpr int64_t kMaxCounter = authority::kNativePowerMaxCounter;
// The same waiting rule as the authority store: a writer of another process is waited for 3.0 s.
constexpr int kBusyTimeoutMs = 3000;
// The record is at most 4,096 bytes; the owner nests one level.
constexpr core::json::Limits kRecordLimits{.maxBytes = NativePmsetRecord::kMaxEncodedBytes, .maxDepth = 4};

[[noreturn]] void fail(NativePmsetError error) { throw NativePmsetFailure(error); }

bool counter(int64_t value) { return value >= 1 && value <= kMaxCounter; }

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// UUID fields are read in either case and kept in the upper-case form they are compared in.
bool canonicalUuid(std::string& text) {
    if (!core::isUuid(text)) return false;
    text = upper(std::move(text));
    return true;
}

bool privateRegular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

// Identity of a journal record: the phase is free to differ.
bool sameRecord(const NativePmsetRecord& a, const NativePmsetRecord& b) {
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

int64_t countOf(storage::Database& db, std::string_view sql) {
    auto row = db.queryOne(sql);
    if (!row) fail(NativePmsetError::storage);
    return (*row)[0].storage().index() == 1 ? std::get<int64_t>((*row)[0].storage()) : -1;
}

}  // namespace

VT_RECORD_TABLE(NativePmsetRecord, VT_FIELD(NativePmsetRecord, id), VT_FIELD(NativePmsetRecord, owner),
                VT_FIELD(NativePmsetRecord, runtime), VT_FIELD(NativePmsetRecord, physicalOwner),
                VT_FIELD(NativePmsetRecord, generation), VT_FIELD(NativePmsetRecord, createdAt),
                VT_FIELD(NativePmsetRecord, before), VT_FIELD(NativePmsetRecord, phase).wireNames(kPhaseNames))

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
    return index < std::size(kPhaseNames) ? kPhaseNames[index] : std::string_view();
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
    if (!counter(generation) || !counter(createdAt)) fail(NativePmsetError::storage);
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
    auto record = core::decodeRecordText<NativePmsetRecord>(text, kRecordLimits);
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
    std::error_code error;
    fs::path canonical = fs::canonical(directory, error);
    if (error) fail(NativePmsetError::storage);
    canonical = canonical.lexically_normal();
    if (canonical != reservation.directory()) fail(NativePmsetError::storage);
    const fs::path path = canonical / kFileName;

    auto queue = reservation.withHeld(deviceId, [&] {
        {
            core::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!created && errno != EEXIST) fail(NativePmsetError::storage);
        }
        struct stat checkedStat {};
        if (::lstat(path.c_str(), &checkedStat) != 0 || !privateRegular(checkedStat)) fail(NativePmsetError::storage);

        storage::DatabaseOptions options;
        options.busyTimeoutMs = kBusyTimeoutMs;
        options.foreignKeys = true;
        options.fileMode = 0600;
        options.noFollow = true;
        auto opened = storage::Database::open(path, options);

        // The connection must be on the file that was just checked, not one swapped in since.
        struct stat openedStat {};
        if (::lstat(path.c_str(), &openedStat) != 0 || !privateRegular(openedStat) ||
            openedStat.st_dev != checkedStat.st_dev || openedStat.st_ino != checkedStat.st_ino)
            fail(NativePmsetError::storage);
        return opened;
    });
    reservation.withHeld(deviceId, [&] { pmsetMigrator().migrate(*queue); });
    return std::unique_ptr<NativePmsetJournal>(new NativePmsetJournal(std::move(queue), std::move(canonical)));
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
            if (countOf(db, "SELECT count(*) FROM pmset_history") != 0 ||
                countOf(db, "SELECT count(*) FROM pmset_head") != 0)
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
    if (!head || !sameRecord(*head, record)) fail(NativePmsetError::stale);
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
        if (latest > kMaxCounter - 1) fail(NativePmsetError::capacity);
        if (countOf(db, "SELECT count(*) FROM pmset_history") > kMaxHistoryRows - 1) fail(NativePmsetError::capacity);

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
