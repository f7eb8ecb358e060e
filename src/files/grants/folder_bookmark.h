#pragma once
// Bookmark bytes of a granted folder: the canonical JSON of the folder's path (links resolved) with
// its device, inode and mount id, and what tells it from a folder made later at its place: its
// birth time and the file system's handle, each where the file system has one,
// {"creation":{"birth":{"nanoseconds":…,"seconds":…},"handle":{"bytes":"<hex>","type":…}},
//  "device":…,"inode":…,"mountId":…,"path":"…"}.
// A grant is that folder, not its path: every use opens the recorded path, following no link in it,
// and compares the identity, so a folder that replaced it there (moved in, made again, or another
// file system mounted over it) never stands in for it, and a folder moved away is unavailable
// until it is back. Bytes written before "creation" was recorded stay readable; they name their
// folder by device and inode until resolved once, and are then recorded anew with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "files/grants/native_folder_grant_error.h"
#include "platform/file_identity.h"

namespace vantorel::files {

// What identifies a folder: its device, inode and mount id (0 where the kernel has none), and its
// birth time and handle where the file system gives them.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountId = 0;
    std::optional<platform::FileBirth> birth;
    std::optional<platform::FileHandle> handle;

    // Whether `current`, read from a folder now, is the folder this identity was recorded of: the
    // same device and inode, and the same handle where one was recorded (its inode generation is
    // new whenever an inode is handed out again), else the same birth time where one was recorded
    // (a birth time alone does not tell a folder made again within the clock's tick), else nothing
    // more. The mount id is kept for the record but not compared: it differs between mount
    // namespaces and across remounts of the same file system.
    bool matches(const FolderIdentity& current) const;
    // Every field alike, the mount id too; whether it is the same folder is matches().
    bool operator==(const FolderIdentity&) const = default;
};

// A bookmark as recorded: the folder's path with links resolved, and its identity then.
struct RecordedFolder {
    std::filesystem::path path;
    FolderIdentity identity;
    // False for bytes written before birth times and handles were recorded.
    bool creationRecorded = true;
    bool operator==(const RecordedFolder&) const = default;
};

struct ResolvedFolderBookmark {
    std::filesystem::path url;  // the recorded path
    // For bytes without "creation": the bookmark of the same folder with it, to store in their place.
    std::optional<std::string> recordedAnew;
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
// The identity of the folder at `path` (an absolute path in its standard form, no link followed in
// it), or the errno.
core::Expected<FolderIdentity, int> folderIdentity(const std::string& path);
// The identity of an open folder, or the errno (ENOTDIR for anything else).
core::Expected<FolderIdentity, int> folderIdentity(int fd);
// Whether the folder at `path` (no link followed) is the one `recorded` was recorded of.
bool isRecordedFolderAt(const std::string& path, const FolderIdentity& recorded);

// The granted folders as a request outside any file scope reaches them: each recorded path with the
// identity recorded for it. Whoever opens one of these roots checks the descriptor with holds().
class GrantedRoots {
public:
    GrantedRoots() = default;
    // The folders these bookmark bytes record (bytes that are not ours are left out).
    static GrantedRoots ofBookmarks(const std::vector<std::string>& bookmarks);

    std::vector<std::filesystem::path> paths() const;
    bool empty() const { return folders_.empty(); }
    // Whether `fd` is the folder recorded for exactly `path`, and the kernel's path of it is that.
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
