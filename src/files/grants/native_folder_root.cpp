#include "files/grants/native_folder_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/digest.h"

namespace vantorel::files {

namespace {

constexpr auto kUnavailable = core::Unexpected<NativeFolderGrantError>{NativeFolderGrantError::unavailable};
constexpr auto kExpired = core::Unexpected<NativeFolderGrantError>{NativeFolderGrantError::expired};

core::UniqueFd openFolder(const std::string& path) {
    return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

NativeFolderRoot::NativeFolderRoot(core::UniqueFd fd, std::filesystem::path bookmarkURL, FolderIdentity recorded,
                                   std::int64_t device, std::uint64_t inode, confined::BirthTime birth,
                                   std::string path)
    : fd_(std::move(fd)),
      bookmarkURL_(std::move(bookmarkURL)),
      recorded_(recorded),
      device_(device),
      inode_(inode),
      birth_(birth),
      path_(std::move(path)),
      identity_(identityOf(device_, inode_, birth_, path_)) {}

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
    const std::filesystem::path& url = recorded->path;
    if (!url.is_absolute()) return kUnavailable;
    std::string path = confined::resolvingLinks(url.native());
    if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) return kUnavailable;
    if (confined::isSystemPath(path)) return kUnavailable;
    auto fd = openFolder(path);
    if (!fd) return kUnavailable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return kUnavailable;
    if (descriptorPath(fd.get()) != path) return kUnavailable;
    if (confined::isOnNeverEnteredMount(fd.get())) return kUnavailable;
    if (const auto identity = folderIdentity(fd.get()); !identity || *identity != recorded->identity)
        return kUnavailable;
    const auto birth = confined::birthTime(fd.get());
    return std::unique_ptr<NativeFolderRoot>(new NativeFolderRoot(std::move(fd), url, recorded->identity,
                                                                  static_cast<std::int64_t>(st.st_dev),
                                                                  static_cast<std::uint64_t>(st.st_ino), birth,
                                                                  std::move(path)));
}

core::Expected<void, NativeFolderGrantError> NativeFolderRoot::verify() const {
    if (confined::resolvingLinks(bookmarkURL_.native()) != path_) return kUnavailable;
    if (descriptorPath(fd_.get()) != path_) return kUnavailable;
    auto fresh = openFolder(path_);
    if (!fresh) return kUnavailable;
    struct stat st {};
    if (::fstat(fresh.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return kUnavailable;
    if (static_cast<std::int64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_ ||
        confined::birthTime(fresh.get()) != birth_)
        return kUnavailable;
    if (const auto identity = folderIdentity(fresh.get()); !identity || *identity != recorded_) return kUnavailable;
    if (descriptorPath(fresh.get()) != path_) return kUnavailable;
    return {};
}

core::Expected<void, NativeFolderGrantError> NativeFolderRoot::verify(int descriptor, const std::string& path) const {
    if (path != path_) return kExpired;
    if (descriptorPath(descriptor) != path_) return kExpired;
    struct stat st {};
    if (::fstat(descriptor, &st) != 0 || !S_ISDIR(st.st_mode)) return kExpired;
    if (static_cast<std::int64_t>(st.st_dev) != device_ || static_cast<std::uint64_t>(st.st_ino) != inode_ ||
        confined::birthTime(descriptor) != birth_)
        return kExpired;
    return {};
}

}  // namespace vantorel::files
