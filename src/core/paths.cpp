#include "core/paths.h"

#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorel::core {

namespace fs = std::filesystem;

namespace {

// The password database only when $HOME does not name the home folder.
FolderRules withAccountHome(FolderRules rules) {
    const auto home = rules.variable("HOME");
    if (home && !home->empty()) return rules;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) rules.accountHome = pw->pw_dir;
    else rules.accountHome = "/";
    return rules;
}

}  // namespace

FolderRules FolderRules::fromProcess() {
    FolderRules rules;
    rules.variable = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    return withAccountHome(std::move(rules));
}

namespace {

FolderRules processRules() { return FolderRules::fromProcess(); }

fs::path xdgFolder(const FolderRules& rules, const char* name, const fs::path& fallback) {
    auto v = rules.variable(name);
    // XDG says relative values are invalid and must be ignored.
    if (v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
    return fallback;
}

}  // namespace

FolderRules FolderRules::fromEnvironment(std::map<std::string, std::string> environment) {
    FolderRules rules;
    rules.variable = [environment = std::move(environment)](const char* name) -> std::optional<std::string> {
        const auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    };
    return withAccountHome(std::move(rules));
}

fs::path FolderRules::home() const {
    auto v = variable("HOME");
    if (v && !v->empty()) return fs::path(*v);
    return accountHome;
}

fs::path FolderRules::applicationSupport() const { return xdgFolder(*this, "XDG_DATA_HOME", home() / ".local" / "share"); }
fs::path FolderRules::data() const { return applicationSupport() / kBundleIdentifier; }
fs::path FolderRules::caches() const { return xdgFolder(*this, "XDG_CACHE_HOME", home() / ".cache"); }
fs::path FolderRules::userDefaults() const {
    return xdgFolder(*this, "XDG_CONFIG_HOME", home() / ".config") / kBundleIdentifier;
}

fs::path homeFolder() { return processRules().home(); }
fs::path applicationSupportFolder() { return processRules().applicationSupport(); }
fs::path dataFolder() { return processRules().data(); }
fs::path cachesFolder() { return processRules().caches(); }
fs::path appCachesFolder() { return cachesFolder() / kBundleIdentifier; }
fs::path userDefaultsFolder() { return processRules().userDefaults(); }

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
    // Missing parents are created private too: nothing of ours sits in a folder others can list.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::vector<fs::path> missing;
        for (fs::path p = folder.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
            struct stat parent {};
            if (lstat(p.c_str(), &parent) == 0) break;
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
                return unexpected(std::string("cannot create parent folder: ") + std::strerror(errno));
        }
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return unexpected(std::string("cannot create folder: ") + std::strerror(errno));
    // The umask may have removed bits we need, never added; make the mode exact.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return unexpected(std::string("folder vanished: ") + folder.string());
    if (chmod(folder.c_str(), 0700) != 0) return unexpected(std::string("cannot restrict folder: ") + std::strerror(errno));
    return {};
}

fs::path executablePath() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

fs::path authorityFolder() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return authorityFolderIn(found->pw_dir);
}

fs::path authorityFolderIn(const fs::path& accountHome) {
    return accountHome / ".local" / "share" / kBundleIdentifier / "authority";
}

}  // namespace vantorel::core
