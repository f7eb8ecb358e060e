// The watcher: a change-count poll every second on one repeating main-thread timer, and the recording of
// each change into the history 0.25 s after it was noticed.
#include <algorithm>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/clipboard_service.h"
#include "clipboard/clipboard_text.h"
#include "clipboard/native_clipboard_original.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/log.h"
#include "storage/local_database.h"

namespace vantorel::clipboard {

namespace {

constexpr const char* kTag = "ClipboardService";

// A text of the first item's data for a type, when the item has it as UTF-8.
std::optional<std::string> utf8Of(const storage::NativeClipboardOriginal& original, std::string_view type) {
    if (original.items.empty()) return std::nullopt;
    const auto found = original.items.front().find(std::string(type));
    if (found == original.items.front().end() || !core::json::isUtf8(found->second)) return std::nullopt;
    return found->second;
}

// One line for content kept out of the history as sensitive: its type and the marker's number,
// never the content.
void logNotKept(const std::string& contentType, const SensitiveFinding& finding) {
    core::log(kTag, "Sensitive content not kept — type: " + contentType +
                        (finding.marker ? ", marker: " + std::to_string(*finding.marker) : ", rich text unreadable"));
}

}  // namespace

void ClipboardService::startWatching() {
    if (watching_) return;
    watching_ = true;
    lastChangeCount_ = deps_.pasteboard->changeCount();
    core::log(kTag, "Watcher started — changeCount: " + std::to_string(lastChangeCount_));
    // One repeating timer for the whole watch: an idle poll costs the change-count read only.
    pollTimer_ = deps_.scheduler.callEvery(pollInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkForChanges();
    });
}

void ClipboardService::checkForChanges() {
    const auto count = deps_.pasteboard->changeCount();
    if (count == lastChangeCount_) return;
    lastChangeCount_ = count;
    // A newer change replaces a recording that has not run yet.
    pendingChangeTimer_.cancel();
    pendingChangeTimer_ = deps_.scheduler.callAfter(recordDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->processClipboardChange();
    });
}

void ClipboardService::processClipboardChange() {
    auto& pasteboard = *deps_.pasteboard;
    const auto count = pasteboard.changeCount();
    std::optional<SensitiveFinding> finding;
    const auto snapshot = this->snapshot(true, finding);
    const bool hasText = snapshot.text && !snapshot.text->empty();
    const bool hasFiles = snapshot.fileEntries && !snapshot.fileEntries->empty();
    const bool imageOrPDF = snapshot.contentType == "image" || snapshot.contentType == "pdf";
    if (snapshot.changeCount != count || pasteboard.changeCount() != count) return;
    if (finding) {
        logNotKept(snapshot.contentType, *finding);
        return;
    }

    // Copied files are never kept as an original payload; a capture that fails leaves none.
    std::optional<storage::NativeClipboardOriginal> original;
    if (!hasFiles) {
        try {
            original = NativeClipboardOriginalCapture::capture(count, NativeClipboardOriginalCapture::pasteboardReader(pasteboard));
        } catch (const storage::NativeClipboardOriginalFailure&) {
        }
    }
    if (pasteboard.changeCount() != count) return;
    // Credentials spelt with RTF escapes or HTML references: the converted text decides, as above;
    // and what the store refuses is said here, where the content's type is known.
    if (original) {
        finding = clipboard::richTextFinding(*original);
        if (!finding) finding = clipboard::credentialFinding(*original);
        if (finding) {
            logNotKept(snapshot.contentType, *finding);
            return;
        }
    }

    if (hasText) {
        const auto size = snapshot.originalByteCount.value_or(static_cast<std::int64_t>(snapshot.text->size()));
        if (size > static_cast<std::int64_t>(skipThresholdBytes)) {
            core::log(kTag, "Skipping oversized clipboard (" + std::to_string(size) + " bytes > " +
                                std::to_string(skipThresholdBytes) + " threshold)");
            return;
        }
    } else if (!imageOrPDF && !hasFiles && !original) {
        return;
    }

    std::optional<std::string> encodedOriginal;
    if (original) {
        try {
            encodedOriginal = original->encoded();
        } catch (const storage::NativeClipboardOriginalFailure&) {
        }
    }
    std::string contentHash;
    if (encodedOriginal) {
        contentHash = storage::NativeClipboardOriginal::digest(*encodedOriginal);
    } else if (!hasFiles && hasText) {
        contentHash = core::sha256Hex(*snapshot.text);
    } else if (!hasFiles) {
        contentHash = core::sha256Hex(snapshot.contentType + "|" + std::to_string(snapshot.sizeBytes) + "|" +
                                      std::to_string(snapshot.changeCount));
    } else {
        std::vector<std::string> lines;
        for (const auto& entry : *snapshot.fileEntries) {
            lines.push_back(entry.path.value_or(entry.name) + "|" + std::to_string(entry.sizeBytes) + "|" +
                            entry.modifiedAt.value_or(""));
        }
        std::sort(lines.begin(), lines.end());
        std::string joined;
        for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
        contentHash = core::sha256Hex(joined);
    }

    const std::optional<std::string> sourceText = original ? utf8Of(*original, NativeClipboardOriginal::formats[0]) : snapshot.text;
    const std::optional<std::string> sourceHTML = original ? utf8Of(*original, NativeClipboardOriginal::formats[1]) : snapshot.htmlText;
    const std::optional<std::string> historyText =
        sourceText ? std::optional<std::string>(clipboard::truncateUTF8(*sourceText, maxHistoryTextBytes)) : std::nullopt;

    std::string preview;
    if (sourceText && !sourceText->empty()) {
        preview = characterPrefix(*sourceText, previewCharacters);
    } else if (hasFiles) {
        for (const auto& entry : *snapshot.fileEntries) preview += (preview.empty() ? "" : ", ") + entry.name;
    } else {
        preview = snapshot.contentType;
    }
    preview = characterPrefix(preview, previewCharacters);

    const auto now = deps_.scheduler.clock().wallMillis();
    storage::NativeClipboardHistoryRecord record;
    record.content_hash = contentHash;
    record.content_type = snapshot.contentType;
    record.preview = std::move(preview);
    record.text = historyText;
    record.html_text = sourceHTML;
    record.source_app = snapshot.sourceApp;
    record.source_bundle_id = snapshot.sourceAppBundleId;
    if (snapshot.fileEntries) record.file_entries_json = encodeFileEntries(*snapshot.fileEntries);
    record.created_at = now;
    record.last_used_at = now;
    if (!deps_.database.saveClipboardItem(record, original)) return;

    if (snapshot.thumbnailDataUrl) {
        const auto& url = *snapshot.thumbnailDataUrl;
        const auto comma = url.find(',');
        if (comma != std::string::npos) {
            if (const auto bytes = core::base64Decode(std::string_view(url).substr(comma + 1))) {
                thumbnails_.write(contentHash, *bytes);
                thumbnails_.evict(maxCachedThumbnails);
            }
        }
    }
    deps_.database.trimClipboardHistory(maxHistory);
    const bool truncated = historyText && snapshot.text && historyText->size() < snapshot.text->size();
    core::log(kTag, "New history item → SQLite — type: " + snapshot.contentType + ", files: " +
                        std::to_string(snapshot.fileEntries ? snapshot.fileEntries->size() : 0) +
                        (truncated ? " (truncated)" : ""));
}

}  // namespace vantorel::clipboard
