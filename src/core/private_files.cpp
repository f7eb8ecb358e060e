#include "core/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/paths.h"

namespace vantorel::core {

namespace {

std::atomic<bool> crashBeforeRename{false};
// Distinguishes the temp files of replacements running at once on threads of one process.
std::atomic<unsigned long> tempSequence{0};

bool privateRegularFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool isOneComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string tempPrefix(std::string_view name) {
    std::string prefix(1, '.');
    prefix.append(name);
    prefix.append(".tmp-");
    return prefix;
}

}  // namespace

const char* toString(FileError error) {
    switch (error) {
        case FileError::busy: return "busy";
        case FileError::unsafe: return "unsafe";
        case FileError::io: return "io";
        case FileError::missing: return "missing";
    }
    return "io";
}

void createMissingFolders(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // The umask may have taken bits away.
            if (::chmod(current.c_str(), 0700) == 0) continue;
        } else if (errno == EEXIST) {
            continue;
        }
        throw std::filesystem::filesystem_error("cannot create folder", current,
                                                std::error_code(errno, std::generic_category()));
    }
}

Expected<UniqueFd, FileError> openPrivateFolder(const std::filesystem::path& folder) {
    if (auto made = ensurePrivateFolder(folder); !made) {
        struct stat st {};
        return unexpected(::lstat(folder.c_str(), &st) == 0 ? FileError::unsafe : FileError::io);
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return unexpected(errno == ELOOP || errno == ENOTDIR ? FileError::unsafe : FileError::io);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(FileError::io);
    // Between the check above and the open, the folder could have been swapped.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) {
        return unexpected(FileError::unsafe);
    }
    return fd;
}

Expected<UniqueFd, FileError> openPrivateFile(int folder, std::string_view name, PrivateFileOptions options) {
    if (!isOneComponent(name)) return unexpected(FileError::unsafe);
    const std::string component(name);
    int flags = (options.write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (options.create) flags |= O_CREAT;
    UniqueFd fd(::openat(folder, component.c_str(), flags, 0600));
    if (!fd) {
        if (errno == ENOENT) return unexpected(FileError::missing);
        // A link, or a folder opened for writing.
        return unexpected(errno == ELOOP || errno == EISDIR ? FileError::unsafe : FileError::io);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(FileError::io);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return unexpected(FileError::unsafe);
    if ((st.st_mode & 077) != 0) {
        if (!options.tighten) return unexpected(FileError::unsafe);
        if (::fchmod(fd.get(), 0600) != 0) return unexpected(FileError::io);
    }
    // Opened non-blocking so a FIFO planted in its place could not hang the open; files read normally.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return unexpected(FileError::io);
    return fd;
}

Expected<std::string, FileError> readAll(int fd, std::size_t limit) {
    std::string content;
    char buf[16384];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(FileError::io);
        }
        if (n == 0) break;
        if (content.size() + size_t(n) > limit) return unexpected(FileError::io);
        content.append(buf, size_t(n));
        offset += n;
    }
    return content;
}

bool readExactlyAt(int fd, char* into, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // no progress: callers report errno
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Expected<void, FileError> replacePrivateFile(int folder, std::string_view name, std::string_view content) {
    if (!isOneComponent(name)) return unexpected(FileError::unsafe);
    const std::string target(name);
    const std::string temp =
        tempPrefix(name) + std::to_string(::getpid()) + "-" + std::to_string(tempSequence.fetch_add(1) + 1);
    ::unlinkat(folder, temp.c_str(), 0);
    UniqueFd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(FileError::io);
    bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (!ok) {
        ::unlinkat(folder, temp.c_str(), 0);
        return unexpected(FileError::io);
    }
    if (crashBeforeRename) ::_exit(70);
    // Never replace a link or someone else's file: the target must be absent or a private file of ours.
    struct stat st {};
    if (::fstatat(folder, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !privateRegularFile(st)) {
        ::unlinkat(folder, temp.c_str(), 0);
        return unexpected(FileError::unsafe);
    }
    if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        return unexpected(FileError::io);
    }
    ::fsync(folder);
    return {};
}

Expected<void, FileError> removePrivateFile(int folder, std::string_view name) {
    if (!isOneComponent(name)) return unexpected(FileError::unsafe);
    const std::string target(name);
    struct stat st {};
    if (::fstatat(folder, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Expected<void, FileError>() : unexpected(FileError::io);
    }
    if (!privateRegularFile(st)) return unexpected(FileError::unsafe);
    if (::unlinkat(folder, target.c_str(), 0) != 0 && errno != ENOENT) return unexpected(FileError::io);
    ::fsync(folder);
    return {};
}

void removeStaleTemps(int folder, std::string_view name) {
    const std::string prefix = tempPrefix(name);
    // fdopendir takes ownership of its descriptor: hand it a duplicate.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        UniqueFd owned(copy);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.substr(0, prefix.size()) == prefix) ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(dir);
}

FileIdentity identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return FileIdentity{st.st_dev, st.st_ino};
}

bool isStillAt(int folder, std::string_view name, const FileIdentity& identity) {
    if (!isOneComponent(name)) return false;
    struct stat st {};
    if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(st.st_mode) && FileIdentity{st.st_dev, st.st_ino} == identity;
}

void setCrashBeforeRenameForTesting(bool enabled) { crashBeforeRename = enabled; }

}  // namespace vantorel::core
