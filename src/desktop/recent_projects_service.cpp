#include "desktop/recent_projects_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/clock.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"

namespace vantorel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 3;  // entries this deep are neither examined nor entered

core::UniqueFd openFolderAt(int parent, const char* name) {
    return core::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entry names of an open folder, hidden ones left out, in byte order.
std::vector<std::string> visibleNames(int folder) {
    std::vector<std::string> names;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        core::UniqueFd owned(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The path without "." and ".." steps or a trailing separator.
fs::path normal(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

// `inner` is `outer` or lies below it (by components).
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Which parts of one root the walk may look at: all of it, or the granted folders below it
// (relative paths), each entered only when the folder opened there is the one granted.
struct Reach {
    bool everything = false;
    std::vector<fs::path> grants;
    const files::GrantedRoots* granted = nullptr;

    bool isGrant(const fs::path& relative) const {
        return std::find(grants.begin(), grants.end(), relative) != grants.end();
    }

    bool inside(const fs::path& relative) const {
        if (everything) return true;
        return std::any_of(grants.begin(), grants.end(), [&](const fs::path& g) { return within(relative, g); });
    }
    // A folder on the way down to a granted folder.
    bool leadsToGrant(const fs::path& relative) const {
        return std::any_of(grants.begin(), grants.end(),
                           [&](const fs::path& g) { return g != relative && within(g, relative); });
    }
};

void walk(int folder, const fs::path& root, const fs::path& relative, int depth, const Reach& reach,
          std::vector<fs::path>& found) {
    for (const auto& name : visibleNames(folder)) {
        const fs::path entry = relative / name;
        const int entryDepth = depth + 1;
        if (entryDepth >= kMaxDepth) continue;
        const bool inside = reach.inside(entry);
        if (!inside && !reach.leadsToGrant(entry)) continue;
        // Only folders open; a link or anything else is passed over.
        const auto child = openFolderAt(folder, name.c_str());
        if (!child) continue;
        // Where the walk first enters a grant, the folder there must be the one granted.
        if (reach.granted && !reach.inside(relative) && reach.isGrant(entry) &&
            !reach.granted->holds(child.get(), (root / entry).native()))
            continue;
        struct stat gitEntry {};
        if (inside && ::fstatat(child.get(), ".git", &gitEntry, AT_SYMLINK_NOFOLLOW) == 0) {
            found.push_back(root / entry);
            continue;
        }
        if (entryDepth + 1 < kMaxDepth) walk(child.get(), root, entry, entryDepth, reach, found);
    }
}

// `root` reached from inside the granted folder `grant`: the grant opened as the folder it recorded,
// then every component below it without a link.
core::UniqueFd openThroughGrant(const files::GrantedRoots& granted, const fs::path& grant, const fs::path& root) {
    core::UniqueFd top(::open(grant.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top || !granted.holds(top.get(), grant.native())) return {};
    const auto relative = files::confined::relativeComponents(root.native(), grant.native());
    if (!relative) return {};
    if (relative->empty()) return top;
    auto beneath = files::confined::openBeneath(top.get(), *relative);
    if (!beneath) return {};
    return core::UniqueFd(::openat(beneath->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::vector<fs::path> RecentProjectsService::getRecentProjects() {
    const std::int64_t now = deps_.clock.uptimeMillis();
    const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kCacheLifetime).count();
    if (lastCacheTime_ && now - *lastCacheTime_ < lifetime) return cachedProjects_;
    cachedProjects_ = scan();
    lastCacheTime_ = deps_.clock.uptimeMillis();
    return cachedProjects_;
}

std::vector<fs::path> RecentProjectsService::scan() {
    std::vector<fs::path> found;
    const bool everything = deps_.fullDiskAccess && deps_.fullDiskAccess();
    const files::GrantedRoots granted =
        !everything && deps_.grantedFolders ? deps_.grantedFolders() : files::GrantedRoots{};
    std::vector<fs::path> grants;
    for (const auto& grant : granted.paths())
        if (grant.is_absolute()) grants.push_back(normal(grant));
    for (const char* name : kRoots) {
        const fs::path root = normal(deps_.home / name);
        Reach reach;
        reach.everything = everything;
        core::UniqueFd folder;
        for (const auto& grant : grants) {
            if (within(root, grant)) {
                if (!folder) folder = openThroughGrant(granted, grant, root);
            } else if (within(grant, root)) {
                reach.grants.push_back(grant.lexically_relative(root));
            }
        }
        if (folder) {
            reach.everything = true;
        } else {
            if (!reach.everything && reach.grants.empty()) continue;
            folder = core::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder) continue;
            if (!reach.everything) reach.granted = &granted;
        }
        walk(folder.get(), root, {}, 0, reach, found);
    }
    return found;
}

}  // namespace vantorel::desktop
