#pragma once
// File search, open, reveal and transfer records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"

namespace vantorel::protocol {

// Classification of a found file.
enum class FileKind : std::uint8_t { pdf, image, video, audio, document, archive, folder, other };
std::string_view wireName(FileKind value);
std::optional<FileKind> fileKindFromWire(std::string_view text);

// Request "SEARCH_FILES". The time bounds are ISO-8601 texts; unparsable ones mean no bound.
struct SearchFilesPayload {
    std::string query;
    std::optional<std::vector<std::string>> kinds;
    std::optional<std::int64_t> limit;
    std::optional<std::string> folderHint;
    std::optional<std::string> modifiedAfter;
    std::optional<std::string> modifiedBefore;
    std::optional<std::string> createdAfter;
    std::optional<std::string> createdBefore;
    bool operator==(const SearchFilesPayload&) const = default;
};
VT_RECORD(SearchFilesPayload);

// One search hit.
struct FileEntryResult {
    std::string fileId;
    std::string name;
    std::string ext;
    FileKind kind = FileKind::other;
    std::string folderHint;
    std::string modifiedAt;
    std::int64_t sizeBytes = 0;
    double confidence = 0.0;
    bool canOpen = false;
    std::optional<std::string> defaultAppName;
};
VT_RECORD(FileEntryResult);

// "FILE_SEARCH_RESULTS". `results` is always written, also when empty.
struct FileSearchResultsPayload {
    static constexpr std::string_view kFullDiskAccessRequired = "FULL_DISK_ACCESS_REQUIRED";
    static constexpr std::string_view kScopedFileSearchRequired = "SCOPED_FILE_SEARCH_REQUIRED";

    std::string query;
    std::vector<FileEntryResult> results;
    double durationMs = 0.0;
    std::optional<std::string> error;
};
VT_RECORD(FileSearchResultsPayload);

// Request "OPEN_FILE".
struct OpenFilePayload {
    std::string fileId;
};
VT_RECORD(OpenFilePayload);

// Request "REVEAL_FILE".
struct RevealFilePayload {
    std::string fileId;
};
VT_RECORD(RevealFilePayload);

// Each "ACTION_RESULT" answering "OPEN_FILE". `action` is "launching", "opened",
// "revealedInFinder" or "error".
struct FileOpenActionResult {
    static constexpr std::string_view kFileNotFound = "File not found — may have expired";

    bool success = false;
    std::string command = "OPEN_FILE";
    std::string action;
    std::optional<std::string> targetFileName;
    std::optional<std::string> defaultAppName;
    std::optional<std::string> frontmostAppBundleId;
    std::optional<std::string> error;
    std::optional<double> durationMs;
};
VT_RECORD(FileOpenActionResult);

// Request "READ_FILE_DATA". Its `requestId` names the transfer, apart from the envelope's.
struct ReadFileDataPayload {
    std::string fileId;
    std::string requestId;
};
VT_RECORD(ReadFileDataPayload);

// "FILE_TRANSFER_START".
struct FileTransferStartPayload {
    static constexpr std::int64_t kMaxTotalBytes = 104'857'600;
    static constexpr std::int64_t kChunkBytes = 65'536;

    std::string requestId;
    std::string fileName;
    std::string mimeType = "application/octet-stream";
    std::int64_t totalBytes = 0;
    std::int64_t totalChunks = 0;

    // Data-channel frames that carry a file of this size: rounded up, 0 for an empty file.
    static std::int64_t totalChunksFor(std::int64_t totalBytes);
};
VT_RECORD(FileTransferStartPayload);

// "FILE_TRANSFER_ERROR".
struct FileTransferErrorPayload {
    std::string requestId;
    std::string code;
    std::optional<std::string> error;

    // The failures of a download, in the order they are checked, with their codes and texts.
    static FileTransferErrorPayload transferInProgress(std::string requestId);
    static FileTransferErrorPayload fileNotFound(std::string requestId);
    static FileTransferErrorPayload attributesUnreadable(std::string requestId);
    static FileTransferErrorPayload fileTooLarge(std::string requestId, std::int64_t sizeBytes);
    static FileTransferErrorPayload dataChannelNotReady(std::string requestId);
    static FileTransferErrorPayload openFailed(std::string requestId);
};
VT_RECORD(FileTransferErrorPayload);

// Request "CANCEL_FILE_TRANSFER".
struct CancelFileTransferPayload {
    std::string requestId;
    std::optional<std::string> reason;
};
VT_RECORD(CancelFileTransferPayload);

// Request "READ_FILE_CHUNK": `limit` bytes from `offset` of the file a search gave `fileId`; past
// the file's start the client names the `expectedVersion` it continues.
struct ReadFileChunkPayload {
    std::string fileId;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::optional<std::string> expectedVersion;
    bool operator==(const ReadFileChunkPayload&) const = default;
};
VT_RECORD(ReadFileChunkPayload);

// Request "READ_FILE_METADATA".
struct FileMetadataPayload {
    std::string fileId;
    bool operator==(const FileMetadataPayload&) const = default;
};
VT_RECORD(FileMetadataPayload);

// The kind of a file from its path extension (compared lower-cased; listed extensions win over being a
// directory), "folder" for any other directory, "other" for the rest.
FileKind fileKindFor(std::string_view extension, bool isDirectory);

// A fresh 12-character file identifier: the first 12 characters of a new lower-case UUID.
std::string newFileId();

}  // namespace vantorel::protocol
