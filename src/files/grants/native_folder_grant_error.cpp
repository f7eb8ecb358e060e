#include "files/grants/native_folder_grant_error.h"

#include <array>

namespace vantorel::files {

namespace {

constexpr std::array<std::string_view, 6> kGrantRaw{
    "FOLDER_GRANT_STORAGE_UNAVAILABLE", "FOLDER_GRANT_STORAGE_BUSY", "INVALID_FOLDER_GRANT",
    "FOLDER_GRANT_EXPIRED",             "FOLDER_UNAVAILABLE",        "FOLDER_GRANT_LIMIT",
};

constexpr std::array<std::string_view, 7> kFileRaw{
    "FOLDER_PERMISSION_REQUIRED",       "FILE_CHANGED",
    "FILE_NOT_READABLE",                "SENSITIVE_FILE_REQUIRES_APPROVAL",
    "REGULAR_FILE_OR_FOLDER_REQUIRED",  "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION",
    "FINDER_AUTOMATION_PERMISSION_REQUIRED",
};

template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& table, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view toString(NativeFolderGrantError error) { return kGrantRaw.at(static_cast<std::size_t>(error)); }

std::optional<NativeFolderGrantError> folderGrantErrorFromRaw(std::string_view raw) {
    return fromRaw<NativeFolderGrantError>(kGrantRaw, raw);
}

std::string_view toString(NativeFileError error) { return kFileRaw.at(static_cast<std::size_t>(error)); }

std::optional<NativeFileError> fileErrorFromRaw(std::string_view raw) {
    return fromRaw<NativeFileError>(kFileRaw, raw);
}

std::string_view toString(const NativeFileAccessError& error) {
    return std::visit([](auto e) { return toString(e); }, error);
}

}  // namespace vantorel::files
