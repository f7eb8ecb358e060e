#pragma once
// Clipboard records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"

namespace vantorel::protocol {

// Request "GET_CLIPBOARD".
struct GetClipboardPayload {
    bool includeText = false;
};
VT_RECORD(GetClipboardPayload);

// Request "SET_CLIPBOARD_TEXT".
struct SetClipboardTextPayload {
    std::string text;
};
VT_RECORD(SetClipboardTextPayload);

// Request "GET_CLIPBOARD_HISTORY".
struct GetClipboardHistoryPayload {
    std::optional<std::int64_t> limit;
};
VT_RECORD(GetClipboardHistoryPayload);

// Request "RESTORE_CLIPBOARD_ITEM".
struct RestoreClipboardItemPayload {
    std::string itemId;
};
VT_RECORD(RestoreClipboardItemPayload);

// Request "PIN_CLIPBOARD_ITEM".
struct PinClipboardItemPayload {
    std::string itemId;
    bool pinned = false;
};
VT_RECORD(PinClipboardItemPayload);

// What the viewer may offer for the current content; follows from the content type alone.
struct ClipboardCapabilities {
    bool editable = false;
    bool transferable = false;
    bool aiTransformable = false;

    // "text" and "richDocument" are editable and AI-transformable; "image", "pdf" and "files" transferable.
    static ClipboardCapabilities forContentType(std::string_view contentType);
};
VT_RECORD(ClipboardCapabilities);

// One file on the pasteboard (also the element of a history item's stored file list).
struct ClipboardFileEntry {
    std::string name;
    std::int64_t sizeBytes = 0;
    std::string extension;
    std::optional<std::string> mimeType;
    std::optional<std::string> fileId;
    std::optional<std::string> thumbnailDataUrl;
    std::optional<std::string> path;
    std::optional<std::string> modifiedAt;

    // The media type for a lower-case extension; "application/octet-stream" for any other or none.
    static std::string_view mimeTypeFor(std::string_view extension);
};
VT_RECORD(ClipboardFileEntry);

// "CLIPBOARD_SNAPSHOT": one reading of the pasteboard.
struct ClipboardSnapshot {
    std::string contentType;  // "text", "richDocument", "image", "pdf" or "files"
    ClipboardCapabilities capabilities;
    std::optional<std::string> textPreview;
    std::optional<std::string> thumbnailDataUrl;
    std::optional<std::string> text;
    std::optional<std::string> htmlText;
    std::optional<std::int64_t> characterCount;
    std::int64_t changeCount = 0;
    bool isSensitive = false;
    std::optional<std::string> sourceApp;
    std::optional<std::string> sourceAppBundleId;
    std::optional<std::string> copiedAt;
    std::vector<std::string> availableFormats;
    std::int64_t sizeBytes = 0;
    bool isTruncated = false;
    std::optional<std::int64_t> originalByteCount;
    std::optional<std::vector<ClipboardFileEntry>> fileEntries;
};
VT_RECORD(ClipboardSnapshot);

// One item of the clipboard history.
struct ClipboardHistoryItem {
    std::string id;
    std::string contentType;
    std::string preview;
    std::optional<std::string> text;
    std::optional<std::string> htmlText;
    std::string createdAt;
    std::optional<std::string> sourceApp;
    std::string hash;
    std::optional<std::vector<ClipboardFileEntry>> fileEntries;
    std::optional<std::string> thumbnailDataUrl;
    bool pinned = false;
    bool isSensitive = false;
    std::optional<bool> originalSaved;
    std::optional<std::string> restoreMode;
    std::optional<std::string> version;
};
VT_RECORD(ClipboardHistoryItem);

// "CLIPBOARD_HISTORY_RESULT"; `total` counts the items of this reply.
struct ClipboardHistoryResult {
    std::vector<ClipboardHistoryItem> items;
    std::int64_t total = 0;
};
VT_RECORD(ClipboardHistoryResult);

// A history item id as "RESTORE_CLIPBOARD_ITEM" and "PIN_CLIPBOARD_ITEM" read it: an optional "+" or "-",
// at least one digit and nothing else, within the signed 64-bit range. Anything else names no item.
std::optional<std::int64_t> parseClipboardItemId(std::string_view text);

}  // namespace vantorel::protocol
