#pragma once
// The records of scoped-files answers and the error vocabulary of the service. Absent optional
// fields are left out of the JSON (never null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"

namespace vantorel::files {

struct NativeScopedFileMatch;
struct NativeContextHint;

enum class NativeScopedFilesOperation : std::uint8_t {
    capabilities,
    search,
    projects,
    desktopTargets,
    contextHints,
    metadata,
    chunk,
};
std::string_view toString(NativeScopedFilesOperation operation);
std::optional<NativeScopedFilesOperation> scopedFilesOperationFromRaw(std::string_view raw);

enum class NativeScopedFilesError : std::uint8_t {
    invalid,      // "INVALID_SCOPED_FILE_REQUEST"
    reference,    // "FILE_REFERENCE_EXPIRED"
    busy,         // "TRANSFER_BUSY"
    unavailable,  // "FILE_ACCESS_UNAVAILABLE"
};
std::string_view toString(NativeScopedFilesError error);

// One file offered under a ticket.
struct NativeScopedFileEntry {
    std::string fileId;
    std::string name;
    std::string ext;
    std::string kind;
    std::string folderHint;
    std::string modifiedAt;
    std::int64_t sizeBytes = 0;
    double confidence = 0.0;
    bool canOpen = false;
    std::string version;

    // The wire entry of a match under a ticket; `folderHint` (an empty one included) replaces the
    // name of the folder that holds the file.
    static NativeScopedFileEntry make(const std::string& fileId, const NativeScopedFileMatch& match,
                                      const std::optional<std::string>& folderHint = std::nullopt);
    bool operator==(const NativeScopedFileEntry&) const = default;
};
VT_RECORD(NativeScopedFileEntry);

struct NativeScopedFileCapabilities {
    std::vector<std::string> operations{"search", "metadata", "chunk", "projects", "desktopTargets", "contextHints"};
    std::int64_t maxChunkBytes = 65'536;
    std::int64_t maxFileBytes = 104'857'600;
    std::int64_t maxResults = 25;
    std::int64_t concurrentReads = 2;
    std::int64_t concurrentSearches = 1;
    bool operator==(const NativeScopedFileCapabilities&) const = default;
};
VT_RECORD(NativeScopedFileCapabilities);

// The "desktop" object of a "desktopTargets" request.
struct NativeDesktopTargetsQuery {
    std::string query;
    std::vector<std::string> scopes;
    std::string intent;
    bool operator==(const NativeDesktopTargetsQuery&) const = default;
};
VT_RECORD(NativeDesktopTargetsQuery);

struct NativeDesktopTarget {
    std::string targetType;
    std::string name;
    double confidence = 0.0;
    std::string scope;
    std::string suggestedAction;
    std::optional<std::string> windowId;
    std::optional<std::string> bundleId;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    bool operator==(const NativeDesktopTarget&) const = default;
};
VT_RECORD(NativeDesktopTarget);

struct NativeDesktopTargetsResult {
    std::string status;  // "resolved", "ambiguous", "not_found"
    std::vector<NativeDesktopTarget> candidates;
    double durationMs = 0.0;
    std::vector<std::string> scopesSearched;
    bool operator==(const NativeDesktopTargetsResult&) const = default;
};
VT_RECORD(NativeDesktopTargetsResult);

}  // namespace vantorel::files
