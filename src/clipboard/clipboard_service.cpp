// The service, its snapshot, and the snapshot's thumbnails and file entries.
#include "clipboard/clipboard_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_text.h"
#include "clipboard/clipboard_thumbnails.h"
#include "clipboard/native_clipboard_original.h"
#include "core/iso8601.h"
#include "core/sensitive_content.h"
#include "core/text.h"
#include "storage/local_database.h"

namespace vantorel::clipboard {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 36> kThumbnailExtensions{
    "jpg", "jpeg", "png",  "gif", "heic", "webp", "tiff", "bmp",  "ico",  "svg",     "pdf", "mp4",
    "mov", "avi",  "mkv",  "webm", "m4v", "doc",  "docx", "pages", "rtf", "ppt",     "pptx", "key",
    "xls", "xlsx", "numbers", "psd", "ai", "sketch", "mp3", "wav", "aac", "flac", "ogg", "m4a"};

// The extension as a copied file's entry gives it: after the last dot of the name, lower-cased.
std::string extensionOf(const fs::path& file) {
    const std::string ext = file.extension().string();
    return ext.size() > 1 ? core::asciiLowered(ext.substr(1)) : std::string();
}

// The file thumbnails of one snapshot: written by the jobs, read by the snapshot, under one lock.
struct ThumbnailTable {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<std::size_t, std::string> results;
    std::size_t running = 0;
};

}  // namespace

// The clipboard as one snapshot reads it: each format read at most once.
struct ClipboardService::Reading {
    platform::Pasteboard& pasteboard;
    std::vector<std::string> types;
    std::map<std::string, std::optional<std::string>, std::less<>> data;
    std::optional<std::vector<fs::path>> files;

    bool has(std::string_view type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
    const std::optional<std::string>& bytes(std::string_view type) {
        auto found = data.find(type);
        if (found == data.end()) found = data.emplace(std::string(type), has(type) ? pasteboard.data(type) : std::nullopt).first;
        return found->second;
    }
    const std::vector<fs::path>& fileURLs() {
        if (!files) files = has(platform::Pasteboard::kUriList) ? pasteboard.fileURLs() : std::vector<fs::path>{};
        return *files;
    }
};

std::shared_ptr<ClipboardService> ClipboardService::create(Dependencies dependencies) {
    return std::shared_ptr<ClipboardService>(new ClipboardService(std::move(dependencies)));
}

ClipboardService::ClipboardService(Dependencies dependencies)
    : deps_(std::move(dependencies)), thumbnails_(deps_.thumbnailFolder) {
    if (!deps_.fileThumbnailer) deps_.fileThumbnailer = &thumbnails::fileThumbnail;
    deps_.database.setClipboardContentChecks(clipboardContentChecks());
}

ClipboardService::~ClipboardService() {
    pollTimer_.cancel();
    pendingChangeTimer_.cancel();
}

bool ClipboardService::detectSensitive(const std::optional<std::string>& text) {
    return text && core::sensitive::isSensitiveText(*text);
}

bool ClipboardService::isMarkdown(std::string_view text) { return clipboard::isMarkdown(text); }

std::string ClipboardService::truncateUTF8(std::string_view text, std::size_t maxBytes) {
    return clipboard::truncateUTF8(text, maxBytes);
}

std::string_view ClipboardService::mimeTypeForExtension(std::string_view extension) {
    return protocol::ClipboardFileEntry::mimeTypeFor(extension);
}

bool ClipboardService::hasThumbnailExtension(std::string_view extension) {
    return std::find(kThumbnailExtensions.begin(), kThumbnailExtensions.end(), extension) != kThumbnailExtensions.end();
}

std::optional<std::string> ClipboardService::isoTime(std::int64_t millis) const {
    return core::formatIso8601Millis(millis);
}

protocol::ClipboardSnapshot ClipboardService::getClipboard(bool includeText) {
    std::optional<SensitiveFinding> finding;
    return snapshot(includeText, finding);
}

protocol::ClipboardSnapshot ClipboardService::snapshot(bool includeText, std::optional<SensitiveFinding>& finding) {
    auto& pasteboard = *deps_.pasteboard;
    Reading reading{pasteboard, pasteboard.types(), {}, std::nullopt};
    protocol::ClipboardSnapshot snapshot;
    snapshot.availableFormats = reading.types;

    const std::optional<std::string> string = std::any_of(reading.types.begin(), reading.types.end(), formats::isPlainText)
                                                  ? pasteboard.text()
                                                  : std::nullopt;
    const bool hasFiles = !reading.fileURLs().empty();
    if (hasFiles) {
        const auto& files = reading.fileURLs();
        snapshot.contentType = files.size() == 1 && extensionOf(files.front()) == "pdf" ? "pdf" : "files";
    } else if (reading.has(formats::kMimePDF)) {
        snapshot.contentType = "pdf";
    } else if (reading.has(formats::kMimeTIFF) || reading.has(formats::kMimePNG)) {
        snapshot.contentType = "image";
    } else if (std::any_of(reading.types.begin(), reading.types.end(), formats::isRichText) ||
               reading.has(formats::kRTFD)) {
        snapshot.contentType = "richDocument";
    } else if (string && clipboard::isMarkdown(*string)) {
        snapshot.contentType = "richDocument";
    } else {
        snapshot.contentType = "text";
    }
    snapshot.capabilities = protocol::ClipboardCapabilities::forContentType(snapshot.contentType);

    const bool textual = snapshot.contentType == "text" || snapshot.contentType == "richDocument";
    finding.reset();
    if (string) {
        if (const auto marker = core::sensitive::sensitiveMarker(*string)) finding = SensitiveFinding{marker};
    }
    // Rich text is judged by what it reads as: RTF escapes and HTML references decoded.
    std::optional<std::string> html;
    if (snapshot.contentType == "richDocument" && !finding) {
        html = extractHTMLText(reading);
        finding = richTextFinding(reading, html);
    }
    snapshot.isSensitive = finding.has_value();
    if (string) {
        const auto fullBytes = static_cast<std::int64_t>(string->size());
        // Credential-looking text leaves the agent in no form.
        if (!snapshot.isSensitive) {
            if (includeText) snapshot.text = clipboard::truncateUTF8(*string, maxTextBytes);
            if (textual) snapshot.textPreview = characterPrefix(*string, previewCharacters);
        }
        snapshot.characterCount = characterCount(*string);
        snapshot.sizeBytes = fullBytes;
        snapshot.isTruncated = string->size() > maxTextBytes;
        if (snapshot.isTruncated) snapshot.originalByteCount = fullBytes;
    }
    if (!snapshot.isSensitive) snapshot.htmlText = std::move(html);
    if (snapshot.contentType == "image") snapshot.thumbnailDataUrl = extractImageThumbnail(reading);
    if (snapshot.contentType == "pdf") snapshot.thumbnailDataUrl = extractPDFThumbnail(reading);
    if (hasFiles) snapshot.fileEntries = extractFileEntries(reading.fileURLs());
    if (!string) {
        for (const auto type : {formats::kMimeTIFF, formats::kMimePNG, formats::kMimePDF}) {
            if (const auto& bytes = reading.bytes(type)) {
                snapshot.sizeBytes = static_cast<std::int64_t>(bytes->size());
                break;
            }
        }
    }
    if (deps_.frontmostApplication) {
        if (const auto app = deps_.frontmostApplication()) {
            snapshot.sourceApp = app->localizedName;
            snapshot.sourceAppBundleId = app->bundleIdentifier;
        }
    }
    // Read last, so a change during the reads shows as a newer count.
    snapshot.changeCount = pasteboard.changeCount();
    snapshot.copiedAt = isoTime(deps_.scheduler.clock().wallMillis());
    return snapshot;
}

std::optional<std::string> ClipboardService::extractHTMLText(Reading& reading) {
    if (const auto& html = reading.bytes(formats::kMimeHTML); html && !html->empty() && core::json::isUtf8(*html)) {
        return *html;
    }
    // The flat RTFD form has no converter here.
    if (reading.has(formats::kRTFD)) return std::nullopt;
    for (const auto type : formats::kMimeRTFs) {
        if (const auto& rtf = reading.bytes(type)) return thumbnails::rtfToHtml(*rtf);
    }
    return std::nullopt;
}

std::optional<SensitiveFinding> ClipboardService::richTextFinding(Reading& reading, const std::optional<std::string>& html) {
    if (html) {
        if (const auto marker = core::sensitive::sensitiveMarker(readableHtmlText(*html))) return SensitiveFinding{marker};
    }
    for (const auto type : formats::kMimeRTFs) {
        const auto& rtf = reading.bytes(type);
        if (!rtf) continue;
        if (const auto marker = core::sensitive::sensitiveMarker(readableRtfText(*rtf))) return SensitiveFinding{marker};
    }
    return std::nullopt;
}

std::optional<std::string> ClipboardService::extractImageThumbnail(Reading& reading) {
    for (const auto type : {formats::kMimeTIFF, formats::kMimePNG}) {
        if (const auto& bytes = reading.bytes(type)) return thumbnails::imageThumbnail(*bytes, imageThumbnailMaxDim);
    }
    return std::nullopt;
}

std::optional<std::string> ClipboardService::extractPDFThumbnail(Reading& reading) {
    if (const auto& pdf = reading.bytes(formats::kMimePDF)) return thumbnails::pdfThumbnail(*pdf, pdfThumbnailMaxHeight);
    const auto& files = reading.fileURLs();
    if (files.empty() || extensionOf(files.front()) != "pdf") return std::nullopt;
    const auto bytes = thumbnails::readRegularFile(files.front());
    return bytes ? thumbnails::pdfThumbnail(*bytes, pdfThumbnailMaxHeight) : std::nullopt;
}

std::vector<protocol::ClipboardFileEntry> ClipboardService::extractFileEntries(const std::vector<fs::path>& files) {
    std::vector<protocol::ClipboardFileEntry> entries;
    entries.reserve(files.size());
    for (const auto& file : files) {
        protocol::ClipboardFileEntry entry;
        // A name that is not UTF-8 is shown escaped; its bytes stay in the path and the file id.
        entry.name = entryName(file.filename().native());
        entry.extension = entryName(extensionOf(file));
        entry.mimeType = std::string(mimeTypeForExtension(entry.extension));
        if (fileRegistry_) entry.fileId = fileRegistry_->getOrRegisterFileId(file);
        entry.path = entryPath(file);
        // The entry itself, not what a link points to.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) {
            entry.sizeBytes = static_cast<std::int64_t>(st.st_size);
            entry.modifiedAt = isoTime(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);
        }
        entries.push_back(std::move(entry));
    }

    // Up to ten thumbnails, made side by side; the snapshot waits for them a bounded time, and a job
    // that answers later than its own limit is not used.
    const auto table = std::make_shared<ThumbnailTable>();
    std::size_t started = 0;
    for (std::size_t i = 0; i < entries.size() && started < maxFileThumbnailJobs; ++i) {
        if (!hasThumbnailExtension(entries[i].extension)) continue;
        ++started;
        {
            std::lock_guard lock(table->mutex);
            ++table->running;
        }
        std::thread([table, i, file = files[i], extension = entries[i].extension, make = deps_.fileThumbnailer,
                     limit = deps_.fileThumbnailLimit] {
            const auto begun = std::chrono::steady_clock::now();
            auto url = make(file, extension, limit);
            const bool inTime = std::chrono::steady_clock::now() - begun <= limit;
            std::lock_guard lock(table->mutex);
            if (url && inTime) table->results.emplace(i, std::move(*url));
            --table->running;
            table->finished.notify_all();
        }).detach();
    }
    if (started > 0) {
        std::unique_lock lock(table->mutex);
        table->finished.wait_until(lock, std::chrono::steady_clock::now() + deps_.fileThumbnailsWait,
                                   [&] { return table->running == 0; });
        for (auto& [index, url] : table->results) entries[index].thumbnailDataUrl = url;
        // Jobs still running write into a table nobody reads any more.
        table->results.clear();
    }
    return entries;
}

}  // namespace vantorel::clipboard
