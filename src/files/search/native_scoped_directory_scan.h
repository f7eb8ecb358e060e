#pragma once
// The bounded walk of granted roots that scoped file searches run, as its callers see it: its
// bounds, its two callbacks and its signature. The walk works only through directory descriptors,
// never follows a link, skips hidden names and package folders, re-authorises the root before each
// folder and stops the whole walk with "FILE_SEARCH_LIMIT" at any bound. Searches are handed the
// walk (NativeScopedDirectoryScan::ForEachFile) rather than reaching for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "files/search/native_file_search_error.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::files {

class NativeFolderScope;

struct NativeScopedDirectoryScan {
    struct Limits {
        // Directory entries read in the whole walk, all roots together ("." and ".." included).
        std::int64_t entries = 100'000;
        // The deepest folder level that may be listed; a root is level 0.
        int depth = 128;
        // Time budget of the whole walk on the uptime clock.
        double seconds = 3.0;
    };

    // Whether the walk may enter a folder.
    using ShouldDescend = std::function<bool(const std::filesystem::path& folder)>;
    // Called once for each regular file; an error ends the walk with that error.
    using Visit = std::function<core::Expected<void, NativeScopedSearchError>(const std::filesystem::path& file)>;
    // forEachFile(scope, roots, limits, shouldDescend, visit): walks each root (a root of `scope`)
    // in order. Errors: "FOLDER_PERMISSION_REQUIRED" (a root cannot be opened), the scope's grant
    // errors, "FILE_CHANGED", "FILE_NOT_READABLE", "FILE_SEARCH_LIMIT", or visit's own.
    using ForEachFile = std::function<core::Expected<void, NativeScopedSearchError>(
        NativeFolderScope& scope, const std::vector<std::filesystem::path>& roots, const Limits& limits,
        const ShouldDescend& shouldDescend, const Visit& visit)>;

    // The walk itself, its time budget read on `clock`'s uptime. A folder's place is proved by the
    // path the kernel names for its descriptor; /proc, /sys, /dev and /run are never entered.
    static core::Expected<void, NativeScopedSearchError> forEachFile(const core::Clock& clock, NativeFolderScope& scope,
                                                                     const std::vector<std::filesystem::path>& roots,
                                                                     const Limits& limits,
                                                                     const ShouldDescend& shouldDescend,
                                                                     const Visit& visit);
    // forEachFile bound to a clock, as searches are handed it. The clock outlives the function.
    static ForEachFile walk(const core::Clock& clock);

    // The 27 folder extensions (lower case) that mark an opaque package, never entered by a walk.
    static bool isPackageExtension(std::string_view loweredExtension);
    // /proc, /sys, /dev, /run and everything below them.
    static bool isSystemFolder(const std::filesystem::path& folder);
    // The path the kernel gives for an open descriptor, normalised; none when it has none (or the
    // item was removed).
    static std::optional<std::string> descriptorPath(int fd);
    // A URL's path as compared with descriptor paths: normalised, without a trailing slash.
    static std::string standardized(const std::filesystem::path& url);
};

}  // namespace vantorel::files
