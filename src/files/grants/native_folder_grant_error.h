#pragma once
// The failure codes of folder grants and of confined file access. Their raw values are what the
// control plane is told.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace vantorel::files {

enum class NativeFolderGrantError : std::uint8_t {
    storage,      // "FOLDER_GRANT_STORAGE_UNAVAILABLE": the journal's folder, lock or file is not as it must be
    busy,         // "FOLDER_GRANT_STORAGE_BUSY": another operation or process holds the journal
    invalid,      // "INVALID_FOLDER_GRANT": a malformed identity, scope or request
    expired,      // "FOLDER_GRANT_EXPIRED": the grant no longer means what the caller was told
    unavailable,  // "FOLDER_UNAVAILABLE": a granted folder cannot be opened as granted
    limit,        // "FOLDER_GRANT_LIMIT": more than 512 grants
};

std::string_view toString(NativeFolderGrantError error);
std::optional<NativeFolderGrantError> folderGrantErrorFromRaw(std::string_view raw);

enum class NativeFileError : std::uint8_t {
    permission,   // "FOLDER_PERMISSION_REQUIRED": under no granted root, or the root is not as granted
    changed,      // "FILE_CHANGED": not the file the version or the held reference describes
    unreadable,   // "FILE_NOT_READABLE": not a path, or a component cannot be walked
    sensitive,    // "SENSITIVE_FILE_REQUIRES_APPROVAL": a secret-bearing name, folder or content
    kind,         // "REGULAR_FILE_OR_FOLDER_REQUIRED"
    unsupported,  // "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION": may not be opened remotely
    automation,   // "FINDER_AUTOMATION_PERMISSION_REQUIRED"
};

std::string_view toString(NativeFileError error);
std::optional<NativeFileError> fileErrorFromRaw(std::string_view raw);

// Why a confined file could not be reached: its own code, or the code of the grant check a
// request scope made on its root.
using NativeFileAccessError = std::variant<NativeFileError, NativeFolderGrantError>;
std::string_view toString(const NativeFileAccessError& error);

}  // namespace vantorel::files
