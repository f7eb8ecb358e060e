#pragma once
// NativeFolderRoot: a granted folder opened once as a directory descriptor, with the device, inode
// and birth time it had when opened and an identity digest over them and its path. Every confined
// file operation starts from one; the grant journal binds each grant to the identity of the root it
// was last opened as, so a grant whose folder was replaced or moved is no longer honoured.
//
// A root is opened only from a grant's bookmark: the recorded path, following no link in it, and
// only while the folder there is the one recorded (folder_bookmark.h), so a folder put in its
// place, or a link to the folder, is never served. Every later check compares with the folder as
// it was opened: the same device and inode, and its handle (else its birth time) where it has one.
//
// Identity: lower-case hex SHA-256 of "vantorel-folder-root:v1\n<dev>:<ino>:<birth s>:<birth ns>\n<path>".
// Folders at or under /proc, /sys, /dev and /run are never opened as roots.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.h"
#include "core/unique_fd.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/confined_io.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/native_folder_grant_error.h"

namespace vantorel::files {

class NativeFolderRoot {
public:
    static constexpr std::size_t kMaxPathBytes = confined::kMaxPathBytes;

    // Opens the folder a bookmark records, when it is still the folder recorded. Every failure
    // (bytes that are no bookmark, another folder at the path, the folder away) is `unavailable`.
    static core::Expected<std::unique_ptr<NativeFolderRoot>, NativeFolderGrantError> open(
        const NativeFolderBookmark& bookmark);
    // The kernel's current path of a descriptor, standardised; none when unknown.
    static std::optional<std::string> descriptorPath(int fd);
    // The identity text's digest for these values.
    static std::string identityOf(std::int64_t device, std::uint64_t inode, const confined::BirthTime& birth,
                                  const std::string& path);

    NativeFolderRoot(const NativeFolderRoot&) = delete;
    NativeFolderRoot& operator=(const NativeFolderRoot&) = delete;

    // `unavailable` unless the folder at `path` (no link followed) is still the folder opened, and
    // the kernel still names the held one by `path`.
    core::Expected<void, NativeFolderGrantError> verify() const;
    // `expired` unless `descriptor` is this very folder, at this root's path.
    core::Expected<void, NativeFolderGrantError> verify(int descriptor, const std::string& path) const;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& bookmarkURL() const { return bookmarkURL_; }
    const std::string& path() const { return path_; }
    const std::string& identity() const { return identity_; }

private:
    NativeFolderRoot(core::UniqueFd fd, std::filesystem::path bookmarkURL, FolderIdentity opened, std::string path);

    // Whether `descriptor` is the folder opened.
    bool isOpenedFolder(int descriptor) const;

    core::UniqueFd fd_;
    std::filesystem::path bookmarkURL_;
    FolderIdentity opened_;
    std::string path_;
    std::string identity_;
};

}  // namespace vantorel::files
