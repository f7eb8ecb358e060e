#pragma once
// Private folders and files of the agent, reached through descriptors: folders 0700, files 0600,
// no symbolic link followed at any step this module takes, every file checked to be a regular
// file of ours without group or other permission bits, whole-file replacement by temp file +
// fsync + rename + folder fsync. The locked journal, the authority store and the database layer
// all open their files here.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/unique_fd.h"

namespace vantorel::core {

enum class FileError {
    busy,     // another process (or handle) holds the lock
    unsafe,   // a link, a non-regular file, another owner, or group/other permission bits
    io,       // the file system refused
    missing,  // the file does not exist (and was not to be created)
};

const char* toString(FileError error);

// Which file a descriptor is: compared to notice a file replaced behind our back.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Creates the folder (and missing parents) with mode 0700 when absent, refuses a link or a
// non-folder in its place or a folder of another user, tightens it to 0700, and opens it.
Expected<UniqueFd, FileError> openPrivateFolder(const std::filesystem::path& folder);

// Creates every missing folder of the path with mode exactly 0700 (whatever the umask); folders
// that exist keep their mode. Throws std::filesystem::filesystem_error naming the folder that failed.
void createMissingFolders(const std::filesystem::path& folder);

struct PrivateFileOptions {
    bool write = false;   // open for reading and writing
    bool create = false;  // create a missing file with mode 0600
    // An existing file of ours with group/other bits is tightened to 0600 instead of refused.
    bool tighten = false;
};

// Opens `name` (one path component) inside an open folder without following a link, and checks
// it is a private regular file of ours. A missing file is `missing` unless `create`.
Expected<UniqueFd, FileError> openPrivateFile(int folder, std::string_view name, PrivateFileOptions options = {});

// The whole content of an open file (from its start); more than `limit` bytes is `io`.
Expected<std::string, FileError> readAll(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Exactly `size` bytes at `offset`, retrying interrupted reads; false on an error or an early end.
bool readExactlyAt(int fd, char* into, std::size_t size, std::int64_t offset);

// All of `bytes` at the descriptor's position, retrying interrupted writes; false on an error.
bool writeAll(int fd, std::string_view bytes);

// Replaces `name` inside the folder atomically with mode 0600. An existing target that is not a
// private regular file of ours is left alone (`unsafe`).
Expected<void, FileError> replacePrivateFile(int folder, std::string_view name, std::string_view content);

// Deletes `name` inside the folder; a missing file is success, an unsafe one is left alone.
Expected<void, FileError> removePrivateFile(int folder, std::string_view name);

// Removes temp files a replacement of `name` left behind when it was cut off.
void removeStaleTemps(int folder, std::string_view name);

FileIdentity identityOf(int fd);
// Whether `name` inside the folder (not following a link) is still the file with that identity.
bool isStillAt(int folder, std::string_view name, const FileIdentity& identity);

// Test hook: when set, a replacement ends the process right after its temp file is synced.
void setCrashBeforeRenameForTesting(bool enabled);

}  // namespace vantorel::core
