#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/file_identity.h"

#ifndef AT_HANDLE_FID
#define AT_HANDLE_FID 0x200
#endif

namespace vantorel::platform {

namespace {

std::atomic<bool> replaced{false};
std::mutex readerMutex;
std::shared_ptr<const FileIdentityReader> reader;

// The handle of an open file: a decodable one, else (a newer kernel, a file system that can name its
// files but not reopen them by handle) one that only identifies the file, which is all we need. A
// file system that cannot give the first answers EOPNOTSUPP, or EOVERFLOW as if the buffer, which
// holds the largest handle there is, were too small.
std::optional<FileHandle> handleOf(int fd) {
    constexpr unsigned kMaxHandleBytes = 128;  // MAX_HANDLE_SZ
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + kMaxHandleBytes] = {};
    auto* head = reinterpret_cast<struct file_handle*>(storage);
    for (const int flags : {0, AT_HANDLE_FID}) {
        head->handle_bytes = kMaxHandleBytes;
        int mountId = 0;
        if (::name_to_handle_at(fd, "", head, &mountId, AT_EMPTY_PATH | flags) == 0) {
            if (head->handle_bytes > kMaxHandleBytes) return std::nullopt;
            return FileHandle{head->handle_type,
                              std::string(reinterpret_cast<const char*>(head->f_handle), head->handle_bytes)};
        }
        if (errno != EOPNOTSUPP && errno != EOVERFLOW) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

core::Expected<FileIdentityFacts, int> kernelFileIdentity(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME | STATX_MNT_ID, &stx) != 0)
        return core::unexpected(errno);
    FileIdentityFacts facts;
    facts.mode = static_cast<mode_t>(stx.stx_mode);
    facts.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    facts.inode = stx.stx_ino;
    facts.mountId = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
    if ((stx.stx_mask & STATX_BTIME) != 0)
        facts.birth = FileBirth{static_cast<std::int64_t>(stx.stx_btime.tv_sec),
                                static_cast<std::int64_t>(stx.stx_btime.tv_nsec)};
    facts.handle = handleOf(fd);
    return facts;
}

core::Expected<FileIdentityFacts, int> fileIdentity(int fd) {
    if (replaced.load()) {
        std::shared_ptr<const FileIdentityReader> current;
        {
            std::lock_guard lock(readerMutex);
            current = reader;
        }
        if (current) return (*current)(fd);
    }
    return kernelFileIdentity(fd);
}

void setFileIdentityReaderForTesting(FileIdentityReader replacement) {
    std::lock_guard lock(readerMutex);
    reader = replacement ? std::make_shared<const FileIdentityReader>(std::move(replacement)) : nullptr;
    replaced.store(reader != nullptr);
}

}  // namespace vantorel::platform
