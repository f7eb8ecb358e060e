#include "power/intents/head_history_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "authority/native_power_reservation.h"
#include "core/unique_fd.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"

namespace vantorel::power::effect_journal {

namespace fs = std::filesystem;

namespace {

// The same waiting rule as the authority store: a writer of another process is waited for 3.0 s.
constexpr int kBusyTimeoutMs = 3000;

bool privateRegular(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

}  // namespace

std::optional<fs::path> reservedDirectory(const fs::path& directory,
                                          const authority::NativePowerReservation& reservation) {
    std::error_code error;
    fs::path canonical = fs::canonical(directory, error);
    if (error) return std::nullopt;
    canonical = canonical.lexically_normal();
    if (canonical != reservation.directory()) return std::nullopt;
    return canonical;
}

std::unique_ptr<storage::Database> openCheckedDatabase(const fs::path& path) {
    {
        core::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!created && errno != EEXIST) return nullptr;
    }
    struct stat checkedStat {};
    if (::lstat(path.c_str(), &checkedStat) != 0 || !privateRegular(checkedStat)) return nullptr;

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
        return nullptr;
    return opened;
}

std::optional<int64_t> countOf(storage::Database& db, std::string_view sql) {
    auto row = db.queryOne(sql);
    if (!row || (*row)[0].storage().index() != 1) return std::nullopt;
    return std::get<int64_t>((*row)[0].storage());
}

void migrate(storage::Database& db, const Schema& schema) {
    storage::DatabaseMigrator migrator;
    migrator.registerMigration(schema.migration, [&schema](storage::Database& opened) {
        opened.execute(fmt::format("CREATE TABLE {}_history(id TEXT PRIMARY KEY NOT NULL,generation INTEGER UNIQUE NOT "
                                   "NULL CHECK(generation>0),value TEXT NOT NULL)",
                                   schema.resource));
        opened.execute(schema.createHead);
    });
    migrator.migrate(db);
}

Statements::Statements(const Schema& schema)
    : loadHead(fmt::format("SELECT h.id,h.generation,r.generation AS stored_generation,r.value FROM {0}_head h JOIN "
                           "{0}_history r ON r.id=h.id WHERE h.resource='{0}'",
                           schema.resource)),
      countHistory(fmt::format("SELECT count(*) FROM {}_history", schema.resource)),
      countHead(fmt::format("SELECT count(*) FROM {}_head", schema.resource)),
      insertHistory(fmt::format("INSERT INTO {}_history(id,generation,value) VALUES(?,?,?)", schema.resource)),
      upsertHead(fmt::format("INSERT INTO {0}_head(resource,id,generation) VALUES('{0}',?,?) ON CONFLICT(resource) DO "
                             "UPDATE SET id=excluded.id,generation=excluded.generation",
                             schema.resource)),
      updateHistory(fmt::format("UPDATE {}_history SET value=? WHERE id=? AND generation=?", schema.resource)) {}

}  // namespace vantorel::power::effect_journal
