#include "storage/sqlite_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <list>
#include <unordered_map>

#include "core/iso8601.h"
#include "core/private_files.h"

namespace vantorel::storage {

namespace {

std::string formatDescription(int resultCode, const std::string& message) {
    return "SQLite error " + std::to_string(resultCode) + ": " + message;
}

// The connection's error after a call answered rc.
DatabaseError lastError(sqlite3* db, int rc) {
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return DatabaseError(rc & 0xff, std::move(message), extended);
}

void bindAll(sqlite3* db, sqlite3_stmt* statement, const SqlValue* arguments, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i) + 1;
        // The arguments outlive the statement's use, which clears its bindings before it ends.
        const int rc = std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return sqlite3_bind_int64(statement, index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement, index, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
                } else {
                    return sqlite3_bind_blob64(statement, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
                }
            },
            arguments[i].storage());
        if (rc != SQLITE_OK) throw lastError(db, rc);
    }
}

SqlValue columnValue(sqlite3_stmt* statement, int index) {
    switch (sqlite3_column_type(statement, index)) {
        case SQLITE_INTEGER:
            return SqlValue(static_cast<long long>(sqlite3_column_int64(statement, index)));
        case SQLITE_FLOAT:
            return SqlValue(sqlite3_column_double(statement, index));
        case SQLITE_TEXT: {
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            const int size = sqlite3_column_bytes(statement, index);
            return SqlValue(data != nullptr ? std::string(data, static_cast<size_t>(size)) : std::string());
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, index));
            const int size = sqlite3_column_bytes(statement, index);
            return SqlValue(Blob{data != nullptr && size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string()});
        }
        default:
            return SqlValue();
    }
}

[[noreturn]] void wrongType(std::string_view column, std::string_view wanted) {
    throw RowDecodingError("could not decode column \"" + std::string(column) + "\" as " + std::string(wanted));
}

[[noreturn]] void cannotOpen(const std::filesystem::path& path, core::FileError error) {
    throw DatabaseError(SQLITE_CANTOPEN,
                        "unable to open database file " + path.string() + ": " + core::toString(error), SQLITE_CANTOPEN);
}

// SQLite checks the same with SQLITE_OPEN_NOFOLLOW, but only after the file has been created
// here, which through a linked folder would land somewhere else.
void refuseLinks(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw DatabaseError(SQLITE_CANTOPEN, "database path contains a symbolic link: " + path.string(),
                                SQLITE_CANTOPEN_SYMLINK);
        }
    }
}

// Creates the folder (0700) and the file (0600) before SQLite opens it, and tightens what exists.
// SQLite gives the -wal and -shm files it creates the mode of the database file; in WAL mode they
// are made here too, so a link or a loose mode left in their place is caught before any write.
void preparePrivateFiles(const std::filesystem::path& path, const DatabaseOptions& options) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (!options.noFollow) {
        // Links in the folder's own path are allowed here: open the folder they lead to.
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(folder, ec);
        if (!ec) folder = std::move(resolved);
    }
    auto folderFd = core::openPrivateFolder(folder);
    if (!folderFd) cannotOpen(path, folderFd.error());
    const std::string name = path.filename().string();
    const core::PrivateFileOptions create{.write = true, .create = true, .tighten = true};
    if (auto file = core::openPrivateFile(folderFd->get(), name, create); !file) cannotOpen(path, file.error());

    struct Side {
        const char* suffix;
        bool wal;
    };
    for (const Side side : {Side{"-wal", true}, Side{"-shm", true}, Side{"-journal", false}}) {
        const bool make = side.wal && options.walJournal;
        auto file = core::openPrivateFile(folderFd->get(), name + side.suffix,
                                          {.write = true, .create = make, .tighten = true});
        if (!file && file.error() != core::FileError::missing) cannotOpen(path.string() + side.suffix, file.error());
    }
}

}  // namespace

// ---- the connection and its statement cache ----

struct Database::Connection {
    struct Entry {
        std::string sql;
        sqlite3_stmt* statement = nullptr;
        // Column names of the last result, shared by its rows.
        std::shared_ptr<const std::vector<std::string>> names;
        bool inUse = false;
    };

    Connection(sqlite3* handle, size_t capacity) : db(handle), capacity(capacity) {}
    ~Connection() {
        for (auto& entry : entries) sqlite3_finalize(entry.statement);
        sqlite3_close_v2(db);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* db;
    size_t capacity;
    std::list<Entry> entries;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views into Entry::sql
    StatementCacheStats stats;
};

// One use of a prepared statement: taken from the cache (or compiled and cached), then reset with
// its arguments cleared when the use ends, whatever the outcome.
class Database::Use {
public:
    Use(Connection& connection, std::string_view sql) : connection_(connection) {
        auto found = connection.index.find(sql);
        if (found != connection.index.end() && !found->second->inUse) {
            connection.entries.splice(connection.entries.begin(), connection.entries, found->second);
            entry_ = &*found->second;
            entry_->inUse = true;
            statement_ = entry_->statement;
            ++connection.stats.reused;
            return;
        }
        const int rc = sqlite3_prepare_v3(connection.db, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
        if (rc != SQLITE_OK) throw lastError(connection.db, rc);
        if (statement_ == nullptr) throw DatabaseError(SQLITE_MISUSE, "no statement in the text");
        ++connection.stats.prepared;
        // A text already in use further up the stack gets a statement of its own for this use.
        if (found != connection.index.end() || connection.capacity == 0) return;
        evictForOneMore();
        connection.entries.push_front(Connection::Entry{std::string(sql), statement_, nullptr, true});
        entry_ = &connection.entries.front();
        connection.index.emplace(entry_->sql, connection.entries.begin());
    }

    ~Use() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        if (entry_ != nullptr) {
            entry_->inUse = false;
        } else {
            sqlite3_finalize(statement_);
        }
    }

    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    sqlite3_stmt* statement() const { return statement_; }

    // The names of the current result's columns; read after a step, since a statement compiled
    // again after a schema change may have other columns.
    std::shared_ptr<const std::vector<std::string>> columnNames() {
        const int count = sqlite3_column_count(statement_);
        if (entry_ != nullptr && entry_->names && sameNames(*entry_->names, count)) return entry_->names;
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(statement_, i);
            names->emplace_back(name != nullptr ? name : "");
        }
        if (entry_ != nullptr) entry_->names = names;
        return names;
    }

private:
    bool sameNames(const std::vector<std::string>& names, int count) const {
        if (names.size() != static_cast<size_t>(count)) return false;
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(statement_, i);
            if (name == nullptr || names[static_cast<size_t>(i)] != name) return false;
        }
        return true;
    }

    void evictForOneMore() {
        auto& entries = connection_.entries;
        auto it = entries.end();
        while (entries.size() >= connection_.capacity && it != entries.begin()) {
            --it;
            if (it->inUse) continue;
            connection_.index.erase(it->sql);
            sqlite3_finalize(it->statement);
            it = entries.erase(it);
        }
    }

    Connection& connection_;
    Connection::Entry* entry_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

DatabaseError::DatabaseError(int resultCode, std::string message, int extendedResultCode)
    : std::runtime_error(formatDescription(resultCode, message)),
      resultCode_(resultCode),
      extendedResultCode_(extendedResultCode < 0 ? resultCode : extendedResultCode),
      message_(std::move(message)) {}

std::string errorDescription(const std::exception& error) { return error.what(); }

// ---- Row ----

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const SqlValue& Row::value(std::string_view column) const {
    const auto& names = *names_;
    for (size_t i = 0; i < names.size() && i < values_.size(); ++i) {
        if (names[i] == column) return values_[i];
    }
    throw RowDecodingError("no such column \"" + std::string(column) + "\"");
}

int64_t Row::integer(std::string_view column) const {
    const auto* v = std::get_if<int64_t>(&value(column).storage());
    if (!v) wrongType(column, "an integer");
    return *v;
}

double Row::real(std::string_view column) const {
    const auto& s = value(column).storage();
    if (const auto* d = std::get_if<double>(&s)) return *d;
    if (const auto* i = std::get_if<int64_t>(&s)) return static_cast<double>(*i);
    wrongType(column, "a double");
}

std::string Row::text(std::string_view column) const {
    const auto* v = std::get_if<std::string>(&value(column).storage());
    if (!v) wrongType(column, "text");
    return *v;
}

Blob Row::blob(std::string_view column) const {
    const auto& s = value(column).storage();
    if (const auto* b = std::get_if<Blob>(&s)) return *b;
    wrongType(column, "data");
}

bool Row::boolean(std::string_view column) const { return integer(column) != 0; }

int64_t Row::date(std::string_view column) const {
    auto parsed = core::parseDatabaseTimestamp(text(column));
    if (!parsed) wrongType(column, "a date");
    return *parsed;
}

std::optional<int64_t> Row::optionalInteger(std::string_view column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

std::optional<double> Row::optionalReal(std::string_view column) const {
    if (isNull(column)) return std::nullopt;
    return real(column);
}

std::optional<std::string> Row::optionalText(std::string_view column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::optional<int64_t> Row::optionalDate(std::string_view column) const {
    if (isNull(column)) return std::nullopt;
    return date(column);
}

SqlValue dateValue(int64_t millis) {
    auto text = core::formatDatabaseTimestamp(millis);
    if (!text) throw DatabaseError(SQLITE_RANGE, "date out of range");
    return SqlValue(std::move(*text));
}

SqlValue dateValue(const std::optional<int64_t>& millis) {
    if (!millis) return SqlValue();
    return dateValue(*millis);
}

// ---- Database ----

Database::Database(std::filesystem::path path, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

Database::~Database() = default;

std::unique_ptr<Database> Database::open(const std::filesystem::path& path, const DatabaseOptions& options) {
    if (options.fileMode != 0600) throw DatabaseError(SQLITE_MISUSE, "database files are private (mode 0600)");
    const bool inMemory = path == ":memory:";
    if (!inMemory && options.noFollow) refuseLinks(path);
    if (!inMemory) preparePrivateFiles(path, options);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (options.noFollow ? SQLITE_OPEN_NOFOLLOW : 0);
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // The connection owns the handle from here, even one that failed to open.
    auto connection = std::make_unique<Connection>(handle, options.statementCacheCapacity);
    if (rc != SQLITE_OK) throw lastError(handle, rc);
    std::unique_ptr<Database> result(new Database(path, std::move(connection)));
    // Extended result codes let callers tell SQLITE_CONSTRAINT_UNIQUE from other constraints.
    sqlite3_extended_result_codes(handle, 1);
    if (options.busyTimeoutMs > 0) sqlite3_busy_timeout(handle, options.busyTimeoutMs);
    result->executeScript(options.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    if (options.walJournal) result->executeScript("PRAGMA journal_mode=WAL");
    return result;
}

int Database::executeLocked(std::string_view sql, const SqlValue* arguments, size_t count) {
    sqlite3* db = connection_->db;
    Use use(*connection_, sql);
    bindAll(db, use.statement(), arguments, count);
    const int rc = sqlite3_step(use.statement());
    if (rc == SQLITE_ROW) throw DatabaseError(SQLITE_ERROR, "execute() does not expect rows; use query()");
    if (rc != SQLITE_DONE) throw lastError(db, rc);
    return sqlite3_changes(db);
}

std::vector<Row> Database::queryLocked(std::string_view sql, const SqlValue* arguments, size_t count) {
    sqlite3* db = connection_->db;
    Use use(*connection_, sql);
    sqlite3_stmt* statement = use.statement();
    bindAll(db, statement, arguments, count);
    std::vector<Row> rows;
    std::shared_ptr<const std::vector<std::string>> names;
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw lastError(db, rc);
        if (!names) names = use.columnNames();
        const int columns = static_cast<int>(names->size());
        std::vector<SqlValue> values;
        values.reserve(static_cast<size_t>(columns));
        for (int i = 0; i < columns; ++i) values.push_back(columnValue(statement, i));
        rows.emplace_back(names, std::move(values));
    }
    return rows;
}

int Database::execute(std::string_view sql, std::initializer_list<SqlValue> arguments) {
    std::lock_guard lock(mutex_);
    return executeLocked(sql, arguments.begin(), arguments.size());
}

int Database::execute(std::string_view sql, const std::vector<SqlValue>& arguments) {
    std::lock_guard lock(mutex_);
    return executeLocked(sql, arguments.data(), arguments.size());
}

std::vector<Row> Database::query(std::string_view sql, std::initializer_list<SqlValue> arguments) {
    std::lock_guard lock(mutex_);
    return queryLocked(sql, arguments.begin(), arguments.size());
}

std::vector<Row> Database::query(std::string_view sql, const std::vector<SqlValue>& arguments) {
    std::lock_guard lock(mutex_);
    return queryLocked(sql, arguments.data(), arguments.size());
}

std::optional<Row> Database::queryOne(std::string_view sql, std::initializer_list<SqlValue> arguments) {
    auto rows = query(sql, arguments);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void Database::executeScript(const std::string& sql) {
    std::lock_guard lock(mutex_);
    const int rc = sqlite3_exec(connection_->db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw lastError(connection_->db, rc);
}

int64_t Database::lastInsertRowId() const {
    std::lock_guard lock(mutex_);
    return sqlite3_last_insert_rowid(connection_->db);
}

bool Database::isInTransaction() const {
    std::lock_guard lock(mutex_);
    return sqlite3_get_autocommit(connection_->db) == 0;
}

StatementCacheStats Database::statementCacheStats() const {
    std::lock_guard lock(mutex_);
    StatementCacheStats stats = connection_->stats;
    stats.cached = connection_->entries.size();
    return stats;
}

std::vector<std::string> Database::columnNames(std::string_view table) {
    std::vector<std::string> names;
    for (const auto& row : query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) {
        names.push_back(row.text("name"));
    }
    return names;
}

bool Database::tableExists(std::string_view table) {
    return queryOne("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

bool Database::begin(TransactionKind kind) {
    if (isInTransaction()) {
        executeLocked("SAVEPOINT vt_nested", nullptr, 0);
        return false;
    }
    executeLocked(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED", nullptr, 0);
    return true;
}

void Database::commit(bool began) { executeLocked(began ? "COMMIT" : "RELEASE vt_nested", nullptr, 0); }

void Database::rollback(bool began) noexcept {
    try {
        // SQLite may already have rolled the whole transaction back by itself (for example
        // after SQLITE_FULL); then there is nothing left to undo.
        if (!isInTransaction()) return;
        if (began) {
            executeLocked("ROLLBACK", nullptr, 0);
        } else {
            executeLocked("ROLLBACK TO vt_nested", nullptr, 0);
            executeLocked("RELEASE vt_nested", nullptr, 0);
        }
    } catch (...) {
    }
}

}  // namespace vantorel::storage
