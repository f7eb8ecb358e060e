#include "files/grants/native_file_reference.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/record.h"
#include "files/grants/confined_io.h"

namespace vantorel::files {

VT_RECORD_TABLE(FileMetadataResult,
                VT_FIELD(FileMetadataResult, success),
                VT_FIELD(FileMetadataResult, command),
                VT_FIELD(FileMetadataResult, fileMetadataPolicyVersion),
                VT_FIELD(FileMetadataResult, error),
                VT_FIELD(FileMetadataResult, fileName),
                VT_FIELD(FileMetadataResult, kind),
                VT_FIELD(FileMetadataResult, sizeBytes),
                VT_FIELD(FileMetadataResult, version),
                VT_FIELD(FileMetadataResult, canOpen))

namespace {

core::Unexpected<NativeFileAccessError> refused(NativeFileError error) { return {NativeFileAccessError(error)}; }

double seconds(const struct timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1'000'000'000.0;
}

// An ELF binary, whatever its name and mode: never handed to a default application.
bool startsWithElfMagic(int fd) {
    char magic[4] = {};
    ssize_t n;
    do {
        n = ::pread(fd, magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    return n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

}  // namespace

FileMetadataResult FileMetadataResult::failure(std::string_view code) {
    FileMetadataResult result;
    result.error = std::string(code);
    return result;
}

bool NativeFileReference::allowsMetadataPath(const std::filesystem::path& url) {
    return !confined::hasSensitiveName(url.native());
}

std::string NativeFileReference::digest(const struct stat& st) { return confined::versionDigest(st); }

core::Expected<std::unique_ptr<NativeFileReference>, NativeFileAccessError> NativeFileReference::make(
    const std::filesystem::path& url, const CheckedRoots& roots, const std::optional<std::string>& expectedVersion) {
    if (!url.is_absolute()) return refused(NativeFileError::unreadable);
    if (!allowsMetadataPath(url)) return refused(NativeFileError::sensitive);
    const std::string path = confined::standardize(url.native());
    if (!confined::withinPathBound(path)) return refused(NativeFileError::unreadable);

    std::vector<std::string> given;
    given.reserve(roots.paths().size());
    for (const auto& root : roots.paths()) given.push_back(root.native());
    const auto rootPaths = confined::rootPaths(given);
    const auto chosen = confined::chooseRoot(path, rootPaths, true);
    if (!chosen || confined::isSystemPath(path)) return refused(NativeFileError::permission);
    const std::string& rootPath = rootPaths[*chosen];
    const auto relative = confined::relativeComponents(path, rootPath);
    if (!relative) return refused(NativeFileError::permission);

    core::UniqueFd rootFd(::open(rootPath.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat rootStat {};
    if (!rootFd || ::fstat(rootFd.get(), &rootStat) != 0 || confined::descriptorPath(rootFd.get()) != rootPath)
        return refused(NativeFileError::permission);
    if (auto authorized = roots.check(rootFd.get(), rootPath); !authorized) return core::unexpected(authorized.error());

    core::UniqueFd held;
    if (relative->empty()) {
        held = std::move(rootFd);
    } else {
        auto walked = confined::openBeneath(rootFd.get(), *relative);
        if (!walked) return refused(NativeFileError::unreadable);
        held = std::move(*walked);
        rootFd.reset();
    }

    struct stat st {};
    if (::fstat(held.get(), &st) != 0) return refused(NativeFileError::kind);
    // A link at the end of the walk is held as the link itself: it is not followed.
    if (S_ISLNK(st.st_mode)) return refused(NativeFileError::unreadable);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refused(NativeFileError::kind);
    if (st.st_size < 0 || st.st_size >= kMaxSize) return refused(NativeFileError::kind);
    const auto heldPath = confined::descriptorPath(held.get());
    if (!heldPath || *heldPath != path || !confined::isAtOrBelow(*heldPath, rootPath))
        return refused(NativeFileError::kind);
    if (confined::isOnNeverEnteredMount(held.get())) return refused(NativeFileError::permission);

    std::string version = digest(st);
    if (expectedVersion && *expectedVersion != version) return refused(NativeFileError::changed);

    std::unique_ptr<NativeFileReference> reference(new NativeFileReference());
    reference->url_ = url;
    reference->root_ = rootPath;
    reference->rootDevice_ = static_cast<std::int64_t>(rootStat.st_dev);
    reference->rootInode_ = static_cast<std::uint64_t>(rootStat.st_ino);
    reference->device_ = static_cast<std::int64_t>(st.st_dev);
    reference->inode_ = static_cast<std::uint64_t>(st.st_ino);
    reference->version_ = std::move(version);
    reference->name_ = confined::lastComponent(url.native());
    reference->size_ = static_cast<std::int64_t>(st.st_size);
    reference->modifiedAt_ = seconds(st.st_mtim);
    const auto birth = confined::birthTime(held.get());
    reference->createdAt_ =
        static_cast<double>(birth.seconds) + static_cast<double>(birth.nanoseconds) / 1'000'000'000.0;
    reference->isDirectory_ = S_ISDIR(st.st_mode);
    reference->fd_ = std::move(held);
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0 &&
        !confined::isExecutableExtension(confined::lowered(confined::pathExtension(url.native())))) {
        // Executable content is known by its first bytes, not only by its name or mode.
        auto readable = reference->openForReading();
        reference->canOpen_ = readable && !startsWithElfMagic(readable->get());
    }
    return reference;
}

FileMetadataResult NativeFileReference::metadata() const {
    FileMetadataResult result;
    result.success = true;
    result.fileName = name_;
    result.kind = isDirectory_ ? "folder" : "file";
    result.sizeBytes = size_;
    result.version = version_;
    result.canOpen = canOpen_;
    return result;
}

core::Expected<void, NativeFileError> NativeFileReference::verifyHeld() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || digest(st) != version_) return core::unexpected(NativeFileError::changed);
    if (confined::descriptorPath(fd_.get()) != confined::standardize(url_.native()))
        return core::unexpected(NativeFileError::changed);
    return {};
}

core::Expected<core::UniqueFd, NativeFileError> NativeFileReference::openForReading() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return core::unexpected(NativeFileError::unreadable);
    auto fd = confined::reopenForReading(fd_.get(), st);
    if (!fd) return core::unexpected(fd.error() == ESTALE ? NativeFileError::changed : NativeFileError::unreadable);
    return std::move(*fd);
}

core::Expected<NativeFileLaunchReference, NativeFileAccessError> NativeFileReference::launchReference(
    const CheckedRoots& roots, bool openDocument) const {
    if (openDocument && !canOpen_) return refused(NativeFileError::unsupported);
    const auto sameFile = [&](const NativeFileReference& other) {
        return other.device_ == device_ && other.inode_ == inode_;
    };
    auto fresh = make(url_, roots, version_);
    if (!fresh) return core::unexpected(fresh.error());
    if ((*fresh)->root_ != root_ || (*fresh)->rootDevice_ != rootDevice_ || (*fresh)->rootInode_ != rootInode_ ||
        !sameFile(**fresh))
        return refused(NativeFileError::changed);
    // The path the held file has now, as the kernel names it (what a file-reference URL resolves to).
    const auto current = confined::descriptorPath(fd_.get());
    if (!current) return refused(NativeFileError::unsupported);
    auto again = make(*current, roots, version_);
    if (!again) return core::unexpected(again.error());
    if (!sameFile(**again)) return refused(NativeFileError::changed);
    if (auto held = verifyHeld(); !held) return refused(held.error());
    return NativeFileLaunchReference{*current, device_, inode_};
}

}  // namespace vantorel::files
