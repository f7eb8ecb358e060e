#pragma once
// What the clipboard tests build around the service: a fresh folder with the real local database
// and a thumbnail folder, an in-memory clipboard, virtual time, and images and files to copy.

#include <QBuffer>
#include <QImage>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard_service.h"
#include "core/scheduler.h"
#include "platform/fake/fake_pasteboard.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

namespace vantorel::clipboard::testing {

namespace fs = std::filesystem;

// The fixtures of this folder (a one-page PDF, a PNG, a short video).
inline fs::path fixture(const std::string& name) {
    const char* source = std::getenv("VT_SOURCE_DIR");
    return fs::path(source ? source : ".") / "tests/clipboard/fixtures" / name;
}

// PNG bytes of a filled image of that size.
inline std::string pngBytes(int width, int height, QColor colour = QColor(30, 120, 200)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The image a data URL carries (any format Qt reads).
inline QImage imageOf(const std::string& dataUrl) {
    const auto comma = dataUrl.find(',');
    return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(dataUrl.substr(comma + 1))));
}

struct ClipboardRig {
    explicit ClipboardRig(ClipboardService::FileThumbnailer thumbnailer = {},
                          std::chrono::milliseconds thumbnailLimit = std::chrono::milliseconds(2000),
                          std::chrono::milliseconds thumbnailsWait = std::chrono::milliseconds(5000))
        : database(storage::LocalDatabase::open(dir.path() / "data", scheduler.clock())) {
        service = ClipboardService::create({scheduler, *database, pasteboard, [this] { return frontmost; },
                                            thumbnailFolder(), std::move(thumbnailer), thumbnailLimit,
                                            thumbnailsWait});
    }

    fs::path thumbnailFolder() const { return dir.path() / "cache" / "com.glenmarsh.vantorel" / "clipboard-thumbs"; }
    // A file of the test's own folder with that content.
    fs::path file(const std::string& name, const std::string& content = "content") const {
        const auto path = dir.path() / "files" / name;
        vantorel::testing::writeText(path, content);
        return path;
    }
    // One poll of the watcher and the recording after it.
    void settle() { scheduler.advance(std::chrono::milliseconds(1250)); }
    // The history as the database holds it, pinned first.
    std::vector<storage::NativeClipboardHistoryRecord> rows() { return database->getClipboardHistory(1000); }

    vantorel::testing::TempDir dir;
    core::ManualScheduler scheduler;
    std::unique_ptr<storage::LocalDatabase> database;
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::optional<platform::RunningApplication> frontmost;
    std::shared_ptr<ClipboardService> service;
};

}  // namespace vantorel::clipboard::testing
