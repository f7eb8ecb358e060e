#pragma once
// ClipboardService: the agent's one view of the clipboard. It answers snapshots of what is copied
// now (content type, what may be done with it, text, HTML, thumbnails, copied files), watches the
// clipboard and keeps a history of what was copied in the local activity database (with a thumbnail
// folder and, where allowed, the full original payload), and lists, pins and restores history
// items for the owner. Main thread; every callback it hands out holds it weakly.
//
// Credential-looking content (the shared detector, core/sensitive_content.h) is never recorded,
// and a snapshot that has it carries no text, preview or HTML. No log line holds clipboard content.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_file_registry.h"
#include "clipboard/clipboard_thumbnail_cache.h"
#include "core/scheduler.h"
#include "platform/pasteboard.h"
#include "platform/running_applications.h"
#include "protocol/clipboard_payloads.h"

namespace vantorel::storage {
class LocalDatabase;
}

namespace vantorel::clipboard {

struct SensitiveFinding;

class ClipboardService final : public std::enable_shared_from_this<ClipboardService> {
public:
    // Fixed settings.
    static constexpr std::size_t maxTextBytes = 500'000;
    static constexpr std::size_t maxHistoryTextBytes = 100'000;
    static constexpr std::size_t skipThresholdBytes = 5'000'000;
    static constexpr double pdfThumbnailMaxHeight = 240.0;
    static constexpr double imageThumbnailMaxDim = 256.0;
    static constexpr std::int64_t maxHistory = 50;
    static constexpr std::size_t maxCachedThumbnails = 20;
    static constexpr std::size_t previewCharacters = 200;
    static constexpr std::size_t maxFileThumbnailJobs = 10;
    static constexpr std::chrono::milliseconds pollInterval{1000};
    static constexpr std::chrono::milliseconds recordDelay{250};

    // A file's JPEG thumbnail data URL; may run on any thread.
    using FileThumbnailer = std::function<std::optional<std::string>(const std::filesystem::path& file,
                                                                      std::string_view extension,
                                                                      std::chrono::milliseconds limit)>;

    struct Dependencies {
        core::Scheduler& scheduler;
        storage::LocalDatabase& database;
        std::shared_ptr<platform::Pasteboard> pasteboard;
        // The application owning the active window; unset: no source application.
        std::function<std::optional<platform::RunningApplication>()> frontmostApplication = {};
        // $XDG_CACHE_HOME/com.glenmarsh.vantorel/clipboard-thumbs; none: no thumbnail files.
        std::optional<std::filesystem::path> thumbnailFolder = std::nullopt;
        // Unset: the real generators (clipboard_thumbnails.h).
        FileThumbnailer fileThumbnailer = {};
        // How long one file thumbnail may take, and how long a snapshot waits for all of them.
        std::chrono::milliseconds fileThumbnailLimit{2000};
        std::chrono::milliseconds fileThumbnailsWait{5000};
    };

    // The outcome of a history restore: the error text may be present on success (some files gone).
    struct RestoreResult {
        bool success = false;
        std::optional<std::string> error;
        bool operator==(const RestoreResult&) const = default;
    };

    // Installs the clipboard's content checks in the database. Nothing is watched until
    // startWatching().
    static std::shared_ptr<ClipboardService> create(Dependencies dependencies);
    ~ClipboardService();
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    // The file search's registry (ids of copied files); null: entries carry no file id.
    void setFileRegistry(std::shared_ptr<ClipboardFileRegistry> registry) { fileRegistry_ = std::move(registry); }
    const std::shared_ptr<platform::Pasteboard>& pasteboard() const { return deps_.pasteboard; }

    // ---- snapshot ----
    // What is on the clipboard now; never fails (what cannot be read is absent).
    protocol::ClipboardSnapshot getClipboard(bool includeText);

    // ---- watcher ----
    // Polls the change count every second from now on; content present now is not recorded. Once.
    void startWatching();
    bool isWatching() const { return watching_; }

    // ---- history commands ----
    // At most min(limit, 50) items, pinned first, then most recently used first.
    std::vector<protocol::ClipboardHistoryItem> getHistory(std::int64_t limit);
    // Whether the id names a stored item (whose pin is then set).
    bool pinItem(const std::string& id, bool pinned);
    // Puts a history item back on the clipboard in one write (the content is never emptied first).
    RestoreResult restoreItem(const std::string& id);
    // Plain text and its HTML form in one write; whether the clipboard took it.
    bool setClipboardRichText(const std::string& html, const std::string& plainText);
    // Plain text in one write; whether the clipboard took it.
    bool setClipboardText(const std::string& text);
    // Deletes every thumbnail file (the folder stays).
    void clearHistoryCache();
    // Tests: runs after a restore of a kept original prepared its write, before the item is read again.
    void setBeforeRestoreRecheckForTesting(std::function<void()> hook) { beforeRestoreRecheck_ = std::move(hook); }

    // ---- shared tests of the service ----
    // The shared detector on the text; false without text.
    static bool detectSensitive(const std::optional<std::string>& text);
    static bool isMarkdown(std::string_view text);
    static std::string truncateUTF8(std::string_view text, std::size_t maxBytes);
    static std::string_view mimeTypeForExtension(std::string_view extension);
    // The 36 extensions whose files get thumbnails.
    static bool hasThumbnailExtension(std::string_view extension);

private:
    explicit ClipboardService(Dependencies dependencies);

    struct Reading;
    // getClipboard(), and why the content is sensitive when it is.
    protocol::ClipboardSnapshot snapshot(bool includeText, std::optional<SensitiveFinding>& finding);
    std::optional<std::string> extractHTMLText(Reading& reading);
    // What the rich text reads as: its HTML, and the RTF it offers.
    std::optional<SensitiveFinding> richTextFinding(Reading& reading, const std::optional<std::string>& html);
    std::optional<std::string> extractImageThumbnail(Reading& reading);
    std::optional<std::string> extractPDFThumbnail(Reading& reading);
    std::vector<protocol::ClipboardFileEntry> extractFileEntries(const std::vector<std::filesystem::path>& files);
    std::optional<std::string> isoTime(std::int64_t millis) const;

    void checkForChanges();
    void processClipboardChange();

    Dependencies deps_;
    std::shared_ptr<ClipboardFileRegistry> fileRegistry_;
    ClipboardThumbnailCache thumbnails_;
    std::int64_t lastChangeCount_ = 0;
    bool watching_ = false;
    core::TimerHandle pollTimer_;
    core::TimerHandle pendingChangeTimer_;
    std::function<void()> beforeRestoreRecheck_;
};

}  // namespace vantorel::clipboard
