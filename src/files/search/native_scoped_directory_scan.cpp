#include "files/search/native_scoped_directory_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"
#include "files/grants/native_folder_scope.h"

namespace vantorel::files {

namespace {

using ScanResult = core::Expected<void, NativeScopedSearchError>;

constexpr int kFolderFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

ScanResult scanFailure(NativeScopedSearchError error) { return core::unexpected(error); }

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Stream = std::unique_ptr<DIR, DirCloser>;

std::string lowerExtension(const std::filesystem::path& path) {
    auto extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return core::asciiLowered(extension);
}

class Walk {
public:
    Walk(const core::Clock& clock, NativeFolderScope& scope, const NativeScopedDirectoryScan::Limits& limits,
         const NativeScopedDirectoryScan::ShouldDescend& descend, const NativeScopedDirectoryScan::Visit& visit)
        : clock_(clock), scope_(scope), limits_(limits), descend_(descend), visit_(visit),
          start_(clock.uptimeMillis()),
          budgetMillis_(limits.seconds > 0 ? static_cast<std::int64_t>(limits.seconds * 1000.0) : 0) {}

    ScanResult root(const std::filesystem::path& url) {
        const auto path = NativeScopedDirectoryScan::standardized(url);
        auto opened = confined::openFolder(path, O_RDONLY | O_NONBLOCK);
        if (!opened) return scanFailure(NativeFileError::permission);
        core::UniqueFd fd = std::move(*opened);
        rootFd_ = fd.get();
        rootPath_ = path;
        if (auto authorized = authorize(); !authorized) return authorized;
        if (outOfTime()) return scanFailure(NativeFileSearchError::limit);
        return folder(fd.get(), path, 0);
    }

private:
    bool outOfTime() const { return clock_.uptimeMillis() - start_ >= budgetMillis_; }

    ScanResult authorize() {
        // authorizeRoot takes the scope's journal itself (withCurrent).
        if (auto ok = scope_.authorizeRoot(rootFd_, rootPath_); !ok) return scanFailure(ok.error());
        return {};
    }

    static bool samePlace(int fd, const std::string& expected) {
        const auto actual = NativeScopedDirectoryScan::descriptorPath(fd);
        return actual && *actual == expected;
    }

    ScanResult folder(int fd, const std::string& path, int level) {
        if (outOfTime()) return scanFailure(NativeFileSearchError::limit);
        if (auto authorized = authorize(); !authorized) return authorized;
        if (!samePlace(fd, path)) return scanFailure(NativeFileError::changed);
        // Each folder looks the mount table up as it stands; its entries compare with that.
        const auto mount = confined::walkedFolder(fd);
        if (mount.neverEntered) return {};

        const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) return scanFailure(NativeFileError::unreadable);
        Stream stream(::fdopendir(duplicate));
        if (!stream) {
            core::UniqueFd owned(duplicate);
            return scanFailure(NativeFileError::unreadable);
        }
        for (;;) {
            if (outOfTime()) return scanFailure(NativeFileSearchError::limit);
            errno = 0;
            const dirent* entry = ::readdir(stream.get());
            if (!entry) {
                if (errno != 0) return scanFailure(NativeFileError::unreadable);
                return {};
            }
            if (++entries_ > limits_.entries) return scanFailure(NativeFileSearchError::limit);
            const std::string_view name(entry->d_name);
            if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
                !core::json::isUtf8(name))
                continue;
            const auto facts = confined::walkedEntry(fd, mount, entry->d_name);
            if (!facts) continue;
            const std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
            // Beyond the path bound no descriptor can be checked: left out, as every search does.
            if (!confined::withinPathBound(child)) continue;
            // The system's own mounts, bound into the folder or not, are stepped over.
            if (facts->neverEntered) continue;
            if (S_ISDIR(facts->mode)) {
                if (NativeScopedDirectoryScan::isSystemFolder(child)) continue;
                if (!descend_(std::filesystem::path(child))) continue;
                if (NativeScopedDirectoryScan::isPackageExtension(lowerExtension(child))) continue;
                if (level >= limits_.depth) return scanFailure(NativeFileSearchError::limit);
                core::UniqueFd childFd(::openat(fd, entry->d_name, kFolderFlags));
                if (!childFd) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                        return scanFailure(NativeFileSearchError::limit);
                    continue;
                }
                if (auto walked = folder(childFd.get(), child, level + 1); !walked) return walked;
            } else if (S_ISREG(facts->mode)) {
                if (!samePlace(fd, path)) return scanFailure(NativeFileError::changed);
                if (auto visited = visit_(std::filesystem::path(child)); !visited) return visited;
            }
        }
    }

    const core::Clock& clock_;
    NativeFolderScope& scope_;
    const NativeScopedDirectoryScan::Limits& limits_;
    const NativeScopedDirectoryScan::ShouldDescend& descend_;
    const NativeScopedDirectoryScan::Visit& visit_;
    const std::int64_t start_;
    const std::int64_t budgetMillis_;
    std::int64_t entries_ = 0;
    int rootFd_ = -1;
    std::string rootPath_;
};

}  // namespace

ScanResult NativeScopedDirectoryScan::forEachFile(const core::Clock& clock, NativeFolderScope& scope,
                                              const std::vector<std::filesystem::path>& roots, const Limits& limits,
                                              const ShouldDescend& shouldDescend, const Visit& visit) {
    Walk walk(clock, scope, limits, shouldDescend, visit);
    for (const auto& root : roots) {
        if (auto walked = walk.root(root); !walked) return walked;
    }
    return {};
}

NativeScopedDirectoryScan::ForEachFile NativeScopedDirectoryScan::walk(const core::Clock& clock) {
    return [&clock](NativeFolderScope& scope, const std::vector<std::filesystem::path>& roots, const Limits& limits,
                    const ShouldDescend& shouldDescend, const Visit& visit) {
        return forEachFile(clock, scope, roots, limits, shouldDescend, visit);
    };
}

bool NativeScopedDirectoryScan::isPackageExtension(std::string_view extension) {
    static constexpr std::array<std::string_view, 27> kPackages = {
        "app",      "appex",       "bundle",         "framework",     "plugin",       "kext",   "mdimporter",
        "qlgenerator", "prefpane", "saver",          "xcodeproj",     "xcworkspace",  "playground",
        "playgroundbook", "rtfd",  "scptd",          "workflow",      "pages",        "numbers", "key",
        "photoslibrary", "photolibrary", "musiclibrary", "band",      "logicx",       "imovielibrary",
        "fcpbundle"};
    return std::find(kPackages.begin(), kPackages.end(), extension) != kPackages.end();
}

bool NativeScopedDirectoryScan::isSystemFolder(const std::filesystem::path& folder) {
    const auto path = standardized(folder);
    for (const std::string_view system : {"/proc", "/sys", "/dev", "/run"}) {
        if (path == system) return true;
        if (path.size() > system.size() && path.compare(0, system.size(), system) == 0 && path[system.size()] == '/')
            return true;
    }
    return false;
}

std::optional<std::string> NativeScopedDirectoryScan::descriptorPath(int fd) {
    const auto path = confined::descriptorPath(fd);
    if (!path) return std::nullopt;
    return standardized(*path);
}

std::string NativeScopedDirectoryScan::standardized(const std::filesystem::path& url) {
    auto path = url.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace vantorel::files
