#include "files/grants/folder_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "core/digest.h"
#include "core/json.h"
#include "core/record.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"

namespace vantorel::files {

namespace {

struct BirthRecord {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};
VT_RECORD(BirthRecord);
VT_RECORD_TABLE(BirthRecord, VT_FIELD(BirthRecord, seconds), VT_FIELD(BirthRecord, nanoseconds))

struct HandleRecord {
    std::int32_t type = 0;
    std::string bytes;  // base64
};
VT_RECORD(HandleRecord);
VT_RECORD_TABLE(HandleRecord, VT_FIELD(HandleRecord, type), VT_FIELD(HandleRecord, bytes))

// Absent in bookmarks written before it was recorded; {} where the file system keeps neither.
struct CreationRecord {
    std::optional<BirthRecord> birth;
    std::optional<HandleRecord> handle;
};
VT_RECORD(CreationRecord);
VT_RECORD_TABLE(CreationRecord, VT_FIELD(CreationRecord, birth), VT_FIELD(CreationRecord, handle))

struct FolderBookmarkRecord {
    std::optional<CreationRecord> creation;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountId = 0;
    std::string path;
};
VT_RECORD(FolderBookmarkRecord);
VT_RECORD_TABLE(FolderBookmarkRecord,
                VT_FIELD(FolderBookmarkRecord, creation),
                VT_FIELD(FolderBookmarkRecord, device),
                VT_FIELD(FolderBookmarkRecord, inode),
                VT_FIELD(FolderBookmarkRecord, mountId),
                VT_FIELD(FolderBookmarkRecord, path))

constexpr core::json::Limits kLimits{8'192, 4};
constexpr std::size_t kMaxHandleBytes = 128;

std::optional<std::string> encoded(const FolderBookmarkRecord& record) {
    return core::encodeRecord(record, {.escapeSlash = false, .canonical = true});
}

FolderBookmarkRecord recordOf(const std::string& path, const FolderIdentity& identity) {
    FolderBookmarkRecord record{CreationRecord{}, identity.device, identity.inode, identity.mountId, path};
    if (identity.birth) record.creation->birth = BirthRecord{identity.birth->seconds, identity.birth->nanoseconds};
    if (identity.handle)
        record.creation->handle = HandleRecord{identity.handle->type, core::base64Encode(identity.handle->bytes)};
    return record;
}

// The folder the record names: none for a handle that is not one.
std::optional<RecordedFolder> folderOf(const FolderBookmarkRecord& record) {
    RecordedFolder folder{record.path, {record.device, record.inode, record.mountId, {}, {}},
                          record.creation.has_value()};
    if (!record.creation) return folder;
    if (const auto& birth = record.creation->birth)
        folder.identity.birth = platform::FileBirth{birth->seconds, birth->nanoseconds};
    if (const auto& handle = record.creation->handle) {
        auto bytes = core::base64Decode(handle->bytes);
        if (!bytes || bytes->empty() || bytes->size() > kMaxHandleBytes || core::base64Encode(*bytes) != handle->bytes)
            return std::nullopt;
        folder.identity.handle = platform::FileHandle{handle->type, std::move(*bytes)};
    }
    return folder;
}

std::optional<RecordedFolder> decoded(std::string_view bytes) {
    auto record = core::decodeRecordText<FolderBookmarkRecord>(bytes, kLimits);
    if (!record || record->path.empty() || record->path.front() != '/') return std::nullopt;
    // Only the exact bytes this module writes are a bookmark.
    if (encoded(*record) != std::string(bytes)) return std::nullopt;
    return folderOf(*record);
}

}  // namespace

bool FolderIdentity::matches(const FolderIdentity& current) const {
    if (device != current.device || inode != current.inode) return false;
    if (handle) return current.handle == handle;
    if (birth) return current.birth == birth;
    return true;
}

core::Expected<FolderIdentity, int> folderIdentity(int fd) {
    const auto facts = platform::fileIdentity(fd);
    if (!facts) return core::unexpected(facts.error());
    if (!S_ISDIR(facts->mode)) return core::unexpected(ENOTDIR);
    return FolderIdentity{facts->device, facts->inode, facts->mountId, facts->birth, facts->handle};
}

core::Expected<FolderIdentity, int> folderIdentity(const std::string& path) {
    auto fd = confined::openFolder(path, O_PATH);
    if (!fd) return core::unexpected(fd.error());
    return folderIdentity(fd->get());
}

bool isRecordedFolderAt(const std::string& path, const FolderIdentity& recorded) {
    const auto identity = folderIdentity(path);
    return identity && recorded.matches(*identity);
}

core::Expected<std::string, int> makeFolderBookmark(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return core::unexpected(EINVAL);
    const std::string path = confined::resolvingLinks(folder.native());
    auto identity = folderIdentity(path);
    if (!identity) return core::unexpected(identity.error());
    auto bytes = encoded(recordOf(path, *identity));
    if (!bytes) return core::unexpected(EILSEQ);
    return std::move(*bytes);
}

core::Expected<ResolvedFolderBookmark, int> resolveFolderBookmark(std::string_view bytes) {
    const auto recorded = decoded(bytes);
    if (!recorded) return core::unexpected(EINVAL);
    auto identity = folderIdentity(recorded->path.native());
    // A link at the path or above it, or a file there, stands in the folder's place as another
    // folder would.
    if (!identity) {
        const int error = identity.error();
        return core::unexpected(error == ELOOP || error == ENOTDIR ? ESTALE : error);
    }
    if (!recorded->identity.matches(*identity)) return core::unexpected(ESTALE);
    ResolvedFolderBookmark resolved{recorded->path, std::nullopt};
    // Known by device and inode alone until now: from here on by what the folder has besides.
    if (!recorded->creationRecorded) {
        identity->mountId = recorded->identity.mountId;
        resolved.recordedAnew = encoded(recordOf(recorded->path.native(), *identity));
    }
    return resolved;
}

std::optional<std::filesystem::path> recordedFolderPath(std::string_view bytes) {
    const auto recorded = decoded(bytes);
    if (!recorded) return std::nullopt;
    return recorded->path;
}

std::optional<RecordedFolder> recordedFolder(std::string_view bytes) { return decoded(bytes); }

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
    if (confined::descriptorPath(fd) != path) return false;
    const auto identity = folderIdentity(fd);
    if (!identity) return false;
    for (const auto& folder : folders_) {
        if (folder.path.native() == path && folder.identity.matches(*identity)) return true;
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
