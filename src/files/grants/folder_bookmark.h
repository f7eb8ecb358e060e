#pragma once
// Bookmark bytes of a granted folder: the canonical JSON of the folder's path (links resolved) with
// its device, inode and mount id, {"device":…,"inode":…,"mountId":…,"path":"…"}. A grant is that
// folder, not its path: every use opens the recorded path and compares the identity, so a folder
// that replaced it there (or another file system mounted over it) never stands in for it, and a
// folder moved away is unavailable until it is back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_folder_grant_error.h"

namespace vantorel::files {

// What identifies a folder: its device, inode and mount id (0 where the kernel has none).
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountId = 0;
    // The mount id is kept for the record but not compared: it differs between mount namespaces and
    // across remounts of the same file system, while device and inode name the folder.
    bool operator==(const FolderIdentity& other) const { return device == other.device && inode == other.inode; }
};

// A bookmark as recorded: the folder's path with links resolved, and its identity then.
struct RecordedFolder {
    std::filesystem::path path;
    FolderIdentity identity;
    bool operator==(const RecordedFolder&) const = default;
};

struct ResolvedFolderBookmark {
    std::filesystem::path url;  // the recorded path
};

// The bookmark of a folder; the errno of a failure (ENOTDIR for a file, EILSEQ for a path JSON
// cannot carry).
core::Expected<std::string, int> makeFolderBookmark(const std::filesystem::path& folder);
// Resolves bookmark bytes: EINVAL for bytes that are not a bookmark of ours, ESTALE when another
// folder stands at the recorded path, else the errno of opening the recorded path as a folder.
core::Expected<ResolvedFolderBookmark, int> resolveFolderBookmark(std::string_view bytes);
// The path the bytes record, without touching the disk; none for bytes that are not ours.
std::optional<std::filesystem::path> recordedFolderPath(std::string_view bytes);
// The path and identity the bytes record; none for bytes that are not ours.
std::optional<RecordedFolder> recordedFolder(std::string_view bytes);
// The identity of the folder at `path` (every component as it stands, the last one not followed),
// or the errno.
core::Expected<FolderIdentity, int> folderIdentity(const std::string& path);
// The identity of an open folder, or the errno (ENOTDIR for anything else).
core::Expected<FolderIdentity, int> folderIdentity(int fd);

// The granted folders as a request outside any file scope reaches them: each recorded path with the
// identity recorded for it. Whoever opens one of these roots checks the descriptor with holds().
class GrantedRoots {
public:
    GrantedRoots() = default;
    // The folders these bookmark bytes record (bytes that are not ours are left out).
    static GrantedRoots ofBookmarks(const std::vector<std::string>& bookmarks);

    std::vector<std::filesystem::path> paths() const;
    bool empty() const { return folders_.empty(); }
    // Whether `fd` is the folder recorded for exactly `path`.
    bool holds(int fd, std::string_view path) const;

private:
    std::vector<RecordedFolder> folders_;
};

// The folders a file is opened beneath, each with the check its opened descriptor must pass
// before anything beneath it is reached: the granted folders (each must be the folder its grant
// recorded) or a file scope's open roots. There is no way to open beneath a bare path.
class CheckedRoots {
public:
    using Check = std::function<core::Expected<void, NativeFileAccessError>(int fd, const std::string& path)>;

    // Paths are taken as they are given (standard form, no link resolved); without a check every
    // root is refused.
    CheckedRoots(std::vector<std::filesystem::path> paths, Check check)
        : paths_(std::move(paths)), check_(std::move(check)) {}
    // The granted folders: a root that is not the folder its grant recorded is `permission`.
    CheckedRoots(GrantedRoots granted);  // NOLINT(google-explicit-constructor): the usual way in

    const std::vector<std::filesystem::path>& paths() const { return paths_; }
    // Whether the opened root `fd` at `path` may be walked beneath; the refusal to answer.
    core::Expected<void, NativeFileAccessError> check(int fd, const std::string& path) const;

private:
    std::vector<std::filesystem::path> paths_;
    Check check_;
};

}  // namespace vantorel::files
