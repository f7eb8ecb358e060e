#pragma once
// Small crash-safe files under an exclusive lock: a private folder (0700), private files (0600),
// whole-file replacement by temp file + fsync + rename, and a non-blocking flock that answers
// `busy` instead of waiting. Links and files others can read or write are refused.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace vantorel::core {

enum class JournalError {
    busy,    // another process (or handle) holds the lock
    unsafe,  // a link, a non-regular file, another owner, or group/other permission bits
    io,      // the file system refused
};

const char* toString(JournalError error);

// An exclusive advisory lock on one lock file, held while the object lives.
class FileLock {
public:
    static Expected<std::unique_ptr<FileLock>, JournalError> acquire(const std::filesystem::path& lockFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

class LockedJournal {
public:
    // Creates the folder if needed, takes the lock "<fileName>.lock" beside the file and removes
    // temp files left by a write that was cut off.
    static Expected<std::unique_ptr<LockedJournal>, JournalError> open(const std::filesystem::path& folder,
                                                                       const std::string& fileName);

    const std::filesystem::path& path() const { return path_; }
    // The file's content, or none when it does not exist yet.
    Expected<std::optional<std::string>, JournalError> read() const;
    // Replaces the whole file atomically.
    Expected<void, JournalError> write(std::string_view content);
    // Deletes the file; a missing file is success.
    Expected<void, JournalError> remove();

    // Test hook: when set, write() ends the process right after the temp file is synced.
    static void crashBeforeRenameForTesting(bool enabled);

private:
    LockedJournal(std::filesystem::path folder, std::filesystem::path path, std::unique_ptr<FileLock> lock);
    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::unique_ptr<FileLock> lock_;
};

// Opens a file for reading without following links and checks that it is a private regular file of ours.
// Returns the descriptor, or -1 with `missing` set when the file does not exist.
Expected<int, JournalError> openPrivateFileForReading(const std::filesystem::path& path, bool& missing);

// Writes a file atomically (temp + fsync + rename + folder fsync) with mode 0600. No lock taken.
Expected<void, JournalError> writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace vantorel::core
