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
#include "core/private_files.h"

namespace vantorel::core {

using JournalError = FileError;

// An exclusive advisory lock on one lock file, held while the object lives.
class FileLock {
public:
    // The lock file `name` inside an open private folder, created 0600 when missing.
    static Expected<std::unique_ptr<FileLock>, FileError> acquire(int folder, std::string_view name);
    static Expected<std::unique_ptr<FileLock>, FileError> acquire(const std::filesystem::path& lockFile);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    // Closing the descriptor releases the lock.
    UniqueFd fd_;
};

class LockedJournal {
public:
    // Creates the folder if needed, takes the lock "<fileName>.lock" beside the file and removes
    // temp files left by a write that was cut off.
    static Expected<std::unique_ptr<LockedJournal>, FileError> open(const std::filesystem::path& folder,
                                                                    const std::string& fileName);

    const std::filesystem::path& path() const { return path_; }
    // The file's content, or none when it does not exist yet.
    Expected<std::optional<std::string>, FileError> read() const;
    // Replaces the whole file atomically.
    Expected<void, FileError> write(std::string_view content);
    // Deletes the file; a missing file is success.
    Expected<void, FileError> remove();

    // Test hook: when set, write() ends the process right after the temp file is synced.
    static void crashBeforeRenameForTesting(bool enabled) { setCrashBeforeRenameForTesting(enabled); }

private:
    LockedJournal(UniqueFd folder, std::filesystem::path path, std::string name, std::unique_ptr<FileLock> lock);
    UniqueFd folder_;
    std::filesystem::path path_;
    std::string name_;
    std::unique_ptr<FileLock> lock_;
};

// The content of a private file of ours at `path` (not following links), or none when it does not
// exist. No lock taken.
Expected<std::optional<std::string>, FileError> readPrivateFile(const std::filesystem::path& path);

// Writes a file atomically (temp + fsync + rename + folder fsync) with mode 0600 into an existing
// folder. No lock taken.
Expected<void, FileError> writeFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace vantorel::core
