#include "files/grants/native_folder_root.h"

#include <fcntl.h>

#include "core/digest.h"

namespace vantorel::files {

namespace {

constexpr auto kUnavailable = core::Unexpected<NativeFolderGrantError>{NativeFolderGrantError::unavailable};
constexpr auto kExpired = core::Unexpected<NativeFolderGrantError>{NativeFolderGrantError::expired};

core::Expected<core::UniqueFd, int> openFolder(const std::string& path) {
    return confined::openFolder(path, O_RDONLY | O_NONBLOCK);
}

}  // namespace

NativeFolderRoot::NativeFolderRoot(core::UniqueFd fd, std::filesystem::path bookmarkURL, FolderIdentity opened,
                                   std::string path)
    : fd_(std::move(fd)),
      bookmarkURL_(std::move(bookmarkURL)),
      opened_(std::move(opened)),
      path_(std::move(path)),
      identity_(identityOf(static_cast<std::int64_t>(opened_.device), opened_.inode,
                           opened_.birth ? confined::BirthTime{opened_.birth->seconds, opened_.birth->nanoseconds}
                                         : confined::BirthTime{},
                           path_)) {}

std::string NativeFolderRoot::identityOf(std::int64_t device, std::uint64_t inode, const confined::BirthTime& birth,
                                         const std::string& path) {
    std::string text = "vantorel-folder-root:v1\n";
    text += std::to_string(device);
    text += ':';
    text += std::to_string(inode);
    text += ':';
    text += std::to_string(birth.seconds);
    text += ':';
    text += std::to_string(birth.nanoseconds);
    text += '\n';
    text += path;
    return core::sha256Hex(text);
}

std::optional<std::string> NativeFolderRoot::descriptorPath(int fd) {
    auto path = confined::descriptorPath(fd);
    if (!path) return std::nullopt;
    return confined::standardize(*path);
}

core::Expected<std::unique_ptr<NativeFolderRoot>, NativeFolderGrantError> NativeFolderRoot::open(
    const NativeFolderBookmark& bookmark) {
    const auto recorded = recordedFolder(bookmark.data);
    if (!recorded) return kUnavailable;
    // Recorded with its links resolved: opened exactly there, through no link.
    std::string path = recorded->path.native();
    if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) return kUnavailable;
    if (confined::isSystemPath(path)) return kUnavailable;
    auto fd = openFolder(path);
    if (!fd) return kUnavailable;
    if (descriptorPath(fd->get()) != path) return kUnavailable;
    if (confined::isOnNeverEnteredMount(fd->get())) return kUnavailable;
    auto opened = folderIdentity(fd->get());
    if (!opened || !recorded->identity.matches(*opened)) return kUnavailable;
    return std::unique_ptr<NativeFolderRoot>(
        new NativeFolderRoot(std::move(*fd), recorded->path, std::move(*opened), std::move(path)));
}

bool NativeFolderRoot::isOpenedFolder(int descriptor) const {
    const auto identity = folderIdentity(descriptor);
    return identity && opened_.matches(*identity);
}

core::Expected<void, NativeFolderGrantError> NativeFolderRoot::verify() const {
    if (descriptorPath(fd_.get()) != path_) return kUnavailable;
    auto fresh = openFolder(path_);
    if (!fresh || !isOpenedFolder(fresh->get())) return kUnavailable;
    if (descriptorPath(fresh->get()) != path_) return kUnavailable;
    return {};
}

core::Expected<void, NativeFolderGrantError> NativeFolderRoot::verify(int descriptor, const std::string& path) const {
    if (path != path_) return kExpired;
    if (descriptorPath(descriptor) != path_) return kExpired;
    if (!isOpenedFolder(descriptor)) return kExpired;
    return {};
}

}  // namespace vantorel::files
