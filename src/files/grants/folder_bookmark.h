#pragma once
// Bookmark bytes of a granted folder: the canonical JSON of the folder's path (links resolved) with
// its device, inode and mount id, {"device":…,"inode":…,"mountId":…,"path":"…"}. Resolving needs
// the path to still be a folder; a folder there that is not the one recorded (replaced, or another
// file system mounted over it) resolves as stale: it is used, and the folder catalogue's root
// identity then gives the grant a new revision.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vantorel::files {

struct ResolvedFolderBookmark {
    std::filesystem::path url;  // the recorded path
    bool stale = false;         // another folder stands there now
};

// The bookmark of a folder; the errno of a failure (ENOTDIR for a file, EILSEQ for a path JSON
// cannot carry).
core::Expected<std::string, int> makeFolderBookmark(const std::filesystem::path& folder);
// Resolves bookmark bytes: EINVAL for bytes that are not a bookmark of ours, else the errno of
// opening the recorded path as a folder.
core::Expected<ResolvedFolderBookmark, int> resolveFolderBookmark(std::string_view bytes);
// The path the bytes record, without touching the disk; none for bytes that are not ours.
std::optional<std::filesystem::path> recordedFolderPath(std::string_view bytes);

}  // namespace vantorel::files
