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

namespace {

// Where a path lies: its standard form, the root it is walked from, the components below it.
struct Target {
    std::string path;
    std::size_t root = 0;  // among the root paths
    std::vector<std::string> relative;
};

std::vector<std::string> rootPathsOf(const CheckedRoots& roots) {
    std::vector<std::string> given;
    given.reserve(roots.paths().size());
    for (const auto& root : roots.paths()) given.push_back(root.native());
    return confined::rootPaths(given);
}

// The checks on the path alone, and the longest root that holds it.
core::Expected<Target, NativeFileAccessError> locate(const std::filesystem::path& url,
                                                     const std::vector<std::string>& rootPaths) {
    if (!url.is_absolute()) return refused(NativeFileError::unreadable);
    if (!NativeFileReference::allowsMetadataPath(url)) return refused(NativeFileError::sensitive);
    Target target;
    target.path = confined::standardize(url.native());
    if (!confined::withinPathBound(target.path)) return refused(NativeFileError::unreadable);
    const auto chosen = confined::chooseRoot(target.path, rootPaths, true);
    if (!chosen || confined::isSystemPath(target.path)) return refused(NativeFileError::permission);
    target.root = *chosen;
    auto relative = confined::relativeComponents(target.path, rootPaths[*chosen]);
    if (!relative) return refused(NativeFileError::permission);
    target.relative = std::move(*relative);
    return target;
}

// Opens the root at `rootPath`, through no link, as the folder the roots' check passes.
core::Expected<void, NativeFileAccessError> openRoot(const std::string& rootPath, const CheckedRoots& roots,
                                                     core::UniqueFd& fd, struct stat& st) {
    auto opened = confined::openFolder(rootPath, O_RDONLY);
    fd = opened ? std::move(*opened) : core::UniqueFd();
    if (!fd || ::fstat(fd.get(), &st) != 0 || confined::descriptorPath(fd.get()) != rootPath)
        return refused(NativeFileError::permission);
    return roots.check(fd.get(), rootPath);
}

// What the walk reached and its state. `held` is empty when the target is the root itself.
struct Reached {
    core::UniqueFd held;
    struct stat st {};
};

// Walks from the opened root to the target, never following a link, and checks what it reached.
core::Expected<Reached, NativeFileAccessError> walk(int rootFd, const std::string& rootPath, const Target& target) {
    Reached reached;
    int fd = rootFd;
    if (!target.relative.empty()) {
        auto walked = confined::openBeneath(rootFd, target.relative);
        if (!walked) return refused(NativeFileError::unreadable);
        reached.held = std::move(*walked);
        fd = reached.held.get();
    }

    struct stat& st = reached.st;
    if (::fstat(fd, &st) != 0) return refused(NativeFileError::kind);
    // A link at the end of the walk is held as the link itself: it is not followed.
    if (S_ISLNK(st.st_mode)) return refused(NativeFileError::unreadable);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refused(NativeFileError::kind);
    if (st.st_size < 0 || st.st_size >= NativeFileReference::kMaxSize) return refused(NativeFileError::kind);
    const auto heldPath = confined::descriptorPath(fd);
    if (!heldPath || *heldPath != target.path || !confined::isAtOrBelow(*heldPath, rootPath))
        return refused(NativeFileError::kind);
    if (confined::isOnNeverEnteredMount(fd)) return refused(NativeFileError::permission);
    return reached;
}

}  // namespace

NativeFileReference::HeldRoots::HeldRoots(CheckedRoots roots)
    : roots_(std::move(roots)), paths_(rootPathsOf(roots_)), held_(paths_.size()) {}

core::Expected<struct stat, NativeFileAccessError> NativeFileReference::reach(const std::filesystem::path& url,
                                                                             HeldRoots& roots) {
    const auto target = locate(url, roots.paths_);
    if (!target) return core::unexpected(target.error());
    auto& root = roots.held_[target->root];
    if (!root.opened) {
        root.opened = true;
        struct stat rootStat {};
        if (auto opened = openRoot(roots.paths_[target->root], roots.roots_, root.fd, rootStat); !opened) {
            root.refusal = opened.error();
            root.fd.reset();
        }
    }
    if (root.refusal) return core::unexpected(*root.refusal);
    auto reached = walk(root.fd.get(), roots.paths_[target->root], *target);
    if (!reached) return core::unexpected(reached.error());
    return reached->st;
}

core::Expected<std::unique_ptr<NativeFileReference>, NativeFileAccessError> NativeFileReference::make(
    const std::filesystem::path& url, const CheckedRoots& roots, const std::optional<std::string>& expectedVersion) {
    auto rootPaths = rootPathsOf(roots);
    const auto target = locate(url, rootPaths);
    if (!target) return core::unexpected(target.error());
    std::string& rootPath = rootPaths[target->root];
    core::UniqueFd rootFd;
    struct stat rootStat {};
    if (auto opened = openRoot(rootPath, roots, rootFd, rootStat); !opened) return core::unexpected(opened.error());
    // The folder a ticket for this file is issued beneath.
    auto rootIdentity = folderIdentity(rootFd.get());
    if (!rootIdentity) return refused(NativeFileError::permission);
    auto reached = walk(rootFd.get(), rootPath, *target);
    if (!reached) return core::unexpected(reached.error());
    // The root itself is held as the descriptor it was opened as.
    if (!reached->held) reached->held = std::move(rootFd);
    rootFd.reset();
    const struct stat& st = reached->st;
    std::string version = digest(st);
    if (expectedVersion && *expectedVersion != version) return refused(NativeFileError::changed);

    std::unique_ptr<NativeFileReference> reference(new NativeFileReference());
    reference->url_ = url;
    reference->root_ = std::move(rootPath);
    reference->rootDevice_ = static_cast<std::int64_t>(rootStat.st_dev);
    reference->rootInode_ = static_cast<std::uint64_t>(rootStat.st_ino);
    reference->rootIdentity_ = std::move(*rootIdentity);
    reference->device_ = static_cast<std::int64_t>(st.st_dev);
    reference->inode_ = static_cast<std::uint64_t>(st.st_ino);
    reference->version_ = std::move(version);
    reference->name_ = confined::lastComponent(url.native());
    reference->size_ = static_cast<std::int64_t>(st.st_size);
    reference->modifiedAt_ = confined::secondsOf(st.st_mtim);
    const auto birth = confined::birthTime(reached->held.get());
    reference->createdAt_ =
        static_cast<double>(birth.seconds) + static_cast<double>(birth.nanoseconds) / 1'000'000'000.0;
    reference->isDirectory_ = S_ISDIR(st.st_mode);
    reference->fd_ = std::move(reached->held);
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
