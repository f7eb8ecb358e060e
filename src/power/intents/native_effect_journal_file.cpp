#include "power/intents/native_effect_journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "authority/native_power_reservation.h"
#include "core/unique_fd.h"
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

}  // namespace vantorel::power::effect_journal
