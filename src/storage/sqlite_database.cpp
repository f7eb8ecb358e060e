#include "storage/sqlite_database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/iso8601.h"

namespace vantorel::storage {

namespace {

std::string formatDescription(int resultCode, const std::string& message) {
    return "SQLite error " + std::to_string(resultCode) + ": " + message;
}

DatabaseError translate(const SQLite::Exception& e) {
    int extended = e.getExtendedErrorCode();
    int code = e.getErrorCode();
    if (code >= 0) code &= 0xff;
    if (code < 0 && extended >= 0) code = extended & 0xff;
    if (code < 0) code = SQLITE_ERROR;
    return DatabaseError(code, e.what(), extended);
}

template <typename F>
auto translated(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const SQLite::Exception& e) {
        throw translate(e);
    }
}

void bindAll(SQLite::Statement& statement, const SqlValue* begin, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    statement.bind(index);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    statement.bind(index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    statement.bind(index, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    statement.bind(index, v);
                } else {
                    if (v.bytes.size() > static_cast<size_t>(INT32_MAX)) {
                        throw DatabaseError(SQLITE_TOOBIG, "string or blob too big");
                    }
                    statement.bind(index, v.bytes.data(), static_cast<int>(v.bytes.size()));
                }
            },
            begin[i].storage());
    }
}

SqlValue columnValue(SQLite::Statement& statement, int index) {
    const SQLite::Column column = statement.getColumn(index);
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return SqlValue(static_cast<long long>(column.getInt64()));
        case SQLITE_FLOAT:
            return SqlValue(column.getDouble());
        case SQLITE_TEXT:
            return SqlValue(std::string(column.getString()));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(column.getBlob());
            const int size = column.getBytes();
            return SqlValue(Blob{size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string()});
        }
        default:
            return SqlValue();
    }
}

[[noreturn]] void wrongType(std::string_view column, std::string_view wanted) {
    throw RowDecodingError("could not decode column \"" + std::string(column) + "\" as " + std::string(wanted));
}

// Creates the file with the wanted mode before SQLite opens it, and tightens an existing one;
// SQLite gives its -wal and -shm files the mode of the database file.
void prepareFile(const std::filesystem::path& path, unsigned mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int err = errno;
        throw DatabaseError(SQLITE_CANTOPEN, "unable to open database file " + path.string() + ": " + std::strerror(err),
                            SQLITE_CANTOPEN);
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ((st.st_mode & 07777) == mode || ::fchmod(fd, static_cast<mode_t>(mode)) == 0);
    ::close(fd);
    if (!ok) throw DatabaseError(SQLITE_CANTOPEN, "unable to prepare database file " + path.string(), SQLITE_CANTOPEN);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const auto side = path.string() + suffix;
        struct stat sst {};
        if (::lstat(side.c_str(), &sst) == 0 && S_ISREG(sst.st_mode) && (sst.st_mode & 07777) != mode) {
            ::chmod(side.c_str(), static_cast<mode_t>(mode));
        }
    }
}

// SQLite checks the same with SQLITE_OPEN_NOFOLLOW, but only after prepareFile has created the
// file, which through a linked folder would land somewhere else.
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

}  // namespace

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

Database::Database(std::filesystem::path path, std::unique_ptr<SQLite::Database> db)
    : path_(std::move(path)), db_(std::move(db)) {}

Database::~Database() = default;

std::unique_ptr<Database> Database::open(const std::filesystem::path& path, const DatabaseOptions& options) {
    const bool inMemory = path == ":memory:";
    if (!inMemory && options.noFollow) refuseLinks(path);
    if (!inMemory) prepareFile(path, options.fileMode);
    const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | (options.noFollow ? SQLITE_OPEN_NOFOLLOW : 0);
    auto db = translated([&] {
        return std::make_unique<SQLite::Database>(path.string(), flags, options.busyTimeoutMs);
    });
    std::unique_ptr<Database> result(new Database(path, std::move(db)));
    translated([&] {
        // Extended result codes let callers tell SQLITE_CONSTRAINT_UNIQUE from other constraints.
        sqlite3_extended_result_codes(result->db_->getHandle(), 1);
        result->db_->exec(options.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        if (options.walJournal) result->db_->exec("PRAGMA journal_mode=WAL");
    });
    return result;
}

int Database::execute(std::string_view sql, std::initializer_list<SqlValue> arguments) {
    std::lock_guard lock(mutex_);
    return translated([&] {
        SQLite::Statement statement(*db_, std::string(sql));
        bindAll(statement, arguments.begin(), arguments.size());
        statement.exec();
        return db_->getChanges();
    });
}

int Database::execute(std::string_view sql, const std::vector<SqlValue>& arguments) {
    std::lock_guard lock(mutex_);
    return translated([&] {
        SQLite::Statement statement(*db_, std::string(sql));
        bindAll(statement, arguments.data(), arguments.size());
        statement.exec();
        return db_->getChanges();
    });
}

std::vector<Row> Database::query(std::string_view sql, std::initializer_list<SqlValue> arguments) {
    return query(sql, std::vector<SqlValue>(arguments));
}

std::vector<Row> Database::query(std::string_view sql, const std::vector<SqlValue>& arguments) {
    std::lock_guard lock(mutex_);
    return translated([&] {
        SQLite::Statement statement(*db_, std::string(sql));
        bindAll(statement, arguments.data(), arguments.size());
        const int count = statement.getColumnCount();
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) names->emplace_back(statement.getColumnName(i));
        std::vector<Row> rows;
        while (statement.executeStep()) {
            std::vector<SqlValue> values;
            values.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) values.push_back(columnValue(statement, i));
            rows.emplace_back(names, std::move(values));
        }
        return rows;
    });
}

std::optional<Row> Database::queryOne(std::string_view sql, std::initializer_list<SqlValue> arguments) {
    auto rows = query(sql, std::vector<SqlValue>(arguments));
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void Database::executeScript(const std::string& sql) {
    std::lock_guard lock(mutex_);
    translated([&] { db_->exec(sql); });
}

int64_t Database::lastInsertRowId() const {
    std::lock_guard lock(mutex_);
    return db_->getLastInsertRowid();
}

bool Database::isInTransaction() const {
    std::lock_guard lock(mutex_);
    return sqlite3_get_autocommit(db_->getHandle()) == 0;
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
        executeScript("SAVEPOINT vt_nested");
        return false;
    }
    executeScript(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    return true;
}

void Database::commit(bool began) { executeScript(began ? "COMMIT" : "RELEASE vt_nested"); }

void Database::rollback(bool began) noexcept {
    try {
        // SQLite may already have rolled the whole transaction back by itself (for example
        // after SQLITE_FULL); then there is nothing left to undo.
        if (!isInTransaction()) return;
        if (began) {
            executeScript("ROLLBACK");
        } else {
            executeScript("ROLLBACK TO vt_nested");
            executeScript("RELEASE vt_nested");
        }
    } catch (...) {
    }
}

}  // namespace vantorel::storage
