#include "protocol/file_payloads.h"

#include <initializer_list>

#include "core/text.h"
#include "core/uuid.h"
#include "core/record.h"
#include "protocol/wire_names.h"

namespace vantorel::protocol {
namespace {
constexpr std::string_view kFileKindWire[] = {"pdf", "image", "video", "audio", "document", "archive", "folder", "other"};
}  // namespace

std::string_view wireName(FileKind value) { return wire::name(kFileKindWire, value); }
std::optional<FileKind> fileKindFromWire(std::string_view text) {
    return wire::parse<FileKind>(kFileKindWire, text);
}

VT_RECORD_TABLE(SearchFilesPayload,
                VT_FIELD(SearchFilesPayload, query),
                VT_FIELD(SearchFilesPayload, kinds),
                VT_FIELD(SearchFilesPayload, limit),
                VT_FIELD(SearchFilesPayload, folderHint),
                VT_FIELD(SearchFilesPayload, modifiedAfter),
                VT_FIELD(SearchFilesPayload, modifiedBefore),
                VT_FIELD(SearchFilesPayload, createdAfter),
                VT_FIELD(SearchFilesPayload, createdBefore))

VT_RECORD_TABLE(FileEntryResult,
                VT_FIELD(FileEntryResult, fileId),
                VT_FIELD(FileEntryResult, name),
                VT_FIELD(FileEntryResult, ext),
                VT_FIELD(FileEntryResult, kind).wireNames(kFileKindWire),
                VT_FIELD(FileEntryResult, folderHint),
                VT_FIELD(FileEntryResult, modifiedAt),
                VT_FIELD(FileEntryResult, sizeBytes),
                VT_FIELD(FileEntryResult, confidence),
                VT_FIELD(FileEntryResult, canOpen),
                VT_FIELD(FileEntryResult, defaultAppName))

VT_RECORD_TABLE(FileSearchResultsPayload,
                VT_FIELD(FileSearchResultsPayload, query),
                VT_FIELD(FileSearchResultsPayload, results),
                VT_FIELD(FileSearchResultsPayload, durationMs),
                VT_FIELD(FileSearchResultsPayload, error))

VT_RECORD_TABLE(OpenFilePayload,
                VT_FIELD(OpenFilePayload, fileId))

VT_RECORD_TABLE(RevealFilePayload,
                VT_FIELD(RevealFilePayload, fileId))

VT_RECORD_TABLE(FileOpenActionResult,
                VT_FIELD(FileOpenActionResult, success),
                VT_FIELD(FileOpenActionResult, command),
                VT_FIELD(FileOpenActionResult, action),
                VT_FIELD(FileOpenActionResult, targetFileName),
                VT_FIELD(FileOpenActionResult, defaultAppName),
                VT_FIELD(FileOpenActionResult, frontmostAppBundleId),
                VT_FIELD(FileOpenActionResult, error),
                VT_FIELD(FileOpenActionResult, durationMs))

VT_RECORD_TABLE(ReadFileDataPayload,
                VT_FIELD(ReadFileDataPayload, fileId),
                VT_FIELD(ReadFileDataPayload, requestId))

VT_RECORD_TABLE(FileTransferStartPayload,
                VT_FIELD(FileTransferStartPayload, requestId),
                VT_FIELD(FileTransferStartPayload, fileName),
                VT_FIELD(FileTransferStartPayload, mimeType),
                VT_FIELD(FileTransferStartPayload, totalBytes),
                VT_FIELD(FileTransferStartPayload, totalChunks))

VT_RECORD_TABLE(FileTransferErrorPayload,
                VT_FIELD(FileTransferErrorPayload, requestId),
                VT_FIELD(FileTransferErrorPayload, code),
                VT_FIELD(FileTransferErrorPayload, error))

VT_RECORD_TABLE(ReadFileChunkPayload,
                VT_FIELD(ReadFileChunkPayload, fileId),
                VT_FIELD(ReadFileChunkPayload, offset),
                VT_FIELD(ReadFileChunkPayload, limit),
                VT_FIELD(ReadFileChunkPayload, expectedVersion))

VT_RECORD_TABLE(FileMetadataPayload, VT_FIELD(FileMetadataPayload, fileId))

VT_RECORD_TABLE(CancelFileTransferPayload,
                VT_FIELD(CancelFileTransferPayload, requestId),
                VT_FIELD(CancelFileTransferPayload, reason))

FileKind fileKindFor(std::string_view extension, bool isDirectory) {
    const std::string ext = core::asciiLowered(extension);
    struct Group {
        FileKind kind;
        std::initializer_list<std::string_view> extensions;
    };
    static const Group kGroups[] = {
        {FileKind::pdf, {"pdf"}},
        {FileKind::image, {"jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "tiff", "bmp", "svg"}},
        {FileKind::video, {"mp4", "mov", "avi", "mkv", "m4v", "wmv", "flv"}},
        {FileKind::audio, {"mp3", "m4a", "aac", "wav", "flac", "ogg", "aiff"}},
        {FileKind::document,
         {"doc", "docx", "pages", "odt", "rtf", "txt", "md", "key", "ppt", "pptx", "xls", "xlsx", "numbers"}},
        {FileKind::archive, {"zip", "tar", "gz", "bz2", "7z", "rar", "dmg", "pkg"}},
    };
    for (const auto& group : kGroups) {
        for (std::string_view e : group.extensions) {
            if (e == ext) return group.kind;
        }
    }
    return isDirectory ? FileKind::folder : FileKind::other;
}

std::string newFileId() { return core::uuidLower().substr(0, 12); }

std::int64_t FileTransferStartPayload::totalChunksFor(std::int64_t totalBytes) {
    if (totalBytes <= 0) return 0;
    return totalBytes / kChunkBytes + (totalBytes % kChunkBytes != 0 ? 1 : 0);
}

namespace {
FileTransferErrorPayload transferError(std::string requestId, std::string code, std::string error) {
    return FileTransferErrorPayload{std::move(requestId), std::move(code), std::move(error)};
}
}  // namespace

FileTransferErrorPayload FileTransferErrorPayload::transferInProgress(std::string requestId) {
    return transferError(std::move(requestId), "TRANSFER_IN_PROGRESS", "Another transfer is currently in progress.");
}
FileTransferErrorPayload FileTransferErrorPayload::fileNotFound(std::string requestId) {
    return transferError(std::move(requestId), "FILE_NOT_FOUND", "File not found or permission denied.");
}
FileTransferErrorPayload FileTransferErrorPayload::attributesUnreadable(std::string requestId) {
    return transferError(std::move(requestId), "READ_ERROR", "Could not read file attributes.");
}
FileTransferErrorPayload FileTransferErrorPayload::fileTooLarge(std::string requestId, std::int64_t sizeBytes) {
    return transferError(std::move(requestId), "FILE_TOO_LARGE",
                         std::to_string(sizeBytes) + " bytes exceeds 100MB limit.");
}
FileTransferErrorPayload FileTransferErrorPayload::dataChannelNotReady(std::string requestId) {
    return transferError(std::move(requestId), "DC_NOT_READY", "DataChannel not ready.");
}
FileTransferErrorPayload FileTransferErrorPayload::openFailed(std::string requestId) {
    return transferError(std::move(requestId), "READ_ERROR", "Could not open file for reading.");
}

}  // namespace vantorel::protocol
