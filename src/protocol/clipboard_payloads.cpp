#include "protocol/clipboard_payloads.h"

#include <limits>

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(GetClipboardPayload,
                VT_FIELD(GetClipboardPayload, includeText))

VT_RECORD_TABLE(SetClipboardTextPayload,
                VT_FIELD(SetClipboardTextPayload, text))

VT_RECORD_TABLE(GetClipboardHistoryPayload,
                VT_FIELD(GetClipboardHistoryPayload, limit))

VT_RECORD_TABLE(RestoreClipboardItemPayload,
                VT_FIELD(RestoreClipboardItemPayload, itemId))

VT_RECORD_TABLE(PinClipboardItemPayload,
                VT_FIELD(PinClipboardItemPayload, itemId),
                VT_FIELD(PinClipboardItemPayload, pinned))

VT_RECORD_TABLE(ClipboardCapabilities,
                VT_FIELD(ClipboardCapabilities, editable),
                VT_FIELD(ClipboardCapabilities, transferable),
                VT_FIELD(ClipboardCapabilities, aiTransformable))

VT_RECORD_TABLE(ClipboardFileEntry,
                VT_FIELD(ClipboardFileEntry, name),
                VT_FIELD(ClipboardFileEntry, sizeBytes),
                VT_FIELD(ClipboardFileEntry, extension),
                VT_FIELD(ClipboardFileEntry, mimeType),
                VT_FIELD(ClipboardFileEntry, fileId),
                VT_FIELD(ClipboardFileEntry, thumbnailDataUrl),
                VT_FIELD(ClipboardFileEntry, path),
                VT_FIELD(ClipboardFileEntry, modifiedAt))

VT_RECORD_TABLE(ClipboardSnapshot,
                VT_FIELD(ClipboardSnapshot, contentType),
                VT_FIELD(ClipboardSnapshot, capabilities),
                VT_FIELD(ClipboardSnapshot, textPreview),
                VT_FIELD(ClipboardSnapshot, thumbnailDataUrl),
                VT_FIELD(ClipboardSnapshot, text),
                VT_FIELD(ClipboardSnapshot, htmlText),
                VT_FIELD(ClipboardSnapshot, characterCount),
                VT_FIELD(ClipboardSnapshot, changeCount),
                VT_FIELD(ClipboardSnapshot, isSensitive),
                VT_FIELD(ClipboardSnapshot, sourceApp),
                VT_FIELD(ClipboardSnapshot, sourceAppBundleId),
                VT_FIELD(ClipboardSnapshot, copiedAt),
                VT_FIELD(ClipboardSnapshot, availableFormats),
                VT_FIELD(ClipboardSnapshot, sizeBytes),
                VT_FIELD(ClipboardSnapshot, isTruncated),
                VT_FIELD(ClipboardSnapshot, originalByteCount),
                VT_FIELD(ClipboardSnapshot, fileEntries))

VT_RECORD_TABLE(ClipboardHistoryItem,
                VT_FIELD(ClipboardHistoryItem, id),
                VT_FIELD(ClipboardHistoryItem, contentType),
                VT_FIELD(ClipboardHistoryItem, preview),
                VT_FIELD(ClipboardHistoryItem, text),
                VT_FIELD(ClipboardHistoryItem, htmlText),
                VT_FIELD(ClipboardHistoryItem, createdAt),
                VT_FIELD(ClipboardHistoryItem, sourceApp),
                VT_FIELD(ClipboardHistoryItem, hash),
                VT_FIELD(ClipboardHistoryItem, fileEntries),
                VT_FIELD(ClipboardHistoryItem, thumbnailDataUrl),
                VT_FIELD(ClipboardHistoryItem, pinned),
                VT_FIELD(ClipboardHistoryItem, isSensitive),
                VT_FIELD(ClipboardHistoryItem, originalSaved),
                VT_FIELD(ClipboardHistoryItem, restoreMode),
                VT_FIELD(ClipboardHistoryItem, version))

VT_RECORD_TABLE(ClipboardHistoryResult,
                VT_FIELD(ClipboardHistoryResult, items),
                VT_FIELD(ClipboardHistoryResult, total))

ClipboardCapabilities ClipboardCapabilities::forContentType(std::string_view contentType) {
    const bool textual = contentType == "text" || contentType == "richDocument";
    const bool transferable = contentType == "image" || contentType == "pdf" || contentType == "files";
    return ClipboardCapabilities{textual, transferable, textual};
}

std::string_view ClipboardFileEntry::mimeTypeFor(std::string_view extension) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"zip", "application/zip"},
        {"tar", "application/x-tar"},
        {"gz", "application/gzip"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"csv", "text/csv"},
        {"txt", "text/plain"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"ts", "application/typescript"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

std::optional<std::int64_t> parseClipboardItemId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate toward the negative side, whose range is one larger.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

}  // namespace vantorel::protocol
