#include "core/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorel::core {

namespace fs = std::filesystem;

namespace {
fs::path fromEnv(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    // XDG says relative values are invalid and must be ignored.
    if (v && *v && v[0] == '/') return fs::path(v);
    return fallback;
}
}  // namespace

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path applicationSupportFolder() { return fromEnv("XDG_DATA_HOME", homeFolder() / ".local" / "share"); }
fs::path dataFolder() { return applicationSupportFolder() / kBundleIdentifier; }
fs::path cachesFolder() { return fromEnv("XDG_CACHE_HOME", homeFolder() / ".cache"); }
fs::path appCachesFolder() { return cachesFolder() / kBundleIdentifier; }
fs::path userDefaultsFolder() { return fromEnv("XDG_CONFIG_HOME", homeFolder() / ".config") / kBundleIdentifier; }

Expected<void, std::string> ensurePrivateFolder(const fs::path& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return unexpected(std::string("refusing symbolic link: ") + folder.string());
        if (!S_ISDIR(st.st_mode)) return unexpected(std::string("not a folder: ") + folder.string());
        if (st.st_uid != geteuid()) return unexpected(std::string("folder owned by another user: ") + folder.string());
        if ((st.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0)
            return unexpected(std::string("cannot restrict folder: ") + std::strerror(errno));
        return {};
    }
    if (errno != ENOENT) return unexpected(std::string("cannot inspect folder: ") + std::strerror(errno));
    std::error_code ec;
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return unexpected("cannot create parent folder: " + ec.message());
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(std::string("cannot create folder: ") + std::strerror(errno));
    // The umask may have removed bits we need, never added; make the mode exact.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return unexpected(std::string("folder vanished: ") + folder.string());
    if (chmod(folder.c_str(), 0700) != 0) return unexpected(std::string("cannot restrict folder: ") + std::strerror(errno));
    return {};
}

}  // namespace vantorel::core
