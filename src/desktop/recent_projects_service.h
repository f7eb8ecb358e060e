#pragma once
// RecentProjectsService: the owner's project folders (folders holding a ".git" entry, a folder or
// a file) one or two levels below four folders of the home folder, for target resolution. The
// list is kept for 300 s on the uptime clock. The walk opens every folder by descriptor and
// follows no link; it skips hidden entries, never enters a found project, and, unless the Full
// Disk Access stand-in is set, looks only inside the folders the owner granted, each entered only
// while it is the folder its grant recorded. Main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "files/grants/folder_bookmark.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::desktop {

class RecentProjectsService {
public:
    static constexpr std::chrono::seconds kCacheLifetime{300};
    // The scan roots in the home folder, in order.
    static constexpr const char* kRoots[] = {"Documents", "Developer", "Projects", "ze-rudad"};

    struct Dependencies {
        std::filesystem::path home;
        const core::Clock& clock;
        // The granted folders; empty: none.
        std::function<files::GrantedRoots()> grantedFolders;
        // Whether the Full Disk Access stand-in is set; empty: it is not.
        std::function<bool()> fullDiskAccess;
    };

    explicit RecentProjectsService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    // The project folders, roots in order and each root's walk in name order. Never fails.
    std::vector<std::filesystem::path> getRecentProjects();

private:
    std::vector<std::filesystem::path> scan();

    Dependencies deps_;
    std::vector<std::filesystem::path> cachedProjects_;
    std::optional<std::int64_t> lastCacheTime_;  // uptime milliseconds of the last scan
};

}  // namespace vantorel::desktop
