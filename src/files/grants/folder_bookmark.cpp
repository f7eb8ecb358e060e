#include "files/grants/folder_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>

#include "core/json.h"
#include "core/record.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"

namespace vantorel::files {

namespace {

struct FolderBookmarkRecord {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountId = 0;
    std::string path;
};
VT_RECORD(FolderBookmarkRecord);
VT_RECORD_TABLE(FolderBookmarkRecord,
                VT_FIELD(FolderBookmarkRecord, device),
                VT_FIELD(FolderBookmarkRecord, inode),
                VT_FIELD(FolderBookmarkRecord, mountId),
                VT_FIELD(FolderBookmarkRecord, path))

constexpr core::json::Limits kLimits{8'192, 4};

std::optional<FolderBookmarkRecord> decoded(std::string_view bytes) {
    auto record = core::decodeRecordText<FolderBookmarkRecord>(bytes, kLimits);
    if (!record || record->path.empty() || record->path.front() != '/') return std::nullopt;
    // Only the exact bytes this module writes are a bookmark.
    if (core::encodeRecord(*record, {.escapeSlash = false, .canonical = true}) != std::string(bytes))
        return std::nullopt;
    return std::move(*record);
}

}  // namespace

core::Expected<FolderIdentity, int> folderIdentity(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_TYPE | STATX_MNT_ID, &stx) != 0)
        return core::unexpected(errno);
    if (!S_ISDIR(stx.stx_mode)) return core::unexpected(ENOTDIR);
    FolderIdentity identity;
    identity.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    identity.inode = stx.stx_ino;
    identity.mountId = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
    return identity;
}

core::Expected<FolderIdentity, int> folderIdentity(const std::string& path) {
    core::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return core::unexpected(errno);
    return folderIdentity(fd.get());
}

core::Expected<std::string, int> makeFolderBookmark(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return core::unexpected(EINVAL);
    const std::string path = confined::resolvingLinks(folder.native());
    auto identity = folderIdentity(path);
    if (!identity) return core::unexpected(identity.error());
    auto bytes = core::encodeRecord(FolderBookmarkRecord{identity->device, identity->inode, identity->mountId, path},
                                    {.escapeSlash = false, .canonical = true});
    if (!bytes) return core::unexpected(EILSEQ);
    return std::move(*bytes);
}

core::Expected<ResolvedFolderBookmark, int> resolveFolderBookmark(std::string_view bytes) {
    const auto record = decoded(bytes);
    if (!record) return core::unexpected(EINVAL);
    auto identity = folderIdentity(record->path);
    if (!identity) return core::unexpected(identity.error());
    if (*identity != FolderIdentity{record->device, record->inode, record->mountId}) return core::unexpected(ESTALE);
    return ResolvedFolderBookmark{record->path};
}

std::optional<std::filesystem::path> recordedFolderPath(std::string_view bytes) {
    const auto record = decoded(bytes);
    if (!record) return std::nullopt;
    return std::filesystem::path(record->path);
}

std::optional<RecordedFolder> recordedFolder(std::string_view bytes) {
    const auto record = decoded(bytes);
    if (!record) return std::nullopt;
    return RecordedFolder{record->path, {record->device, record->inode, record->mountId}};
}

GrantedRoots GrantedRoots::ofBookmarks(const std::vector<std::string>& bookmarks) {
    GrantedRoots roots;
    for (const auto& data : bookmarks) {
        if (auto recorded = recordedFolder(data)) roots.folders_.push_back(std::move(*recorded));
    }
    return roots;
}

std::vector<std::filesystem::path> GrantedRoots::paths() const {
    std::vector<std::filesystem::path> out;
    out.reserve(folders_.size());
    for (const auto& folder : folders_) out.push_back(folder.path);
    return out;
}

bool GrantedRoots::holds(int fd, std::string_view path) const {
    const auto identity = folderIdentity(fd);
    if (!identity) return false;
    for (const auto& folder : folders_) {
        if (folder.path.native() == path && folder.identity == *identity) return true;
    }
    return false;
}

CheckedRoots::CheckedRoots(GrantedRoots granted) : paths_(granted.paths()) {
    check_ = [granted = std::move(granted)](int fd,
                                            const std::string& path) -> core::Expected<void, NativeFileAccessError> {
        // Outside a file scope a folder that is not the one granted is a missing grant.
        if (!granted.holds(fd, path)) return core::unexpected(NativeFileAccessError(NativeFileError::permission));
        return {};
    };
}

core::Expected<void, NativeFileAccessError> CheckedRoots::check(int fd, const std::string& path) const {
    if (!check_) return core::unexpected(NativeFileAccessError(NativeFileError::permission));
    return check_(fd, path);
}

}  // namespace vantorel::files
