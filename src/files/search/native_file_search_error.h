#pragma once
// The failures of a confined file search, sent as their raw values.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "files/grants/native_folder_grant_error.h"

namespace vantorel::files {

enum class NativeFileSearchError : std::uint8_t {
    invalid,  // "INVALID_FILE_SEARCH": a malformed scoped search, or one made on an unscoped service
    limit,    // "FILE_SEARCH_LIMIT": a scoped walk ran out of its time, entry, depth or descriptor budget
};

std::string_view toString(NativeFileSearchError error);
std::optional<NativeFileSearchError> fileSearchErrorFromRaw(std::string_view raw);

// Why a scoped search or its walk ended: its own code, a confined file's, or a grant check's.
using NativeScopedSearchError = std::variant<NativeFileSearchError, NativeFileError, NativeFolderGrantError>;
std::string_view toString(const NativeScopedSearchError& error);
// The same failure as a search error (a file reference's own or its grant check's code).
NativeScopedSearchError toSearchError(const NativeFileAccessError& error);

}  // namespace vantorel::files
