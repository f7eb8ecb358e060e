#include "storage/record_mapping.h"

#include <sqlite3.h>

#include <stdexcept>

namespace vantorel::storage::detail {

namespace {

std::string placeholder(size_t position) {
    std::string mark(1, '?');
    mark.append(std::to_string(position + 1));
    return mark;
}

core::Cell toCell(const SqlValue& value, std::string_view column) {
    return std::visit(
        [&](const auto& v) -> core::Cell {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Blob>) {
                throw RowDecodingError("could not decode column \"" + std::string(column) + "\": a BLOB");
            } else {
                return core::Cell(v);
            }
        },
        value.storage());
}

SqlValue toSqlValue(core::Cell&& cell) {
    return std::visit(
        [](auto&& v) -> SqlValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return SqlValue();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return SqlValue(static_cast<long long>(v));
            } else {
                return SqlValue(std::move(v));
            }
        },
        std::move(cell));
}

}  // namespace

RecordStatements makeStatements(const core::RecordTableBase& table, std::string_view tableName,
                                std::string_view key) {
    const auto fields = table.fields();
    size_t keyPosition = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].cellRead == nullptr || fields[i].cellWrite == nullptr) {
            throw std::logic_error("field \"" + std::string(fields[i].name) + "\" of " + std::string(tableName) +
                                   " is not a column");
        }
        if (fields[i].name == key) keyPosition = i;
    }
    if (keyPosition == fields.size()) {
        throw std::logic_error("record of " + std::string(tableName) + " has no field for its key");
    }

    const std::string table_(tableName);
    const std::string key_(key);
    std::string names, marks, assignments, conflictAssignments;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string name(fields[i].name);
        if (i > 0) {
            names += ", ";
            marks += ", ";
        }
        names += name;
        marks += placeholder(i);
        if (i == keyPosition) continue;
        if (!assignments.empty()) {
            assignments += ", ";
            conflictAssignments += ", ";
        }
        assignments += name + " = " + placeholder(i);
        conflictAssignments += name + " = excluded." + name;
    }

    RecordStatements s;
    s.insert = "INSERT INTO " + table_ + " (" + names + ") VALUES (" + marks + ")";
    // A key-only record has nothing to update: a conflict then leaves the row as it is.
    s.upsert = s.insert + " ON CONFLICT(" + key_ + ") " +
               (conflictAssignments.empty() ? std::string("DO NOTHING") : "DO UPDATE SET " + conflictAssignments);
    s.update = "UPDATE " + table_ + " SET " + (assignments.empty() ? key_ + " = " + key_ : assignments) + " WHERE " +
               key_ + " = " + placeholder(keyPosition);
    s.select = "SELECT " + names + " FROM " + table_ + " WHERE " + key_ + " = ?";
    s.notFound = "Key not found in table " + table_;
    return s;
}

void keyNotFound(const RecordStatements& statements) { throw DatabaseError(SQLITE_NOTFOUND, statements.notFound); }

std::vector<SqlValue> rowArguments(const core::RecordTableBase& table, const void* record) {
    const auto fields = table.fields();
    std::vector<SqlValue> arguments;
    arguments.reserve(fields.size());
    for (const core::FieldInfo& field : fields) {
        try {
            arguments.push_back(toSqlValue(field.cellWrite(field, record)));
        } catch (const core::DecodeFailure& failure) {
            // Never store a value no reader would read back.
            throw DatabaseError(SQLITE_RANGE, std::string(field.name) + ": " + failure.error().problem);
        }
    }
    return arguments;
}

std::vector<int> columnPositions(const core::RecordTableBase& table, const std::vector<std::string>& columns) {
    const auto fields = table.fields();
    std::vector<int> positions(fields.size(), -1);
    for (size_t i = 0; i < fields.size(); ++i) {
        // Results usually list the columns in table order: try the same position first.
        if (i < columns.size() && columns[i] == fields[i].name) {
            positions[i] = static_cast<int>(i);
            continue;
        }
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c] == fields[i].name) {
                positions[i] = static_cast<int>(c);
                break;
            }
        }
    }
    return positions;
}

void readRow(const core::RecordTableBase& table, const Row& row, const std::vector<int>& positions, void* record) {
    const auto fields = table.fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        const core::FieldInfo& field = fields[i];
        if (positions[i] < 0 || static_cast<size_t>(positions[i]) >= row.size()) {
            throw RowDecodingError("no such column \"" + std::string(field.name) + "\"");
        }
        const core::Cell cell = toCell(row[static_cast<size_t>(positions[i])], field.name);
        try {
            field.cellRead(field, cell, record);
        } catch (const core::DecodeFailure& failure) {
            const auto error = failure.error();
            throw RowDecodingError("could not decode column \"" + error.path + "\": " + error.problem);
        }
    }
}

}  // namespace vantorel::storage::detail
