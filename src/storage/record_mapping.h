#pragma once
// Maps records to rows through their one field table (core/record.h): the fields are the columns,
// in table order. Statement texts are made only from a record type's table, key and field names;
// every value is a bound argument.
//
// A record type R declares VT_RECORD(R) (its table in the area's source file) and offers
//   static constexpr const char* kTable;   static constexpr const char* kKey;
// and, when its key is a row identifier assigned on insert (absent on a new record),
//   bool hasKey() const;  void didInsert(int64_t rowId);

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "storage/sqlite_database.h"

namespace vantorel::storage {

namespace detail {

// The statements of one record type, made once from its table.
struct RecordStatements {
    std::string insert;    // INSERT INTO t (k, a, b) VALUES (?1, ?2, ?3)
    std::string upsert;    // the insert, then ON CONFLICT(k) DO UPDATE SET a = excluded.a, b = excluded.b
    std::string update;    // UPDATE t SET a = ?2, b = ?3 WHERE k = ?1
    std::string select;    // SELECT k, a, b FROM t WHERE k = ?
    std::string notFound;  // the message of an update that found no row
};

// Throws std::logic_error for a table with a field that is not a column or without the key.
RecordStatements makeStatements(const core::RecordTableBase& table, std::string_view tableName,
                                std::string_view key);

// The record's column values in table order (the arguments of every statement above). A value
// with no stored form (a date outside years 0000-9999) is a DatabaseError (SQLITE_RANGE).
std::vector<SqlValue> rowArguments(const core::RecordTableBase& table, const void* record);

// The error of an update that found no row (SQLITE_NOTFOUND).
[[noreturn]] void keyNotFound(const RecordStatements& statements);

// For each field, the position of its column in the result; -1 when the result lacks it.
std::vector<int> columnPositions(const core::RecordTableBase& table, const std::vector<std::string>& columns);

// Reads one row into the record. A missing column, a NULL in a required column or a value of
// another storage class is a RowDecodingError; an INTEGER is widened for a real.
void readRow(const core::RecordTableBase& table, const Row& row, const std::vector<int>& positions, void* record);

template <typename R>
const RecordStatements& statementsOf() {
    static const RecordStatements statements = makeStatements(core::tableOf<R>(), R::kTable, R::kKey);
    return statements;
}

template <typename R>
concept AssignedKey = requires(R r, const R cr) {
    { cr.hasKey() } -> std::same_as<bool>;
    r.didInsert(int64_t{});
};

template <typename R>
std::vector<SqlValue> argumentsOf(const R& record) {
    return rowArguments(core::tableOf<R>(), &record);
}

}  // namespace detail

// UPDATE of every column of the row with the record's key; false when no row has that key.
template <typename R>
bool updateRecord(Database& db, const R& record) {
    return db.execute(detail::statementsOf<R>().update, detail::argumentsOf(record)) > 0;
}

// The first half of a save: a missing row is an error.
template <typename R>
void updateExistingRecord(Database& db, const R& record) {
    if (!updateRecord(db, record)) detail::keyNotFound(detail::statementsOf<R>());
}

// INSERT of every column; a record with an assigned key takes the new row identifier.
template <typename R>
void insertRecord(Database& db, R& record) {
    db.execute(detail::statementsOf<R>().insert, detail::argumentsOf(record));
    if constexpr (detail::AssignedKey<R>) {
        if (!record.hasKey()) record.didInsert(db.lastInsertRowId());
    }
}

// Updates the row with the record's key, else inserts it, in one statement. Never deletes the
// row, so rows that reference it through ON DELETE CASCADE stay. A new record whose key is
// assigned on insert is inserted.
template <typename R>
void saveRecord(Database& db, R& record) {
    if constexpr (detail::AssignedKey<R>) {
        if (!record.hasKey()) {
            insertRecord(db, record);
            return;
        }
    }
    db.execute(detail::statementsOf<R>().upsert, detail::argumentsOf(record));
}

template <typename R>
std::optional<R> fetchRecord(Database& db, const SqlValue& key) {
    auto row = db.queryOne(detail::statementsOf<R>().select, {key});
    if (!row) return std::nullopt;
    const auto& table = core::tableOf<R>();
    R record{};
    detail::readRow(table, *row, detail::columnPositions(table, row->columns()), &record);
    return record;
}

// The rows of a statement of the caller's, read by column name.
template <typename R>
std::vector<R> fetchRecords(Database& db, std::string_view sql, std::initializer_list<SqlValue> arguments = {}) {
    const auto rows = db.query(sql, arguments);
    std::vector<R> records;
    if (rows.empty()) return records;
    const auto& table = core::tableOf<R>();
    const auto positions = detail::columnPositions(table, rows.front().columns());
    records.reserve(rows.size());
    for (const auto& row : rows) detail::readRow(table, row, positions, &records.emplace_back());
    return records;
}

}  // namespace vantorel::storage
