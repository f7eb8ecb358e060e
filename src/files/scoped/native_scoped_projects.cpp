#include "files/scoped/native_scoped_projects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "core/clock.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"
#include "files/scoped/scoped_text.h"
#include "files/search/native_scoped_directory_scan.h"
#include "files/search/search_text.h"

namespace vantorel::files {

namespace {

using ProjectsResult = core::Expected<void, NativeScopedSearchError>;
using Record = NativeScopedProjects::Record;

constexpr int kProjectFolderFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

ProjectsResult projectsFailure(NativeScopedSearchError error) { return core::unexpected(error); }

struct ProjectDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool before(const Record& a, const Record& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.url.string() < b.url.string();
}

class Discovery {
public:
    Discovery(const core::Clock& clock, NativeFolderScope& scope, std::string query, const NativeScopedProjects::Limits& limits)
        : clock_(clock), scope_(scope), query_(std::move(query)), limits_(limits), start_(clock.uptimeMillis()),
          budgetMillis_(static_cast<std::int64_t>(limits.seconds * 1000.0)) {}

    ProjectsResult root(const std::filesystem::path& url) {
        if (overBudget()) return projectsFailure(NativeFileSearchError::limit);
        rootPath_ = NativeScopedDirectoryScan::standardized(url);
        auto opened = confined::openFolder(rootPath_, O_RDONLY | O_NONBLOCK);
        if (!opened) return projectsFailure(NativeFileError::permission);
        core::UniqueFd fd = std::move(*opened);
        rootFd_ = fd.get();
        if (auto ok = scope_.authorizeRoot(rootFd_, rootPath_); !ok) return projectsFailure(ok.error());
        return folder(fd.get(), rootPath_, 0);
    }

    std::vector<Record> records;

private:
    bool overBudget() const { return clock_.uptimeMillis() - start_ >= budgetMillis_ || entries_ > limits_.entries; }

    ProjectsResult recheck(int fd, const std::string& path) {
        if (auto ok = scope_.authorizeRoot(rootFd_, rootPath_); !ok) return projectsFailure(ok.error());
        const auto actual = NativeScopedDirectoryScan::descriptorPath(fd);
        if (!actual || *actual != path) return projectsFailure(NativeFileError::changed);
        return {};
    }

    ProjectsResult folder(int fd, const std::string& path, int level) {
        if (overBudget()) return projectsFailure(NativeFileSearchError::limit);
        if (auto ok = recheck(fd, path); !ok) return ok;
        // Each folder looks the mount table up as it stands; its entries compare with that.
        const auto mount = confined::walkedFolder(fd);
        if (mount.neverEntered) return {};
        struct stat git {};
        if (::fstatat(fd, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(git.st_mode) || S_ISDIR(git.st_mode)))
            return project(path);
        if (level > 1) return {};

        const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) return projectsFailure(NativeFileError::unreadable);
        std::unique_ptr<DIR, ProjectDirCloser> stream(::fdopendir(duplicate));
        if (!stream) {
            core::UniqueFd owned(duplicate);
            return projectsFailure(NativeFileError::unreadable);
        }
        for (;;) {
            if (overBudget()) return projectsFailure(NativeFileSearchError::limit);
            if (auto ok = recheck(fd, path); !ok) return ok;
            errno = 0;
            const dirent* entry = ::readdir(stream.get());
            if (!entry) {
                if (errno != 0) return projectsFailure(NativeFileError::unreadable);
                return {};
            }
            ++entries_;
            if (overBudget()) return projectsFailure(NativeFileSearchError::limit);
            const std::string_view name(entry->d_name);
            if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
                !core::json::isUtf8(name))
                continue;
            const auto facts = confined::walkedEntry(fd, mount, entry->d_name);
            if (!facts || !S_ISDIR(facts->mode)) continue;
            const std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
            if (!confined::withinPathBound(child) || facts->neverEntered) continue;
            if (NativeScopedDirectoryScan::isSystemFolder(child)) continue;
            if (!NativeFileReference::allowsMetadataPath(child)) continue;
            core::UniqueFd childFd(::openat(fd, entry->d_name, kProjectFolderFlags));
            if (!childFd) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return projectsFailure(NativeFileSearchError::limit);
                continue;
            }
            if (auto walked = folder(childFd.get(), child, level + 1); !walked) return walked;
        }
    }

    ProjectsResult project(const std::string& path) {
        const double confidence = NativeScopedProjects::score(query_, std::filesystem::path(path).filename().string());
        if (!(confidence > 0)) return {};
        if (!taken_.insert(path).second) return {};
        auto reference = NativeFileReference::make(path, scope_.checkedRoots());
        if (!reference) return projectsFailure(toSearchError(reference.error()));
        records.push_back({path, std::shared_ptr<NativeFileReference>(std::move(*reference)), confidence});
        std::sort(records.begin(), records.end(), before);
        if (records.size() > static_cast<std::size_t>(NativeScopedProjects::kMaxProjects)) records.pop_back();
        return {};
    }

    const core::Clock& clock_;
    NativeFolderScope& scope_;
    const std::string query_;
    const NativeScopedProjects::Limits& limits_;
    const std::int64_t start_;
    const std::int64_t budgetMillis_;
    std::int64_t entries_ = 0;
    int rootFd_ = -1;
    std::string rootPath_;
    std::set<std::string> taken_;
};

}  // namespace

core::Expected<std::unique_ptr<NativeScopedProjects>, NativeScopedSearchError> NativeScopedProjects::collect(
    const core::Clock& clock, std::shared_ptr<NativeFolderScope> scope, const std::string& query, std::int64_t limit,
    const Limits& limits) {
    const auto invalid = core::unexpected(NativeScopedSearchError(NativeFileSearchError::invalid));
    if (query.size() > kMaxQueryBytes || query.find('\0') != std::string::npos) return invalid;
    if (limit < 1 || limit > kMaxProjects) return invalid;
    if (limits.entries < 1) return invalid;
    if (!std::isfinite(limits.seconds) || limits.seconds < 0 || limits.seconds > 60.0) return invalid;

    Discovery discovery(clock, *scope, query, limits);
    for (const auto& root : scope->roots()) {
        if (auto walked = discovery.root(root); !walked) return core::unexpected(walked.error());
    }
    if (auto current = scope->withCurrent([] {}); !current) return core::unexpected(NativeScopedSearchError(current.error()));
    auto records = std::move(discovery.records);
    std::sort(records.begin(), records.end(), before);
    if (records.size() > static_cast<std::size_t>(limit)) records.resize(static_cast<std::size_t>(limit));
    return std::unique_ptr<NativeScopedProjects>(new NativeScopedProjects(std::move(scope), std::move(records)));
}

double NativeScopedProjects::score(std::string_view query, std::string_view name) {
    const auto q = search::lowered(scoped_text::trimmed(query));
    const auto n = search::lowered(name);
    if (q.empty() || q == n) return 1.0;
    if (n.find(q) != std::string::npos) return 0.85;
    std::size_t kept = 0;
    std::size_t found = 0;
    for (const auto word : scoped_text::words(q)) {
        if (search::characterCount(word) < 2) continue;
        ++kept;
        if (n.find(word) != std::string::npos) ++found;
    }
    if (kept == 0) return 0.0;
    return 0.75 * static_cast<double>(found) / static_cast<double>(kept);
}

}  // namespace vantorel::files
