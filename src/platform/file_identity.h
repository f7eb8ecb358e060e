#pragma once
// What tells one file from another that later stands at the same place: its device and inode, its
// birth time where the file system keeps one, and the file system's handle where it gives one (the
// handle carries the inode's generation, which a file system renews whenever it hands out an inode
// again). linux/ reads them with statx and name_to_handle_at; a test puts its own reader in their
// place for the whole process (fake/fake_file_identities.h).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/expected.h"

namespace vantorel::platform {

struct FileBirth {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileBirth&) const = default;
};

// The file system's handle of a file: its type and opaque bytes.
struct FileHandle {
    std::int32_t type = 0;
    std::string bytes;
    bool operator==(const FileHandle&) const = default;
};

struct FileIdentityFacts {
    mode_t mode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountId = 0;          // 0 where the kernel reports none
    std::optional<FileBirth> birth;     // where the file system keeps one
    std::optional<FileHandle> handle;   // where the file system gives one
    bool operator==(const FileIdentityFacts&) const = default;
};

// The facts of the file an open descriptor holds (a path-only one too), through the reader in
// place; the errno of a failure.
core::Expected<FileIdentityFacts, int> fileIdentity(int fd);
// The kernel's own answer, whatever reader is in place.
core::Expected<FileIdentityFacts, int> kernelFileIdentity(int fd);

using FileIdentityReader = std::function<core::Expected<FileIdentityFacts, int>(int fd)>;
// Puts `reader` in the kernel's place for every thread (an empty one restores the kernel's). Only
// while nothing else reads identities.
void setFileIdentityReaderForTesting(FileIdentityReader reader);

}  // namespace vantorel::platform
