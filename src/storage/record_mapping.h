#pragma once
// Maps value records to rows by column name. The statement texts are made only from a record
// type's own table and column names; every value is a bound argument.
//
// A record type R offers:
//   static constexpr const char* kTable;   static constexpr const char* kKey;
//   std::vector<Column> columns() const;   every column in table order, the key included
//   static R fromRow(const Row& row);
// and, when its key is a row identifier assigned on insert (absent on a new record),
//   bool hasKey() const;  void didInsert(int64_t rowId);

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "storage/sqlite_database.h"

namespace vantorel::storage {

struct Column {
    std::string_view name;
    SqlValue value;
};

namespace detail {

// Joins statement fragments (names of tables and columns, never values).
inline std::string sqlText(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p.data(), p.size());
    return out;
}

template <typename R>
concept AssignedKey = requires(R r, const R cr) {
    { cr.hasKey() } -> std::same_as<bool>;
    r.didInsert(int64_t{});
};

template <typename R>
SqlValue keyValue(const R& record) {
    for (auto& c : record.columns()) {
        if (c.name == R::kKey) return c.value;
    }
    return {};
}

}  // namespace detail

// UPDATE of every column of the row with the record's key; false when no row has that key.
template <typename R>
bool updateRecord(Database& db, const R& record) {
    std::string sql = detail::sqlText({"UPDATE ", R::kTable, " SET "});
    std::vector<SqlValue> args;
    SqlValue key;
    bool first = true;
    for (auto& c : record.columns()) {
        if (c.name == R::kKey) {
            key = c.value;
            continue;
        }
        if (!first) sql += ", ";
        first = false;
        sql.append(c.name.data(), c.name.size());
        sql.append(" = ?");
        args.push_back(c.value);
    }
    sql.append(detail::sqlText({" WHERE ", R::kKey, " = ?"}));
    args.push_back(key);
    return db.execute(sql, args) > 0;
}

// The first half of a save: a missing row is an error.
template <typename R>
void updateExistingRecord(Database& db, const R& record) {
    if (!updateRecord(db, record)) {
        throw DatabaseError(SQLITE_NOTFOUND, detail::sqlText({"Key not found in table ", R::kTable}));
    }
}

// INSERT of every column; a record with an assigned key takes the new row identifier.
template <typename R>
void insertRecord(Database& db, R& record) {
    std::string sql = detail::sqlText({"INSERT INTO ", R::kTable, " ("});
    std::string marks;
    std::vector<SqlValue> args;
    for (auto& c : record.columns()) {
        if (!args.empty()) {
            sql += ", ";
            marks += ", ";
        }
        sql.append(c.name.data(), c.name.size());
        marks += "?";
        args.push_back(c.value);
    }
    sql.append(") VALUES (");
    sql.append(marks);
    sql.append(")");
    db.execute(sql, args);
    if constexpr (detail::AssignedKey<R>) {
        if (!record.hasKey()) record.didInsert(db.lastInsertRowId());
    }
}

// Update the row with the record's key, else insert it. Never deletes the row, so rows that
// reference it through ON DELETE CASCADE stay.
template <typename R>
void saveRecord(Database& db, R& record) {
    if constexpr (detail::AssignedKey<R>) {
        if (!record.hasKey()) {
            insertRecord(db, record);
            return;
        }
    }
    if (!updateRecord(db, record)) insertRecord(db, record);
}

template <typename R>
std::optional<R> fetchRecord(Database& db, const SqlValue& key) {
    const std::string sql = detail::sqlText({"SELECT * FROM ", R::kTable, " WHERE ", R::kKey, " = ?"});
    auto row = db.queryOne(sql, {key});
    if (!row) return std::nullopt;
    return R::fromRow(*row);
}

template <typename R>
std::vector<R> fetchRecords(Database& db, std::string_view sql, std::initializer_list<SqlValue> arguments = {}) {
    std::vector<R> records;
    for (const auto& row : db.query(sql, arguments)) records.push_back(R::fromRow(row));
    return records;
}

}  // namespace vantorel::storage
