#pragma once
// The descriptor work every confined file operation of the files area shares: path texts in their
// standard form, the kernel's path of a descriptor, walks below a root that never follow a link,
// reopening a path-only descriptor for reading, birth times, the version digest, and the deny lists
// of secret-bearing names and of the system's own pseudo file systems.
//
// Paths are byte strings and compare byte for byte; nothing here normalises Unicode.

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace vantorel::files::confined {

// "/a//b/./c/../d/" → "/a/b/d": duplicate and trailing slashes, "." and ".." removed lexically
// ("/.." is "/"). A relative text stays relative. No link is resolved.
std::string standardize(std::string_view path);
// The path with every link in it resolved (realpath), then standardised; the standardised text when
// it cannot be resolved (a missing component).
std::string resolvingLinks(std::string_view path);
// The last component ("/" for the root), trailing slashes ignored; empty for an empty text.
std::string lastComponent(std::string_view path);
// The text after the last "." of the last component, empty when there is none or it ends with ".".
std::string pathExtension(std::string_view path);
// Every component of an absolute path, in order ("/" has none).
std::vector<std::string> components(std::string_view path);
// `path` equals `root` or lies below it ("/" contains every absolute path).
bool isAtOrBelow(std::string_view path, std::string_view root);
using core::lowered;

// The paths of roots as a file's path is matched against them: standardised, no link resolved (a
// root is opened exactly there and checked). Relative entries are left out.
std::vector<std::string> rootPaths(const std::vector<std::string>& roots);
// The longest of `roots` that `path` lies below (or equals, with `allowEqual`); the earliest of
// equally long ones. None when no root contains it.
std::optional<std::size_t> chooseRoot(std::string_view path, const std::vector<std::string>& roots, bool allowEqual);
// The components of `path` below `root`; none when one is "." or ".." or holds a NUL.
std::optional<std::vector<std::string>> relativeComponents(std::string_view path, std::string_view root);

// The one bound on every path a descriptor is checked against: PATH_MAX bytes with its NUL, so at
// most 4,095 bytes of text. A longer path is left out of every walk and search and refused by
// every reader alike.
constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;
inline bool withinPathBound(std::string_view path) { return path.size() <= kMaxPathBytes; }

// The kernel's current path of a descriptor (/proc/self/fd/N), none when it cannot be read, is
// beyond the path bound, or names a file that was deleted.
std::optional<std::string> descriptorPath(int fd);

// Seconds since 1970 of a file time.
inline double secondsOf(const struct timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1'000'000'000.0;
}

// Birth time from statx, {0, 0} where the file system keeps none.
struct BirthTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const BirthTime&) const = default;
};
BirthTime birthTime(int fd);

// The version of a file's state: the lower-case hex SHA-256 of
// "dev:ino:size:mtime.sec:mtime.nsec:ctime.sec:ctime.nsec".
std::string versionDigest(const struct stat& st);

// Opens `relative` (components joined by "/", none of them "", "." or "..") below an open folder
// without following any link, the last component as a path-only descriptor that is not followed
// either: a link there comes back as the link itself. openat2 with RESOLVE_BENEATH where the
// kernel has it, else one component at a time. The errno of a failure.
core::Expected<core::UniqueFd, int> openBeneath(int folder, const std::vector<std::string>& relative);
// Opens an absolute path in its standard form as a folder without following a link in any of its
// components (a granted folder's path is recorded with its links resolved: a link there now, or in
// a folder above it, is not the folder granted). `flags` are the open flags besides O_DIRECTORY,
// O_NOFOLLOW and O_CLOEXEC. openat2 where the kernel has it, else one component at a time. The
// errno of a failure (EINVAL for a path not in its standard form).
core::Expected<core::UniqueFd, int> openFolder(std::string_view path, int flags);
// Test hook: walk one component at a time even where openat2 exists.
void forceComponentWalkForTesting(bool enabled);

// A readable descriptor of the file a path-only descriptor holds, through /proc/self/fd, checked to
// be the same device and inode as `expected`. The errno of a failure (ESTALE for another file).
core::Expected<core::UniqueFd, int> reopenForReading(int pathDescriptor, const struct stat& expected);

// At or under /proc, /sys, /dev or /run: never served, whatever was granted.
bool isSystemPath(std::string_view path);

// Mounts no walk enters and no read is served from, wherever they are mounted (a bind inside a
// granted folder included), as /proc/self/mountinfo names them: the kernel's pseudo file systems
// (proc, sysfs, devtmpfs, devpts, cgroup, cgroup2, securityfs, debugfs, tracefs, mqueue, bpf,
// pstore, efivarfs, configfs, fusectl, binfmt_misc, hugetlbfs, autofs), any tmpfs or ramfs mounted
// at or under /run or /dev, and any mount of the system's own /run or /dev folders (a bind of them
// from the disk they are on). A disk mounted under /run is none of these. The table is read again
// whenever the kernel reports a mount change.
struct MountFacts {
    std::string type;        // the file system type
    std::string mountPoint;  // where it is mounted, unescaped
    std::string root;        // the folder of its file system that is mounted there, unescaped
    std::uint64_t device = 0;
    std::uint64_t mountId = 0;
};
// The mounts among `table` that are never entered (their mount ids).
std::vector<std::uint64_t> neverEnteredMounts(const std::vector<MountFacts>& table);
// /proc/self/mountinfo as MountFacts; empty when it cannot be read.
std::vector<MountFacts> parseMountInfo(std::string_view text);
// Whether the file an open descriptor holds lies on a mount never entered; true when it cannot be
// told. Looked up in the mount table as it stands (read again whenever the kernel reports a change).
bool isOnNeverEnteredMount(int fd);
// A folder being walked, as its entries are checked against it: its mount id, and whether that
// mount is never entered (looked up in full).
struct WalkedFolder {
    std::uint64_t mountId = 0;
    bool neverEntered = true;
};
WalkedFolder walkedFolder(int fd);
// An entry of a folder being walked, not followed, with one statx: its type and mode, and whether
// it lies on a mount never entered (true when that cannot be told). `folder` is what walkedFolder
// said of `at`: an entry on that same mount is as ordinary as its folder, whose descriptor keeps the
// mount, and so its id, alive; an entry with any other id is looked up in the table as it stands,
// since the id may have been freed and handed to a mount made since the table was last read. None
// when the entry is gone.
struct WalkedEntry {
    mode_t mode = 0;
    bool neverEntered = true;
};
std::optional<WalkedEntry> walkedEntry(int at, const WalkedFolder& folder, const char* name);

// The fixed deny lists; members in lower case.
bool isDeniedName(std::string_view loweredName);
bool isDeniedFolder(std::string_view loweredName);
bool isDeniedExtension(std::string_view loweredExtension);
bool isExecutableExtension(std::string_view loweredExtension);
// The name checks of a path as given: a denied last component, a ".env." prefix, a denied
// extension, or a denied folder anywhere in it (the last component included).
bool hasSensitiveName(std::string_view path);

}  // namespace vantorel::files::confined
