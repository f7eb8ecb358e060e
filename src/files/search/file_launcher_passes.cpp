// The candidate sources: the passes over the file-name index and the walk of the folders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "core/log.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"
#include "files/search/search_text.h"

namespace vantorel::files {

using namespace launcher;
using Match = platform::FileIndexQuery::Match;

namespace {

constexpr std::string_view kPassesTag = "FileLauncher";

// Whether any query token equals one of the tokens of the file name's stem. ASCII names are
// first tested cheaply: a token that is not even a substring of the lower-cased name cannot be one
// of its tokens.
bool nameHasToken(std::string_view name, const std::vector<std::string>& tokens) {
    const std::string stem = stemOf(name);
    const std::string lower = search::isAscii(stem) ? search::lowered(stem) : search::folded(stem);
    const bool any = std::any_of(tokens.begin(), tokens.end(),
                                 [&](const std::string& token) { return lower.find(token) != std::string::npos; });
    if (!any) return false;
    const auto nameTokens = FileLauncherService::tokenize(stem);
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
        return std::find(nameTokens.begin(), nameTokens.end(), token) != nameTokens.end();
    });
}

bool withinDates(const std::string& path, const FileLauncherService::DateBounds& dates) {
    if (!dates.any()) return true;
    const auto entry = platform::readFileIndexEntry(path);
    if (!entry) return false;
    if (dates.modifiedAfter && entry->modifiedMillis < *dates.modifiedAfter) return false;
    if (dates.modifiedBefore && entry->modifiedMillis > *dates.modifiedBefore) return false;
    if (dates.createdAfter && entry->createdMillis < *dates.createdAfter) return false;
    if (dates.createdBefore && entry->createdMillis > *dates.createdBefore) return false;
    return true;
}

// One folder walk of the unconfined scan: descriptors only, no link followed, package folders
// never entered, hidden names skipped unless `withHidden`, folders the exclusion test refuses and
// other roots (walked on their own) not entered.
struct FolderWalk {
    const GrantedRoots* granted;  // the recorded folders a root must be; none for the agent's own folder
    const std::vector<std::string>& tokens;
    const std::vector<std::string>& exclusionRoots;
    const std::unordered_set<std::string>& otherRoots;
    const FileLauncherService::KindFilter& kindFilter;
    const FileLauncherService::DateBounds& dates;
    bool withHidden = false;
    std::unordered_set<std::string>& seen;
    std::vector<FileLauncherService::Candidate>& out;

    void walk(const std::string& root) {
        auto opened = confined::openFolder(root, O_RDONLY);
        if (!opened || excludedUnder(root, exclusionRoots)) return;
        core::UniqueFd fd = std::move(*opened);
        if (granted && !granted->holds(fd.get(), root)) return;
        const auto mount = confined::walkedFolder(fd.get());
        if (mount.neverEntered) return;
        folder(std::move(fd), root, mount);
    }

    void folder(core::UniqueFd fd, const std::string& path, const confined::WalkedFolder& mount) {
        DIR* dir = ::fdopendir(fd.get());
        if (!dir) return;
        fd.release();
        std::vector<std::string> folders;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (!withHidden && name.front() == '.') continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                folders.emplace_back(name);
            } else if (type == DT_REG) {
                visit(::dirfd(dir), mount, path, name);
            }
        }
        // Sub-folders after the files of this one, each opened from this folder's descriptor.
        for (const auto& name : folders) {
            if (NativeScopedDirectoryScan::isPackageExtension(search::lowered(extensionOf(name)))) continue;
            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            if (!confined::withinPathBound(child)) continue;
            if (otherRoots.count(child) != 0 || excludedUnder(child, exclusionRoots)) continue;
            core::UniqueFd childFd(::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!childFd) continue;
            // The system's own mounts, bound into the folder or not, are stepped over.
            const auto childMount = confined::walkedFolder(childFd.get());
            if (!childMount.neverEntered) folder(std::move(childFd), child, childMount);
        }
        ::closedir(dir);
    }

    void visit(int folderFd, const confined::WalkedFolder& mount, const std::string& folderPath,
               std::string_view name) {
        if (!nameHasToken(name, tokens)) return;
        // A file bound in from one of the system's own mounts.
        const auto entry = confined::walkedEntry(folderFd, mount, std::string(name).c_str());
        if (!entry || entry->neverEntered) return;
        std::string path = folderPath == "/" ? "/" : folderPath + "/";
        path += name;
        if (!confined::withinPathBound(path) || excludedUnder(path, exclusionRoots)) return;
        if (kindFilter && kindFilter->count(FileLauncherService::inferKind(path)) == 0) return;
        if (!withinDates(path, dates)) return;
        if (!seen.insert(path).second) return;
        out.push_back({std::filesystem::path(std::move(path)), 0.0, std::nullopt});
    }
};

}  // namespace

// ---- passes ----

struct FileLauncherService::Pass {
    explicit Pass(core::Scheduler& scheduler) : continuation(scheduler) {}
    Continuation<std::vector<Candidate>> continuation;
    KindFilter kindFilter;
    DateBounds dates;
    std::size_t cap = 0;
    std::unique_ptr<platform::FileIndexSearch> search;
    core::TimerHandle timeout;
    bool finished = false;
};

QCoro::Task<std::vector<FileLauncherService::Candidate>> FileLauncherService::runSpotlightMultiPass(
    std::string query, KindFilter kindFilter, std::optional<std::string>, DateBounds dates) {
    const auto tokens = tokenize(query);
    if (tokens.empty()) co_return std::vector<Candidate>{};

    const auto predicate = [](std::vector<std::string> terms, Match match) {
        NamePredicate made;
        made.terms = std::move(terms);
        made.match = match;
        return made;
    };
    auto exact = co_await runSpotlightPass(predicate(buildExactVariants(query), Match::any), kindFilter, dates, 100,
                                           std::chrono::milliseconds(2000));
    if (!exact.empty()) {
        core::log(kPassesTag, "Pass 1 (EXACT) → " + std::to_string(exact.size()) + " candidates");
        co_return exact;
    }
    if (tokens.size() >= 2) {
        auto all = co_await runSpotlightPass(predicate(tokens, Match::all), kindFilter, dates, 200,
                                             std::chrono::milliseconds(2500));
        if (!all.empty()) {
            core::log(kPassesTag, "Pass 2 (AND) → " + std::to_string(all.size()) + " candidates");
            co_return all;
        }
    }
    auto any = co_await runSpotlightPass(predicate(tokens, Match::any), kindFilter, dates, 500,
                                         std::chrono::milliseconds(3000));
    core::log(kPassesTag, "Pass 3 (OR) → " + std::to_string(any.size()) + " candidates");
    co_return any;
}

QCoro::Task<std::vector<FileLauncherService::Candidate>> FileLauncherService::runSpotlightPass(
    NamePredicate predicate, KindFilter kindFilter, DateBounds dates, std::size_t candidateCap,
    std::chrono::milliseconds timeout) {
    auto pass = std::make_shared<Pass>(platform_.scheduler);
    pass->kindFilter = std::move(kindFilter);
    pass->dates = dates;
    pass->cap = candidateCap;
    platform_.scheduler.post([this, alive = liveness_.token(), pass, predicate = std::move(predicate), timeout] {
        if (!alive) return;
        if (scope_) {
            if (auto current = scope_->withCurrent([] {}); !current) {
                scopedSearchError_ = current.error();
                pass->continuation.resume({});
                return;
            }
        }
        const auto roots = standardRoots(currentRoots());
        if (roots.empty() || !platform_.index || pass->cap == 0) {
            pass->continuation.resume({});
            return;
        }
        platform::FileIndexQuery query;
        query.terms = predicate.terms;
        query.match = predicate.match;
        query.roots = roots;
        query.modifiedAfter = pass->dates.modifiedAfter;
        query.modifiedBefore = pass->dates.modifiedBefore;
        query.createdAfter = pass->dates.createdAfter;
        query.createdBefore = pass->dates.createdBefore;
        query.cap = pass->cap;
        query.timeout = timeout;
        // What the index may keep toward its cap: the name test and the exclusion test on this
        // moment's roots, and the kind filter; all pure, so safe on the index's thread.
        query.accept = [prepared = std::make_shared<PreparedPredicate>(predicate), roots,
                        kinds = pass->kindFilter](std::string_view path) {
            if (!prepared->matches(nameOf(path)) || excludedUnder(path, roots)) return false;
            return !kinds || kinds->count(inferKind(std::filesystem::path(path))) != 0;
        };
        const auto finish = [this, alive, weak = std::weak_ptr<Pass>(pass)] {
            auto running = weak.lock();
            if (alive && running) finishPass(running);
        };
        pass->search = platform_.index->start(std::move(query), finish);
        pass->timeout = platform_.scheduler.callAfter(timeout, [this, alive, pass] {
            if (alive) finishPass(pass);
        });
    });
    co_return co_await pass->continuation;
}

void FileLauncherService::finishPass(const std::shared_ptr<Pass>& pass) {
    if (pass->finished) return;
    pass->finished = true;
    pass->timeout.cancel();
    std::vector<platform::FileIndexHit> hits;
    if (pass->search) {
        hits = pass->search->results();
        pass->search->stop();
    }
    std::vector<Candidate> list;
    std::unordered_set<std::string> taken;
    auto run = candidateRun();
    for (const auto& hit : hits) {
        if (list.size() >= pass->cap) break;
        std::filesystem::path url = scope_ ? std::filesystem::path(confined::standardize(hit.path))
                                           : std::filesystem::path(hit.path);
        auto found = candidate(url, pass->kindFilter, pass->dates, run);
        if (!found) continue;
        if (scope_ && !taken.insert(url.native()).second) continue;
        list.push_back(std::move(*found));
    }
    pass->search.reset();
    pass->continuation.resume(std::move(list));
}

// ---- directory scan ----

core::Expected<std::vector<FileLauncherService::Candidate>, NativeScopedSearchError>
FileLauncherService::scanCommonDirectories(const std::string& query, const KindFilter& kindFilter,
                                           const std::optional<std::string>& folderHint, const DateBounds& dates) {
    const auto tokens = tokenize(query);
    if (tokens.empty()) return std::vector<Candidate>{};
    auto roots = currentRoots();
    if (roots.empty()) return std::vector<Candidate>{};
    // The hint only puts the folders whose path names it first; it never becomes a path.
    if (folderHint && !folderHint->empty()) {
        const std::string hint = search::lowered(*folderHint);
        std::stable_partition(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
            return search::lowered(root.native()).find(hint) != std::string::npos;
        });
    }
    if (!scope_) {
        const auto granted = platform_.bookmarks ? platform_.bookmarks->activeRoots() : GrantedRoots{};
        return scanUnscoped(tokens, granted, std::move(roots), kindFilter, dates);
    }

    std::erase_if(roots, [&](const std::filesystem::path& root) { return shouldExclude(root); });
    if (!platform_.scopedWalk || roots.empty()) return std::vector<Candidate>{};
    std::vector<Candidate> out;
    auto run = candidateRun();
    const auto visit = [&](const std::filesystem::path& file) -> core::Expected<void, NativeScopedSearchError> {
        if (!nameHasToken(nameOf(file.native()), tokens)) return {};
        if (auto found = candidate(std::filesystem::path(confined::standardize(file.native())), kindFilter, dates, run))
            out.push_back(std::move(*found));
        return {};
    };
    const auto descend = [this](const std::filesystem::path& folder) { return !shouldExclude(folder); };
    auto walked = platform_.scopedWalk(*scope_, roots, NativeScopedDirectoryScan::Limits{}, descend, visit);
    if (!walked) return core::unexpected(walked.error());
    return out;
}

std::vector<FileLauncherService::Candidate> FileLauncherService::scanUnscoped(const std::vector<std::string>& tokens,
                                                                               const GrantedRoots& granted,
                                                                               std::vector<std::filesystem::path> roots,
                                                                               const KindFilter& kindFilter,
                                                                               const DateBounds& dates) {
    std::vector<Candidate> out;
    std::unordered_set<std::string> seen;
    auto exclusionRoots = standardRoots(roots);
    std::unordered_set<std::string> allRoots(exclusionRoots.begin(), exclusionRoots.end());
    for (const auto& root : standardRoots(roots)) {
        std::unordered_set<std::string> others = allRoots;
        others.erase(root);
        FolderWalk{&granted, tokens, exclusionRoots, others, kindFilter, dates, false, seen, out}.walk(root);
    }
    // The coding agent's own folder under the home folder, hidden names included, only while the
    // agent may read every file of the owner.
    if (platform_.fullDiskAccess && platform_.fullDiskAccess->isGranted() && platform_.homeFolder.is_absolute()) {
        const std::string folder = confined::standardize((platform_.homeFolder / ".gemini" / "antigravity").native());
        exclusionRoots.push_back(folder);
        const std::unordered_set<std::string> none;
        FolderWalk{nullptr, tokens, exclusionRoots, none, kindFilter, dates, true, seen, out}.walk(folder);
    }
    return out;
}

}  // namespace vantorel::files
