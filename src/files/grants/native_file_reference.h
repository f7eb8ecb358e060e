#pragma once
// NativeFileReference: how the agent holds one file or folder inside a granted folder on behalf of
// the control plane, the viewer or a chat. The path is resolved below the longest root that
// contains it, from the root's descriptor, never following a link; names and folders that usually
// hold secrets are refused; the final descriptor (path-only: nothing is opened for reading until a
// caller reads) stays open and the file's state is fingerprinted as its version.
//
// Every root opened is checked (CheckedRoots) before anything beneath it is reached: the granted
// folders' recorded identities, or a request scope's open roots; callers within a scope call
// verifyHeld() inside its withCurrent before they use the held descriptor or the metadata.
// Nothing at or under /proc, /sys, /dev or /run is ever reached. A reference holds no lock and is
// used by one task at a time; it may be made on any thread.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/record_decl.h"
#include "core/unique_fd.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/native_folder_grant_error.h"

namespace vantorel::files {

// The reply to "READ_FILE_METADATA" and the metadata part of scoped-file answers.
struct FileMetadataResult {
    static constexpr std::string_view kCommand = "READ_FILE_METADATA";

    bool success = false;
    std::string command = std::string(kCommand);
    std::int64_t fileMetadataPolicyVersion = 1;
    std::optional<std::string> error;
    std::optional<std::string> fileName;
    std::optional<std::string> kind;  // "folder" or "file"
    std::optional<std::int64_t> sizeBytes;
    std::optional<std::string> version;
    std::optional<bool> canOpen;

    // The failure form with a code (a NativeFileError raw value or one of the caller's).
    static FileMetadataResult failure(std::string_view code);
    bool operator==(const FileMetadataResult&) const = default;
};
VT_RECORD(FileMetadataResult);

// What a launcher is handed for a reference it may open or reveal: the file's path as re-checked
// just now, with the device and inode it must still have.
struct NativeFileLaunchReference {
    std::string path;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const NativeFileLaunchReference&) const = default;
};

class NativeFileReference {
public:
    static constexpr std::int64_t kMaxSize = std::int64_t{1} << 53;

    // Resolves `url` beneath the longest of `roots` that holds it. Errors: NativeFileError, or the
    // root check's own.
    static core::Expected<std::unique_ptr<NativeFileReference>, NativeFileAccessError> make(
        const std::filesystem::path& url, const CheckedRoots& roots,
        const std::optional<std::string>& expectedVersion = std::nullopt);

    // Roots opened and checked once for a run of reach() calls made together, such as the hits of
    // one search: each call then walks from its root's descriptor (the folder the check passed)
    // instead of opening and checking the root again. Kept only as long as that run.
    class HeldRoots {
    public:
        explicit HeldRoots(CheckedRoots roots);

    private:
        friend class NativeFileReference;
        struct Root {
            bool opened = false;
            std::optional<NativeFileAccessError> refusal;
            core::UniqueFd fd;
        };
        CheckedRoots roots_;
        std::vector<std::string> paths_;  // the roots in the form make() compares
        std::vector<Root> held_;
    };

    // Whether make() would reach `url` (the same walk, the same checks, the same errors), and the
    // state it would hold; nothing else of the file is read (its birth time, its first bytes), and
    // nothing of it stays open.
    static core::Expected<struct stat, NativeFileAccessError> reach(const std::filesystem::path& url, HeldRoots& roots);

    // False for a secret-bearing path: a denied name (".env", "id_rsa", …), a ".env." prefix, a denied
    // extension ("pem", "key", …) or a denied folder (".ssh", "keyrings", …) anywhere in it.
    static bool allowsMetadataPath(const std::filesystem::path& url);
    // The version of a file's state (see confined::versionDigest).
    static std::string digest(const struct stat& st);

    NativeFileReference(const NativeFileReference&) = delete;
    NativeFileReference& operator=(const NativeFileReference&) = delete;

    FileMetadataResult metadata() const;
    // `changed` unless the held descriptor still has the version and the path it was resolved at.
    core::Expected<void, NativeFileError> verifyHeld() const;
    // The file, re-resolved and re-checked, for the default application (`openDocument`; refused
    // with `unsupported` unless canOpen) or for revealing in the file manager.
    core::Expected<NativeFileLaunchReference, NativeFileAccessError> launchReference(const CheckedRoots& roots,
                                                                                      bool openDocument) const;
    // A descriptor of the held file open for reading (a folder: for listing), checked to be the same
    // file; `unreadable` when it cannot be opened, `changed` for another file.
    core::Expected<core::UniqueFd, NativeFileError> openForReading() const;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& url() const { return url_; }
    const std::string& root() const { return root_; }
    std::int64_t rootDevice() const { return rootDevice_; }
    std::uint64_t rootInode() const { return rootInode_; }
    // The root's folder as it was when the reference was made.
    const FolderIdentity& rootIdentity() const { return rootIdentity_; }
    std::int64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    const std::string& version() const { return version_; }
    const std::string& name() const { return name_; }
    std::int64_t size() const { return size_; }
    // Seconds since 1970.
    double modifiedAt() const { return modifiedAt_; }
    double createdAt() const { return createdAt_; }
    bool isDirectory() const { return isDirectory_; }
    bool canOpen() const { return canOpen_; }

private:
    NativeFileReference() = default;

    core::UniqueFd fd_;
    std::filesystem::path url_;
    std::string root_;
    std::int64_t rootDevice_ = 0;
    std::uint64_t rootInode_ = 0;
    FolderIdentity rootIdentity_;
    std::int64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::string version_;
    std::string name_;
    std::int64_t size_ = 0;
    double modifiedAt_ = 0;
    double createdAt_ = 0;
    bool isDirectory_ = false;
    bool canOpen_ = false;
};

}  // namespace vantorel::files
