#pragma once
// What the effect journals of the authority folder ("power-pmset.sqlite",
// "power-observations.sqlite") share: one resource's records in SQLite, every record ever reserved
// kept in <resource>_history (its UUID, generation and JSON text, updated in place, never deleted)
// and the newest named by the single <resource>_head row, so that after an unclean stop the head
// tells what is still owed. The file is created and checked, and the database opened and migrated,
// only under a held power lock. A journal's own type brings its record (the JSON form and its
// rules) and its error; this file is for the journals' sources only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "authority/native_power_intent.h"
#include "authority/native_power_reservation.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/fail.h"
#include "core/record.h"
#include "core/uuid.h"
#include "storage/sqlite_database.h"

namespace vantorel::power::effect_journal {

// `directory` with links resolved and standardised; none unless it is the reservation's folder.
std::optional<std::filesystem::path> reservedDirectory(const std::filesystem::path& directory,
                                                       const authority::NativePowerReservation& reservation);

// Run inside the reservation's withHeld: creates the file when missing (exclusive, no link
// followed, mode 0600), requires a regular file of the user without group or other bits and with
// one link, and opens the database on it (3.0 s busy wait, foreign keys on), checking that the
// connection is on the file that was checked. Null when the file is not as required; the
// database's own errors pass through.
std::unique_ptr<storage::Database> openCheckedDatabase(const std::filesystem::path& path);

// The single integer of a "SELECT count(*) ..." statement; none when it gives none.
std::optional<int64_t> countOf(storage::Database& db, std::string_view sql);

// Where one journal is stored: its file in the authority folder, the resource its head row names
// (which also begins both tables' names), and the one migration that creates <resource>_history,
// the same for every journal, and then the journal's own <resource>_head (the heads' resource
// columns differ in their constraints).
struct Schema {
    const char* fileName;
    const char* resource;
    const char* migration;
    const char* createHead;
};

// Runs the schema's migration unless it was applied.
void migrate(storage::Database& db, const Schema& schema);

// The statements of the two tables, written once for every journal.
struct Statements {
    explicit Statements(const Schema& schema);

    std::string loadHead;       // id, generation, stored_generation, value of the head's record
    std::string countHistory;
    std::string countHead;
    std::string insertHistory;  // id, generation, value
    std::string upsertHead;     // id, generation
    std::string updateHistory;  // value, id, generation
};

// Identity of a journal record: its other fields (phase, entries) are free to differ.
template <typename Record>
bool sameRecord(const Record& a, const Record& b) {
    return a.id == b.id && a.owner == b.owner && a.runtime == b.runtime && a.physicalOwner == b.physicalOwner &&
           a.generation == b.generation;
}

// The rules every journal record keeps: a valid physical owner, counters within 1 to 2^53 - 1,
// and UUID identifiers (the stored form could not be read back otherwise). Error::storage otherwise.
template <typename Error, typename Record>
void validateIdentity(const Record& record) {
    if (record.physicalOwner) {
        try {
            record.physicalOwner->validate();
        } catch (const authority::NativePowerIntentFailure&) {
            core::fail(Error::storage);
        }
    }
    const auto counter = [](int64_t value) { return value >= 1 && value <= authority::kNativePowerMaxCounter; };
    if (!counter(record.generation) || !counter(record.createdAt)) core::fail(Error::storage);
    if (!core::isUuid(record.id) || !core::isUuid(record.owner) || !core::isUuid(record.runtime))
        core::fail(Error::storage);
}

// The record's validate(), then compact JSON of at most Record::kMaxEncodedBytes; Error::storage
// otherwise.
template <typename Error, typename Record>
std::string encode(const Record& record) {
    record.validate();
    auto text = core::encodeRecord(record);
    if (!text || text->size() > Record::kMaxEncodedBytes) core::fail(Error::storage);
    return std::move(*text);
}

// A stored JSON text as a record, its UUIDs read in either case and kept in the upper-case form
// they are compared in.
template <typename Record>
core::Expected<Record, core::DecodeError> decode(std::string_view text, const core::json::Limits& limits) {
    auto record = core::decodeRecordText<Record>(text, limits);
    if (!record) return record;
    const auto notUuid = [](const char* field) { return core::unexpected(core::DecodeError{field, "expected a UUID"}); };
    if (!core::canonicalizeUuid(record->id)) return notUuid("id");
    if (!core::canonicalizeUuid(record->owner)) return notUuid("owner");
    if (!core::canonicalizeUuid(record->runtime)) return notUuid("runtime");
    if (record->physicalOwner && !record->physicalOwner->canonicalizeUuids()) return notUuid("physicalOwner");
    return record;
}

// One journal over its record type. Record has the UUID texts id, owner and runtime, the optional
// physicalOwner, generation and createdAt, validate(), encode(), decode() and kMaxEncodedBytes;
// Error has storage, stale and capacity. Operations run in one transaction each and throw; the
// database's and the reservation's errors pass through. Main thread only.
template <typename Record, typename Error>
class HeadHistoryJournal final {
public:
    static constexpr int64_t kMaxHistoryRows = 100'000;

    // Opens or creates the journal in `directory`, which must be the reservation's folder, under
    // the held reservation of `deviceId`. Throws Error::storage for another folder or a file that
    // is not as required.
    HeadHistoryJournal(const Schema& schema, const std::filesystem::path& directory,
                       authority::NativePowerReservation& reservation, const std::string& deviceId)
        : statements_(schema) {
        std::optional<std::filesystem::path> canonical = reservedDirectory(directory, reservation);
        if (!canonical) core::fail(Error::storage);
        const std::filesystem::path path = *canonical / schema.fileName;
        queue_ = reservation.withHeld(deviceId, [&] {
            auto opened = openCheckedDatabase(path);
            if (!opened) core::fail(Error::storage);
            return opened;
        });
        reservation.withHeld(deviceId, [&] { migrate(*queue_, schema); });
        directory_ = std::move(*canonical);
    }

    const std::filesystem::path& directory() const { return directory_; }
    storage::Database& database() { return *queue_; }

    // The head, or none for an empty journal (read transaction).
    std::optional<Record> current() {
        return queue_->read([&](storage::Database& db) { return load(db); });
    }

    // A new head (write transaction): admit(head, physicalOwner) throws to refuse to follow the
    // current head; fill(head, record) sets the fields of the record type, after the journal set
    // the shared ones (a new id, owner, runtime, physicalOwner, the next generation, createdAt).
    template <typename Admit, typename Fill>
    Record reserve(const std::string& owner, const std::string& runtime,
                   const std::optional<authority::NativePowerResourceOwner>& physicalOwner, int64_t now,
                   const Admit& admit, const Fill& fill) {
        std::optional<authority::NativePowerResourceOwner> bound = physicalOwner;
        if (bound) {
            bound->validate();
            // Compared with stored owners, which are read back in upper case.
            if (!bound->canonicalizeUuids()) core::fail(Error::storage);
        }
        return queue_->writeImmediate([&](storage::Database& db) {
            const std::optional<Record> head = load(db);
            admit(head, bound);

            const int64_t latest = head ? head->generation : 0;
            if (latest > authority::kNativePowerMaxCounter - 1) core::fail(Error::capacity);
            if (count(db, statements_.countHistory) > kMaxHistoryRows - 1) core::fail(Error::capacity);

            Record record;
            record.id = core::uuidUpper();
            record.owner = owner;
            record.runtime = runtime;
            // Kept in the form they are read back in, so the caller's copy stays equal to the head.
            if (!core::canonicalizeUuid(record.owner) || !core::canonicalizeUuid(record.runtime))
                core::fail(Error::storage);
            record.physicalOwner = bound;
            record.generation = latest + 1;
            record.createdAt = now;
            fill(head, record);

            const std::string text = record.encode();
            db.execute(statements_.insertHistory, {record.id, record.generation, text});
            db.execute(statements_.upsertHead, {record.id, record.generation});
            return record;
        });
    }

    // The stored head when it is `record` (same id, owner, runtime, physical owner and
    // generation); stale otherwise (read transaction).
    Record checked(const Record& record) {
        return queue_->read([&](storage::Database& db) { return loadMatching(db, record); });
    }

    // Loads the head, proves it is `record` as checked() does, lets change(head) alter it and
    // stores the result (write transaction). The change's error passes through; nothing is
    // written then.
    template <typename Change>
    void update(const Record& record, const Change& change) {
        queue_->writeImmediate([&](storage::Database& db) {
            Record head = loadMatching(db, record);
            change(head);
            db.execute(statements_.updateHistory, {head.encode(), head.id, head.generation});
        });
    }

private:
    // The head in the caller's transaction. Error::storage for a damaged or oversized head, a
    // record that is not its row's, or counts that do not fit together; the record's validate()
    // throws its own.
    std::optional<Record> load(storage::Database& db) {
        try {
            auto row = db.queryOne(statements_.loadHead);
            if (!row) {
                if (count(db, statements_.countHistory) != 0 || count(db, statements_.countHead) != 0)
                    core::fail(Error::storage);
                return std::nullopt;
            }
            const std::string value = row->text("value");
            if (value.size() > Record::kMaxEncodedBytes) core::fail(Error::storage);
            auto record = Record::decode(value);
            if (!record) core::fail(Error::storage);
            // Exactly the row's id: a record written in another case than its row is not this row's.
            if (record->id != row->text("id") || record->generation != row->integer("generation") ||
                record->generation != row->integer("stored_generation"))
                core::fail(Error::storage);
            record->validate();
            return std::move(*record);
        } catch (const storage::RowDecodingError&) {
            core::fail(Error::storage);
        }
    }

    Record loadMatching(storage::Database& db, const Record& record) {
        auto head = load(db);
        if (!head || !sameRecord(*head, record)) core::fail(Error::stale);
        return std::move(*head);
    }

    int64_t count(storage::Database& db, std::string_view sql) {
        const auto counted = countOf(db, sql);
        if (!counted) core::fail(Error::storage);
        return *counted;
    }

    Statements statements_;
    std::unique_ptr<storage::Database> queue_;
    std::filesystem::path directory_;
};

}  // namespace vantorel::power::effect_journal
