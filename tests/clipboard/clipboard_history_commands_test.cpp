// The owner's history commands on the real database and an in-memory clipboard: listing, pinning,
// restoring text, rich text, files and kept originals, and clearing the thumbnail folder.
#include <gtest/gtest.h>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard_rig.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record.h"

namespace vantorel::clipboard::testing {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardContent;


std::string idOf(ClipboardRig& rig, const std::string& text) {
    for (const auto& row : rig.rows()) {
        if (row.text == text) return std::to_string(*row.id);
    }
    return "";
}

TEST(ClipboardHistory, ListsAtMostFiftyPinnedFirstWithThumbnails) {
    ClipboardRig rig;
    rig.service->startWatching();
    for (int i = 0; i < 55; ++i) {
        rig.scheduler.manualClock().advance(1000);
        rig.pasteboard->setText("entry " + std::to_string(i));
        rig.settle();
    }
    EXPECT_EQ(rig.service->getHistory(100).size(), 50u);
    EXPECT_EQ(rig.service->getHistory(20).size(), 20u);
    EXPECT_TRUE(rig.service->getHistory(0).empty());

    ASSERT_TRUE(rig.service->pinItem(idOf(rig, "entry 10"), true));
    rig.pasteboard->set(PasteboardContent{{{"image/png", pngBytes(64, 32)}}});
    rig.settle();
    const auto items = rig.service->getHistory(20);
    ASSERT_EQ(items.size(), 20u);
    EXPECT_EQ(items[0].text, "entry 10");
    EXPECT_TRUE(items[0].pinned);
    EXPECT_EQ(items[1].contentType, "image");
    ASSERT_TRUE(items[1].thumbnailDataUrl);
    EXPECT_TRUE(items[1].thumbnailDataUrl->starts_with("data:image/png;base64,"));
    EXPECT_EQ(imageOf(*items[1].thumbnailDataUrl).size(), QSize(64, 32));
    EXPECT_EQ(items[2].text, "entry 54");
    EXPECT_EQ(items[2].restoreMode, "original");
    EXPECT_EQ(items[2].originalSaved, true);
    EXPECT_TRUE(items[2].version && items[2].version->size() == 64);
    EXPECT_FALSE(items[2].isSensitive);
    EXPECT_TRUE(items[2].createdAt.ends_with("Z"));

    rig.service->clearHistoryCache();
    EXPECT_FALSE(rig.service->getHistory(2)[1].thumbnailDataUrl);
    EXPECT_TRUE(fs::is_empty(rig.thumbnailFolder()));
}

TEST(ClipboardHistory, PinnedTellsWhetherTheItemExists) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.pasteboard->setText("pin me");
    rig.settle();
    const auto id = idOf(rig, "pin me");
    core::LogCapture logs;
    EXPECT_TRUE(rig.service->pinItem(id, true));
    EXPECT_TRUE(logs.contains("[ClipboardService] Item " + id + " pinned: true"));
    EXPECT_TRUE(rig.rows()[0].pinned);
    EXPECT_FALSE(rig.service->pinItem("987654", true));  // well formed, but no such item
    EXPECT_FALSE(rig.service->pinItem("12abc", true));
    EXPECT_FALSE(rig.service->pinItem("", false));
}

TEST(ClipboardHistory, RestoresTextAndRichTextInOneWrite) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.pasteboard->setText("plain words");
    rig.settle();
    rig.pasteboard->set(PasteboardContent{{{"text/plain;charset=utf-8", "bold words"}, {"text/html", "<b>bold</b> words"}}});
    rig.settle();
    rig.pasteboard->setText("something else");
    rig.pasteboard->writes.clear();

    auto result = rig.service->restoreItem(idOf(rig, "plain words"));
    EXPECT_EQ(result, (ClipboardService::RestoreResult{true, std::nullopt}));
    ASSERT_EQ(rig.pasteboard->writes.size(), 1u);  // never emptied first
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8"), "plain words");

    result = rig.service->restoreItem(idOf(rig, "bold words"));
    EXPECT_TRUE(result.success);
    ASSERT_EQ(rig.pasteboard->writes.size(), 2u);
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8"), "bold words");
    EXPECT_EQ(rig.pasteboard->current("text/html"), "<b>bold</b> words");

    EXPECT_EQ(rig.service->restoreItem("424242"), (ClipboardService::RestoreResult{false, "Item not found in history"}));
    EXPECT_EQ(rig.service->restoreItem("x1"), (ClipboardService::RestoreResult{false, "Item not found in history"}));

    rig.pasteboard->refuseWrites = true;
    EXPECT_FALSE(rig.service->restoreItem(idOf(rig, "plain words")).success);
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8"), "bold words");  // nothing lost
}

TEST(ClipboardHistory, RestoresTheFilesThatAreStillThere) {
    ClipboardRig rig([](const fs::path&, std::string_view, std::chrono::milliseconds) { return std::nullopt; });
    rig.service->startWatching();
    const auto a = rig.file("a.txt", "alpha");
    const auto b = rig.file("b.txt", "beta");
    rig.pasteboard->setFiles({a, b});
    rig.settle();
    const auto id = std::to_string(*rig.rows()[0].id);
    rig.pasteboard->setText("earlier text");
    rig.pasteboard->writes.clear();

    fs::remove(b);
    auto result = rig.service->restoreItem(id);
    EXPECT_EQ(result, (ClipboardService::RestoreResult{true, "Restored 1 of 2 files. Not found: b.txt"}));
    ASSERT_EQ(rig.pasteboard->writes.size(), 1u);
    EXPECT_EQ(rig.pasteboard->fileURLs(), std::vector<fs::path>{a});
    EXPECT_TRUE(rig.pasteboard->current("x-special/gnome-copied-files")->starts_with("copy\nfile://"));

    rig.pasteboard->setText("earlier text");
    rig.pasteboard->writes.clear();
    fs::remove(a);
    result = rig.service->restoreItem(id);
    EXPECT_EQ(result, (ClipboardService::RestoreResult{false, "Files not found: a.txt, b.txt"}));
    EXPECT_TRUE(rig.pasteboard->writes.empty());
    EXPECT_EQ(rig.pasteboard->current("text/plain;charset=utf-8"), "earlier text");
}

TEST(ClipboardFileEntry, NamesOutsideUtf8AreShownEscapedAndKeepTheirBytesInThePath) {
    using namespace std::string_literals;
    EXPECT_EQ(entryName("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt");
    EXPECT_EQ(entryName("caf\xE9.txt"), "caf%E9.txt");
    EXPECT_EQ(entryName("\xC3\xA9\xC3\x28\xF0\x9F\x98\x80\xED\xA0\x80"), "\xC3\xA9%C3(\xF0\x9F\x98\x80%ED%A0%80");
    EXPECT_EQ(entryPath("/home/u/caf\xC3\xA9 1.txt"), "/home/u/caf\xC3\xA9 1.txt");
    EXPECT_EQ(entryPath("/home/u/caf\xE9 1.txt"), "file:///home/u/caf%E9%201.txt");
    EXPECT_EQ(entryFile("file:///home/u/caf%E9%201.txt")->native(), "/home/u/caf\xE9 1.txt"s);
    EXPECT_EQ(entryFile("/home/u/caf%E9.txt")->native(), "/home/u/caf%E9.txt");
    EXPECT_FALSE(entryFile("file:///a\r\nfile:///b"));
    EXPECT_FALSE(entryFile("file://elsewhere/a"));
    EXPECT_FALSE(entryFile("relative/a"));
    // The writer keeps the bytes too, where it wrote U+FFFD's escapes before.
    EXPECT_EQ(platform::fileURIList({"/home/u/caf\xE9.txt"}), "file:///home/u/caf%E9.txt\r\n");
}

TEST(ClipboardHistory, AFileWhoseNameIsNotUtf8IsListedAndRestored) {
    using namespace std::string_literals;
    ClipboardRig rig([](const fs::path&, std::string_view, std::chrono::milliseconds) { return std::nullopt; });
    rig.service->startWatching();
    const auto latin1 = rig.file("caf\xE9.txt", "menu");
    rig.pasteboard->setFiles({latin1});
    const auto snapshot = rig.service->getClipboard(true);
    ASSERT_TRUE(snapshot.fileEntries);
    ASSERT_EQ(snapshot.fileEntries->size(), 1u);
    EXPECT_EQ(snapshot.fileEntries->front().name, "caf%E9.txt");
    EXPECT_EQ(snapshot.fileEntries->front().path, platform::fileURI(latin1));
    EXPECT_EQ(snapshot.fileEntries->front().sizeBytes, 4);
    core::json::Writer writer;
    core::writeRecord(writer, snapshot);
    EXPECT_TRUE(std::move(writer).result()) << "the snapshot is written as JSON";

    rig.settle();
    const auto items = rig.service->getHistory(20);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].preview, snapshot.text);  // the path text, as the clipboard's text form reads it
    EXPECT_EQ(items[0].restoreMode, "files");
    ASSERT_TRUE(items[0].fileEntries);
    EXPECT_EQ(items[0].fileEntries->front().name, "caf%E9.txt");
    core::json::Writer history;
    history.beginArray();
    for (const auto& item : items) core::writeRecord(history, item);
    history.endArray();
    EXPECT_TRUE(std::move(history).result()) << "the history is written as JSON";

    // Restored from the row alone (no file ids here): the file itself, not one named by its escape.
    rig.file("caf%E9.txt", "another file");
    rig.pasteboard->setText("earlier text");
    EXPECT_EQ(rig.service->restoreItem(items[0].id), (ClipboardService::RestoreResult{true, std::nullopt}));
    EXPECT_EQ(rig.pasteboard->fileURLs(), std::vector<fs::path>{latin1});
    EXPECT_EQ(rig.pasteboard->current("text/uri-list"), platform::fileURIList({latin1}));
    EXPECT_EQ(rig.pasteboard->text(), latin1.parent_path().native() + "/caf%E9.txt");
}

// A row with a kept original whose text the store's checks would refuse now (written by hand).
std::int64_t storeFlaggedOriginal(ClipboardRig& rig) {
    rig.service->startWatching();
    rig.pasteboard->setText("harmless words here");
    rig.settle();
    const auto row = rig.rows().at(0);
    rig.database->dbQueue().write([&](storage::Database& db) {
        db.execute("UPDATE clipboard_items SET text = 'my password is here' WHERE id = ?", {*row.id});
    });
    return *row.id;
}

TEST(ClipboardHistory, AKeptOriginalWithSensitiveTextNeedsTheProtectedOperation) {
    ClipboardRig rig;
    const auto id = storeFlaggedOriginal(rig);
    rig.pasteboard->setText("current");
    rig.pasteboard->writes.clear();
    EXPECT_EQ(rig.service->restoreItem(std::to_string(id)),
              (ClipboardService::RestoreResult{false, "Use the protected clipboard operation"}));
    EXPECT_TRUE(rig.pasteboard->writes.empty());
    const auto listed = rig.service->getHistory(5);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].isSensitive);
    EXPECT_FALSE(listed[0].text);  // flagged text is never sent
    EXPECT_EQ(listed[0].preview, "text");
}

TEST(ClipboardHistory, AKeptOriginalIsWrittenBackUnlessTheRowChanged) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.pasteboard->set(PasteboardContent{{{"text/plain;charset=utf-8", "rich"}, {"text/html", "<i>rich</i>"},
                                           {"image/png", pngBytes(4, 4)}, {"application/x-private", "dropped"}}});
    rig.settle();
    const auto id = std::to_string(*rig.rows().at(0).id);
    rig.pasteboard->setText("current");
    rig.pasteboard->writes.clear();

    EXPECT_EQ(rig.service->restoreItem(id), (ClipboardService::RestoreResult{true, std::nullopt}));
    ASSERT_EQ(rig.pasteboard->writes.size(), 1u);
    EXPECT_EQ(rig.pasteboard->writes[0],
              (PasteboardContent{{{"text/html", "<i>rich</i>"}, {"image/png", pngBytes(4, 4)},
                                  {"text/plain;charset=utf-8", "rich"}}}));

    rig.pasteboard->setText("current");
    rig.pasteboard->writes.clear();
    rig.service->setBeforeRestoreRecheckForTesting([&] { rig.service->pinItem(id, true); });
    EXPECT_EQ(rig.service->restoreItem(id), (ClipboardService::RestoreResult{false, "History item changed"}));
    EXPECT_TRUE(rig.pasteboard->writes.empty());
    rig.service->setBeforeRestoreRecheckForTesting({});

    rig.database->dbQueue().write([&](storage::Database& db) { db.execute("DELETE FROM clipboard_originals"); });
    EXPECT_EQ(rig.service->restoreItem(id), (ClipboardService::RestoreResult{false, "Original clipboard data unavailable"}));
}

TEST(ClipboardHistory, ItemsWithoutAnythingToWriteSaySo) {
    ClipboardRig rig;
    storage::NativeClipboardHistoryRecord record;
    record.content_hash = std::string(64, 'c');
    record.content_type = "image";
    record.preview = "image";
    record.created_at = record.last_used_at = 1;
    ASSERT_TRUE(rig.database->saveClipboardItem(record, std::nullopt));
    EXPECT_EQ(rig.service->restoreItem(std::to_string(*rig.rows()[0].id)),
              (ClipboardService::RestoreResult{false, "No text content"}));
}

}  // namespace
}  // namespace vantorel::clipboard::testing
