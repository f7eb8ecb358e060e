#include "files/search/native_file_search_error.h"

namespace vantorel::files {

std::string_view toString(NativeFileSearchError error) {
    switch (error) {
        case NativeFileSearchError::invalid: return "INVALID_FILE_SEARCH";
        case NativeFileSearchError::limit: return "FILE_SEARCH_LIMIT";
    }
    return "INVALID_FILE_SEARCH";
}

std::optional<NativeFileSearchError> fileSearchErrorFromRaw(std::string_view raw) {
    for (const auto error : {NativeFileSearchError::invalid, NativeFileSearchError::limit}) {
        if (toString(error) == raw) return error;
    }
    return std::nullopt;
}

std::string_view toString(const NativeScopedSearchError& error) {
    return std::visit([](auto value) { return toString(value); }, error);
}

NativeScopedSearchError toSearchError(const NativeFileAccessError& error) {
    return std::visit([](auto value) { return NativeScopedSearchError(value); }, error);
}

}  // namespace vantorel::files
