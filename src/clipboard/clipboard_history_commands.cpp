// The owner's commands on the history: list, pin, restore, and clearing the thumbnail folder. A
// restore checks and prepares everything first and then replaces the clipboard's content in one
// write; a restore that cannot write leaves the earlier content in place.
#include <algorithm>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/clipboard_service.h"
#include "clipboard/native_clipboard_history.h"
#include "clipboard/native_clipboard_original.h"
#include "clipboard/native_clipboard_pasteboard.h"
#include "clipboard/clipboard_thumbnails.h"
#include "core/digest.h"
#include "core/log.h"
#include "storage/local_database.h"

namespace vantorel::clipboard {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTag = "ClipboardService";

using Result = ClipboardService::RestoreResult;

Result failed(std::string error) { return {false, std::move(error)}; }

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

std::vector<protocol::ClipboardHistoryItem> ClipboardService::getHistory(std::int64_t limit) {
    std::vector<protocol::ClipboardHistoryItem> items;
    for (const auto& record : deps_.database.getClipboardHistory(std::min(limit, maxHistory))) {
        protocol::ClipboardHistoryItem item;
        item.id = std::to_string(record.id.value_or(0));
        item.contentType = record.content_type;
        item.isSensitive = detectSensitive(record.text);
        // Credential-looking text leaves the agent in no form.
        // A preview of file names recorded before names were escaped may hold bytes outside UTF-8.
        item.preview = item.isSensitive ? record.content_type : entryName(record.preview);
        if (!item.isSensitive) {
            item.text = record.text;
            item.htmlText = record.html_text;
        }
        item.createdAt = isoTime(record.created_at).value_or("");
        item.sourceApp = record.source_app;
        item.hash = record.content_hash;
        if (record.file_entries_json) item.fileEntries = decodeFileEntries(*record.file_entries_json);
        if (const auto bytes = thumbnails_.read(record.content_hash))
            item.thumbnailDataUrl = std::string(thumbnails::kPngDataUrlPrefix) + core::base64Encode(*bytes);
        item.pinned = record.pinned;
        item.originalSaved = record.original_payload_digest.has_value();
        item.restoreMode = nativeRestoreMode(record);
        item.version = record.nativeVersion();
        items.push_back(std::move(item));
    }
    return items;
}

bool ClipboardService::pinItem(const std::string& id, bool pinned) {
    const auto parsed = protocol::parseClipboardItemId(id);
    if (!parsed) return false;
    const bool found = deps_.database.pinClipboardItem(*parsed, pinned);
    core::log(kTag, "Item " + id + " pinned: " + (pinned ? "true" : "false"));
    return found;
}

ClipboardService::RestoreResult ClipboardService::restoreItem(const std::string& id) {
    const auto parsed = protocol::parseClipboardItemId(id);
    const auto record = parsed ? deps_.database.getClipboardItem(*parsed) : std::nullopt;
    if (!record) return failed("Item not found in history");

    if (record->original_payload_digest) {
        if (NativeClipboardHistory::sensitive(*record)) return failed("Use the protected clipboard operation");
        std::optional<storage::NativeClipboardOriginal> original;
        try {
            original = deps_.database.clipboardOriginal(*parsed, *record->original_payload_digest);
        } catch (const std::exception&) {
            return failed("Original clipboard data unavailable");
        }
        if (containsRecognizedCredentials(*original)) return failed("Local intervention required");
        NativeClipboardPasteboard::Writer writer;
        try {
            writer = NativeClipboardPasteboard::prepare(deps_.pasteboard, original->items);
        } catch (const std::exception&) {
            return failed("Original clipboard data unavailable");
        }
        if (beforeRestoreRecheck_) beforeRestoreRecheck_();
        const auto again = deps_.database.getClipboardItem(*parsed);
        if (!again || again->nativeVersion() != record->nativeVersion()) return failed("History item changed");
        try {
            if (!writer({})) return failed("Clipboard write failed");
        } catch (const std::exception&) {
            return failed("Original clipboard data unavailable");
        }
        return {true, std::nullopt};
    }

    if (record->file_entries_json) {
        const auto entries = decodeFileEntries(*record->file_entries_json);
        if (entries && !entries->empty()) {
            std::vector<fs::path> found;
            std::vector<std::string> missing;
            for (const auto& entry : *entries) {
                std::optional<fs::path> url;
                if (entry.fileId && fileRegistry_) url = fileRegistry_->resolveFile(*entry.fileId);
                if (!url && entry.path) url = entryFile(*entry.path);
                std::error_code error;
                if (url && url->is_absolute() && fs::exists(fs::symlink_status(*url, error))) {
                    found.push_back(*url);
                    if (fileRegistry_) fileRegistry_->getOrRegisterFileId(*url);
                } else {
                    missing.push_back(entry.name);
                }
            }
            // Nothing found: nothing is written, and the earlier content stays.
            if (found.empty()) return failed("Files not found: " + joined(missing));
            if (!deps_.pasteboard->write(NativeClipboardPasteboard::filesContent(found)))
                return failed("Clipboard write failed");
            if (missing.empty()) return {true, std::nullopt};
            return {true, "Restored " + std::to_string(found.size()) + " of " + std::to_string(entries->size()) +
                              " files. Not found: " + joined(missing)};
        }
    }

    if (record->content_type == "richDocument" && record->html_text && record->text) {
        if (setClipboardRichText(*record->html_text, *record->text)) return {true, std::nullopt};
        return failed("Failed to write rich text to clipboard");
    }
    if (record->text) {
        if (setClipboardText(*record->text)) return {true, std::nullopt};
        return failed("Failed to write to clipboard");
    }
    return failed("No text content");
}

bool ClipboardService::setClipboardRichText(const std::string& html, const std::string& plainText) {
    // No HTML-to-RTF converter here: the content carries the text and its HTML form.
    return deps_.pasteboard->write(NativeClipboardPasteboard::textContent(plainText, html));
}

bool ClipboardService::setClipboardText(const std::string& text) {
    return deps_.pasteboard->write(NativeClipboardPasteboard::textContent(text));
}

void ClipboardService::clearHistoryCache() {
    thumbnails_.clear();
    core::log(kTag, "Clipboard history thumbnail cache cleared.");
}

}  // namespace vantorel::clipboard
