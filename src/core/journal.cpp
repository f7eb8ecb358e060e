#include "core/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/paths.h"

namespace vantorel::core {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> crashBeforeRename{false};

bool privateRegularFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string tempPrefix(const fs::path& target) {
    std::string prefix(1, '.');
    prefix.append(target.filename().native());
    prefix.append(".tmp-");
    return prefix;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

const char* toString(JournalError error) {
    switch (error) {
    case JournalError::busy: return "busy";
    case JournalError::unsafe: return "unsafe";
    case JournalError::io: return "io";
    }
    return "io";
}

// ---- FileLock ----

Expected<std::unique_ptr<FileLock>, JournalError> FileLock::acquire(const fs::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(errno == ELOOP ? JournalError::unsafe : JournalError::io);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return unexpected(JournalError::io);
    }
    if (!privateRegularFile(st)) {
        ::close(fd);
        return unexpected(JournalError::unsafe);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return unexpected(err == EWOULDBLOCK ? JournalError::busy : JournalError::io);
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
    flock(fd_, LOCK_UN);
    ::close(fd_);
}

// ---- files ----

Expected<int, JournalError> openPrivateFileForReading(const fs::path& path, bool& missing) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return -1;
        }
        return unexpected(errno == ELOOP ? JournalError::unsafe : JournalError::io);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return unexpected(JournalError::io);
    }
    if (!privateRegularFile(st)) {
        ::close(fd);
        return unexpected(JournalError::unsafe);
    }
    return fd;
}

Expected<void, JournalError> writeFileAtomically(const fs::path& path, std::string_view content) {
    const fs::path folder = path.parent_path();
    const fs::path temp = folder / (tempPrefix(path) + std::to_string(::getpid()));
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(JournalError::io);
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return unexpected(JournalError::io);
    }
    if (crashBeforeRename) ::_exit(70);
    // Never replace a link or someone else's file: the target must be absent or a private file of ours.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !privateRegularFile(st)) {
        ::unlink(temp.c_str());
        return unexpected(JournalError::unsafe);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return unexpected(JournalError::io);
    }
    syncFolder(folder);
    return {};
}

// ---- LockedJournal ----

LockedJournal::LockedJournal(fs::path folder, fs::path path, std::unique_ptr<FileLock> lock)
    : folder_(std::move(folder)), path_(std::move(path)), lock_(std::move(lock)) {}

void LockedJournal::crashBeforeRenameForTesting(bool enabled) { crashBeforeRename = enabled; }

Expected<std::unique_ptr<LockedJournal>, JournalError> LockedJournal::open(const fs::path& folder,
                                                                           const std::string& fileName) {
    if (auto made = ensurePrivateFolder(folder); !made) {
        struct stat st {};
        return unexpected(::lstat(folder.c_str(), &st) == 0 ? JournalError::unsafe : JournalError::io);
    }
    auto lock = FileLock::acquire(folder / (fileName + ".lock"));
    if (!lock) return unexpected(lock.error());
    const fs::path path = folder / fileName;
    // A write cut off before its rename leaves a temp file; the journal itself is intact.
    std::error_code ec;
    const std::string prefix = tempPrefix(path);
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
    }
    return std::unique_ptr<LockedJournal>(new LockedJournal(folder, path, std::move(*lock)));
}

Expected<std::optional<std::string>, JournalError> LockedJournal::read() const {
    bool missing = false;
    auto fd = openPrivateFileForReading(path_, missing);
    if (!fd) return unexpected(fd.error());
    if (missing) return std::optional<std::string>();
    std::string content;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(*fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(*fd);
            return unexpected(JournalError::io);
        }
        if (n == 0) break;
        content.append(buf, size_t(n));
    }
    ::close(*fd);
    return std::optional<std::string>(std::move(content));
}

Expected<void, JournalError> LockedJournal::write(std::string_view content) { return writeFileAtomically(path_, content); }

Expected<void, JournalError> LockedJournal::remove() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT ? Expected<void, JournalError>() : unexpected(JournalError::io);
    if (!privateRegularFile(st)) return unexpected(JournalError::unsafe);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return unexpected(JournalError::io);
    syncFolder(folder_);
    return {};
}

}  // namespace vantorel::core
