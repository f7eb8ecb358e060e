#include "core/journal.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vantorel::core {

namespace fs = std::filesystem;

namespace {

// The folder of a path, opened without following a link at its last component.
Expected<UniqueFd, FileError> openParent(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return unexpected(FileError::missing);
        return unexpected(errno == ELOOP || errno == ENOTDIR ? FileError::unsafe : FileError::io);
    }
    return fd;
}

// The content of `name` inside the folder, or none when there is no such file.
Expected<std::optional<std::string>, FileError> readIfPresent(int folder, std::string_view name) {
    auto fd = openPrivateFile(folder, name);
    if (!fd) {
        if (fd.error() == FileError::missing) return std::optional<std::string>();
        return unexpected(fd.error());
    }
    auto content = readAll(fd->get());
    if (!content) return unexpected(content.error());
    return std::optional<std::string>(std::move(*content));
}

}  // namespace

// ---- FileLock ----

Expected<std::unique_ptr<FileLock>, FileError> FileLock::acquire(int folder, std::string_view name) {
    auto fd = openPrivateFile(folder, name, {.write = true, .create = true});
    if (!fd) return unexpected(fd.error() == FileError::missing ? FileError::io : fd.error());
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        return unexpected(errno == EWOULDBLOCK ? FileError::busy : FileError::io);
    }
    return std::unique_ptr<FileLock>(new FileLock(std::move(*fd)));
}

Expected<std::unique_ptr<FileLock>, FileError> FileLock::acquire(const fs::path& lockFile) {
    auto folder = openParent(lockFile);
    if (!folder) return unexpected(folder.error() == FileError::missing ? FileError::io : folder.error());
    return acquire(folder->get(), lockFile.filename().native());
}

// ---- files ----

Expected<std::optional<std::string>, FileError> readPrivateFile(const fs::path& path) {
    auto folder = openParent(path);
    if (!folder) {
        if (folder.error() == FileError::missing) return std::optional<std::string>();
        return unexpected(folder.error());
    }
    return readIfPresent(folder->get(), path.filename().native());
}

Expected<void, FileError> writeFileAtomically(const fs::path& path, std::string_view content) {
    auto folder = openParent(path);
    if (!folder) return unexpected(folder.error() == FileError::missing ? FileError::io : folder.error());
    return replacePrivateFile(folder->get(), path.filename().native(), content);
}

// ---- LockedJournal ----

LockedJournal::LockedJournal(UniqueFd folder, fs::path path, std::string name, std::unique_ptr<FileLock> lock)
    : folder_(std::move(folder)), path_(std::move(path)), name_(std::move(name)), lock_(std::move(lock)) {}

Expected<std::unique_ptr<LockedJournal>, FileError> LockedJournal::open(const fs::path& folder,
                                                                       const std::string& fileName) {
    auto dir = openPrivateFolder(folder);
    if (!dir) return unexpected(dir.error());
    auto lock = FileLock::acquire(dir->get(), fileName + ".lock");
    if (!lock) return unexpected(lock.error());
    // A write cut off before its rename leaves a temp file; the journal itself is intact.
    removeStaleTemps(dir->get(), fileName);
    return std::unique_ptr<LockedJournal>(
        new LockedJournal(std::move(*dir), folder / fileName, fileName, std::move(*lock)));
}

Expected<std::optional<std::string>, FileError> LockedJournal::read() const {
    return readIfPresent(folder_.get(), name_);
}

Expected<void, FileError> LockedJournal::write(std::string_view content) {
    return replacePrivateFile(folder_.get(), name_, content);
}

Expected<void, FileError> LockedJournal::remove() { return removePrivateFile(folder_.get(), name_); }

}  // namespace vantorel::core
