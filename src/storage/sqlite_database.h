#pragma once
// A single serialised SQLite connection with bound statements, read and write transactions,
// and errors that keep SQLite's result code. Every store of the agent opens its file here.
// Each statement text is prepared once per connection and kept in a bounded cache; a cached
// statement is reset and its arguments cleared after every use, so it never holds a lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantorel::storage {

// An error of the database: SQLite's primary result code, its extended code and its message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int resultCode, std::string message, int extendedResultCode = -1);

    int resultCode() const { return resultCode_; }
    int extendedResultCode() const { return extendedResultCode_; }
    const std::string& message() const { return message_; }
    // "SQLite error 19: UNIQUE constraint failed: t.c"
    std::string description() const { return what(); }

private:
    int resultCode_;
    int extendedResultCode_;
    std::string message_;
};

// A stored value does not have the type its record expects.
class RowDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Binary column data (kept apart from text so it binds as a BLOB).
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// One argument or column value.
class SqlValue {
public:
    using Storage = std::variant<std::monostate, int64_t, double, std::string, Blob>;

    SqlValue() = default;
    SqlValue(std::nullopt_t) {}
    SqlValue(bool v) : v_(int64_t{v ? 1 : 0}) {}
    SqlValue(int v) : v_(int64_t{v}) {}
    SqlValue(long v) : v_(int64_t{v}) {}
    SqlValue(long long v) : v_(int64_t{v}) {}
    SqlValue(double v) : v_(v) {}
    SqlValue(std::string v) : v_(std::move(v)) {}
    SqlValue(std::string_view v) : v_(std::string(v)) {}
    SqlValue(const char* v) : v_(std::string(v)) {}
    SqlValue(Blob v) : v_(std::move(v)) {}
    template <typename T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    const Storage& storage() const { return v_; }
    bool operator==(const SqlValue&) const = default;

private:
    Storage v_;
};

// One result row, read by column name.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values);

    size_t size() const { return values_.size(); }
    const SqlValue& operator[](size_t index) const { return values_.at(index); }
    // Throws RowDecodingError for an unknown column.
    const SqlValue& value(std::string_view column) const;
    bool isNull(std::string_view column) const { return value(column).isNull(); }
    // Column names, in result order.
    const std::vector<std::string>& columns() const { return *names_; }

    // Strict readers: NULL or another storage class is a RowDecodingError.
    int64_t integer(std::string_view column) const;
    double real(std::string_view column) const;  // INTEGER values are widened
    std::string text(std::string_view column) const;
    Blob blob(std::string_view column) const;
    bool boolean(std::string_view column) const;
    // "yyyy-MM-dd HH:mm:ss.SSS" in UTC, as milliseconds since 1970.
    int64_t date(std::string_view column) const;

    // NULL reads as absent.
    std::optional<int64_t> optionalInteger(std::string_view column) const;
    std::optional<double> optionalReal(std::string_view column) const;
    std::optional<std::string> optionalText(std::string_view column) const;
    std::optional<int64_t> optionalDate(std::string_view column) const;

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<SqlValue> values_;
};

// The stored form of a date: "yyyy-MM-dd HH:mm:ss.SSS" UTC. Instants outside years 0000-9999 throw
// DatabaseError (SQLITE_RANGE).
SqlValue dateValue(int64_t millis);
SqlValue dateValue(const std::optional<int64_t>& millis);

struct DatabaseOptions {
    // Milliseconds to wait for another connection's lock; 0 answers SQLITE_BUSY at once.
    int busyTimeoutMs = 0;
    bool foreignKeys = true;
    // Executes "PRAGMA journal_mode=WAL" after opening, outside any transaction.
    bool walJournal = false;
    // The database file and its side files are private: folder 0700, files 0600. No other mode
    // is offered; another value is refused (SQLITE_MISUSE).
    unsigned fileMode = 0600;
    // Refuses a path with a symbolic link in any of its parts (SQLITE_CANTOPEN_SYMLINK), before
    // anything is created. Without it, links in the folder's path are followed (never the file).
    bool noFollow = false;
    // Prepared statements kept per connection; the least recently used one goes first.
    size_t statementCacheCapacity = 64;
};

// What the statement cache did since the connection opened.
struct StatementCacheStats {
    size_t cached = 0;      // statements held now
    uint64_t prepared = 0;  // statements compiled
    uint64_t reused = 0;    // uses served by a statement compiled earlier
};

enum class TransactionKind { deferred, immediate };

class Database {
public:
    // Opens (creating when missing, folder included) the file at path; ":memory:" opens a
    // private in-memory database. Throws DatabaseError.
    static std::unique_ptr<Database> open(const std::filesystem::path& path, const DatabaseOptions& options = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // One statement with bound arguments; returns the number of rows it changed.
    int execute(std::string_view sql, std::initializer_list<SqlValue> arguments = {});
    int execute(std::string_view sql, const std::vector<SqlValue>& arguments);
    // Every row of one statement.
    std::vector<Row> query(std::string_view sql, std::initializer_list<SqlValue> arguments = {});
    std::vector<Row> query(std::string_view sql, const std::vector<SqlValue>& arguments);
    // The first row, or absent.
    std::optional<Row> queryOne(std::string_view sql, std::initializer_list<SqlValue> arguments = {});
    // Fixed schema text, possibly several statements; never for text built from values.
    void executeScript(const std::string& sql);

    int64_t lastInsertRowId() const;
    // Whether a transaction is open on the connection.
    bool isInTransaction() const;
    // Column names of a table, in table order.
    std::vector<std::string> columnNames(std::string_view table);
    bool tableExists(std::string_view table);

    StatementCacheStats statementCacheStats() const;

    // Runs fn(Database&) inside a transaction and returns its result. When a transaction is
    // already open, fn runs inside a savepoint of it: a failure undoes only fn's own work and
    // leaves the outer transaction for its owner to finish.
    template <typename F>
    auto read(F&& fn) {
        return inTransaction(TransactionKind::deferred, std::forward<F>(fn));
    }
    template <typename F>
    auto write(F&& fn) {
        return inTransaction(TransactionKind::deferred, std::forward<F>(fn));
    }
    // BEGIN IMMEDIATE: takes the write lock before fn runs.
    template <typename F>
    auto writeImmediate(F&& fn) {
        return inTransaction(TransactionKind::immediate, std::forward<F>(fn));
    }

private:
    struct Connection;
    class Use;

    Database(std::filesystem::path path, std::unique_ptr<Connection> connection);

    // Returns true when it began a transaction, false when it opened a savepoint instead.
    bool begin(TransactionKind kind);
    void commit(bool began);
    void rollback(bool began) noexcept;

    template <typename F>
    auto inTransaction(TransactionKind kind, F&& fn) -> std::invoke_result_t<F, Database&> {
        std::lock_guard lock(mutex_);
        const bool began = begin(kind);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, Database&>>) {
                fn(*this);
                commit(began);
            } else {
                auto result = fn(*this);
                commit(began);
                return result;
            }
        } catch (...) {
            rollback(began);
            throw;
        }
    }

    int executeLocked(std::string_view sql, const SqlValue* arguments, size_t count);
    std::vector<Row> queryLocked(std::string_view sql, const SqlValue* arguments, size_t count);

    std::filesystem::path path_;
    std::unique_ptr<Connection> connection_;
    mutable std::recursive_mutex mutex_;
};

// The text a log line shows for an error: DatabaseError gives "SQLite error N: message".
std::string errorDescription(const std::exception& error);

}  // namespace vantorel::storage
