// The watcher on an in-memory clipboard and virtual time: what is recorded and what is not, equal
// content, the original payload, the thumbnail folder and its limit, and the history's trim.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "clipboard/native_clipboard_original.h"
#include "clipboard_rig.h"
#include "core/digest.h"
#include "core/log.h"
#include "support/counting_scheduler.h"

namespace vantorel::clipboard::testing {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardContent;


TEST(ClipboardWatcher, RecordsChangesAfterStartOnly) {
    ClipboardRig rig;
    rig.pasteboard->setText("there before the watcher");
    core::LogCapture logs;
    rig.service->startWatching();
    rig.service->startWatching();  // once
    EXPECT_EQ(logs.count("[ClipboardService] Watcher started — changeCount: 1"), 1u);
    rig.settle();
    EXPECT_TRUE(rig.rows().empty());

    rig.scheduler.manualClock().advance(5000);
    rig.pasteboard->setText("first copy");
    rig.settle();
    auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "first copy");
    EXPECT_EQ(rows[0].preview, "first copy");
    EXPECT_EQ(rows[0].content_type, "text");
    EXPECT_TRUE(rows[0].original_payload_digest);  // the plain text is kept as the original too
    EXPECT_EQ(rows[0].content_hash, *rows[0].original_payload_digest);
    EXPECT_TRUE(logs.contains("[ClipboardService] New history item → SQLite — type: text, files: 0"));
    // §8: no log line holds the content.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("first copy"), std::string::npos) << line;
}

using vantorel::testing::CountingScheduler;

// Idle polls cost no timer each: the one made at the start polls every second.
TEST(ClipboardWatcher, PollsOnOneTimerMadeAtStart) {
    ClipboardRig rig;
    CountingScheduler counting(rig.scheduler);
    auto service = ClipboardService::create({counting, *rig.database, rig.pasteboard, {}, rig.thumbnailFolder()});
    service->startWatching();
    rig.scheduler.advance(10'000ms);
    EXPECT_EQ(counting.made, 1);
    rig.pasteboard->setText("copied while watched");
    rig.scheduler.advance(1250ms);
    EXPECT_EQ(counting.made, 2);  // and the recording's delay
    ASSERT_EQ(rig.rows().size(), 1u);
    EXPECT_EQ(rig.rows()[0].text, "copied while watched");
    service.reset();
    EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
}

TEST(ClipboardWatcher, CopyingTheSameTextAgainMovesItsRow) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.pasteboard->setText("same text");
    rig.settle();
    rig.pasteboard->setText("other text");
    rig.settle();
    rig.scheduler.manualClock().advance(60'000);
    rig.pasteboard->setText("same text");
    rig.settle();
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "same text");
    EXPECT_GT(rows[0].last_used_at, rows[0].created_at);
    EXPECT_GT(rows[0].last_used_at, rows[1].last_used_at);
}

TEST(ClipboardWatcher, TheRecordingTakesTheContentPresentWhenItRuns) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.scheduler.advance(0ms);
    rig.pasteboard->setText("short lived");
    rig.scheduler.advance(1000ms);  // noticed; recording due in 0.25 s
    rig.pasteboard->setText("kept");
    rig.scheduler.advance(500ms);   // recorded as it is now
    rig.scheduler.advance(1000ms);  // the next poll notices the newer change: the same content
    rig.scheduler.advance(500ms);
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "kept");
}

TEST(ClipboardWatcher, SizeLimitsOfText) {
    ClipboardRig rig;
    rig.service->startWatching();
    core::LogCapture logs;
    rig.pasteboard->setText(std::string(6'000'000, 'x'));
    rig.settle();
    EXPECT_TRUE(logs.contains("[ClipboardService] Skipping oversized clipboard (6000000 bytes > 5000000 threshold)"));
    EXPECT_TRUE(rig.rows().empty());

    rig.pasteboard->setText(std::string(5'000'000, 'y'));
    rig.settle();
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text->size(), 100'000u);
    EXPECT_EQ(rows[0].preview.size(), 200u);
    EXPECT_TRUE(logs.contains("[ClipboardService] New history item → SQLite — type: text, files: 0 (truncated)"));
}

TEST(ClipboardWatcher, SensitiveContentIsNeitherRecordedNorLogged) {
    ClipboardRig rig;
    rig.service->startWatching();
    core::LogCapture logs;
    rig.pasteboard->setText("password: hunter2hunter2");
    rig.settle();
    // Marker words in HTML only: the snapshot's text is clean, the store's check is not.
    rig.pasteboard->set(PasteboardContent{{{"text/plain;charset=utf-8", "see the attached note"},
                                           {"text/html", "<p>my secret note</p>"}}});
    rig.settle();
    EXPECT_TRUE(rig.rows().empty());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret note"), std::string::npos) << line;
        EXPECT_EQ(line.find("New history item"), std::string::npos) << line;
    }
}

TEST(ClipboardWatcher, CredentialsSpeltWithHtmlReferencesAreNeitherRecordedNorLoggedNorSent) {
    ClipboardRig rig;
    rig.service->startWatching();
    core::LogCapture logs;
    for (const auto* html : {"<p>p&#97;ssword: hunter2hunter2</p>", "<p>api&lowbar;key = hunter2hunter2</p>",
                             "<p>&#x53;ECRET hunter2hunter2</p>", "<p>pass<b></b>word<!-- --> hunter2hunter2</p>",
                             "<div>b&#101;arer&nbsp;hunter2hunter2</div>"}) {
        SCOPED_TRACE(html);
        rig.pasteboard->set(PasteboardContent{{{"text/html", html}}});
        const auto snapshot = rig.service->getClipboard(true);
        EXPECT_TRUE(snapshot.isSensitive);
        EXPECT_FALSE(snapshot.htmlText);
        rig.settle();
        // Beside a clean plain text the HTML still keeps the whole copy out.
        rig.pasteboard->set(
            PasteboardContent{{{"text/plain;charset=utf-8", "see the attached note"}, {"text/html", html}}});
        rig.settle();
    }
    EXPECT_TRUE(rig.rows().empty());
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("New history item"), std::string::npos) << line;
    }
    // References that spell nothing sensitive are recorded as they came.
    rig.pasteboard->set(PasteboardContent{{{"text/html", "<p>Fish &amp; chips &#8212; &copy; 2024</p>"}}});
    rig.settle();
    ASSERT_EQ(rig.rows().size(), 1u);
    EXPECT_EQ(rig.rows()[0].html_text, "<p>Fish &amp; chips &#8212; &copy; 2024</p>");
}

// The markers match inside words, so everyday text is not kept either; what is never kept is said
// in one line with the content's type and the marker's number, never the content.
TEST(ClipboardWatcher, ContentNotKeptAsSensitiveIsSaidInOneLineWithoutTheContent) {
    ClipboardRig rig;
    rig.service->startWatching();
    using namespace std::string_literals;
    const struct {
        PasteboardContent content;
        std::string type;
        int marker;
        std::string secret;  // a word of the content no line may hold
    } cases[] = {
        {{{{"text/plain;charset=utf-8", "disk-usage report for today"}}}, "text", 8, "usage"},
        {{{{"text/plain;charset=utf-8", "see the task-list for monday"}}}, "text", 8, "monday"},
        {{{{"text/plain;charset=utf-8", "a risk-based plan"}}}, "text", 8, "plan"},
        {{{{"text/plain;charset=utf-8", "the kiosk-mode settings page"}}}, "text", 8, "kiosk"},
        {{{{"text/plain;charset=utf-8", "the secretary will call"}}}, "text", 5, "secretary"},
        {{{{"text/plain;charset=utf-8", "hey, jeyjo said hello"}}}, "text", 20, "jeyjo"},
        {{{{"text/plain;charset=utf-8", "please reset my password tomorrow"}}}, "text", 1, "tomorrow"},
        // Rich text as a browser reads it: after "<!-->", "<!--->", "--!>" and a '<' that opens nothing.
        {{{{"text/html", "<p>x</p><!-->p&#97;ssword: hunter2hunter2 -->"}}}, "richDocument", 1, "hunter2"},
        {{{{"text/html", "<!--->s&#101;cret hunter2hunter2"}}}, "richDocument", 5, "hunter2"},
        {{{{"text/plain;charset=utf-8", "see the note"}, {"text/html", "<!-- c --!> &#98;earer hunter2hunter2 -->"}}},
         "richDocument", 6, "hunter2"},
        {{{{"text/html", "1 <2 t&#111;ken=hunter2hunter2 >"}}}, "richDocument", 7, "hunter2"},
        // Key material in an image, found by the payload's own test.
        {{{{"image/png", pngBytes(4, 4) + "-----BEGIN PRIVATE KEY-----\nMIIhunter2"s}}}, "image", 15, "hunter2"},
    };
    core::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.marker));
        logs.clear();
        rig.pasteboard->set(c.content);
        rig.settle();
        EXPECT_TRUE(rig.rows().empty());
        const auto line = "[ClipboardService] Sensitive content not kept — type: " + c.type + ", marker: " + std::to_string(c.marker);
        EXPECT_EQ(logs.count(line), 1u);
        EXPECT_EQ(logs.lines().size(), 1u);
        for (const auto& logged : logs.lines()) EXPECT_EQ(logged.find(c.secret), std::string::npos) << logged;
    }
    // Text with no marker is kept, and says nothing of the kind.
    logs.clear();
    rig.pasteboard->setText("lunch at noon on friday");
    rig.settle();
    EXPECT_EQ(rig.rows().size(), 1u);
    EXPECT_EQ(logs.count("Sensitive content not kept"), 0u);
}

TEST(ClipboardWatcher, TwoFilesInEitherOrderAreOneRow) {
    ClipboardRig rig([](const fs::path&, std::string_view, std::chrono::milliseconds) { return std::nullopt; });
    rig.service->startWatching();
    const auto a = rig.file("a.txt", "alpha");
    const auto b = rig.file("b.txt", "beta");
    rig.pasteboard->setFiles({a, b});
    rig.settle();
    rig.pasteboard->setFiles({b, a});
    rig.settle();
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content_type, "files");
    EXPECT_EQ(rows[0].preview, a.string() + "\n" + b.string());  // the paths come as text too
    EXPECT_FALSE(rows[0].original_payload_digest);  // files are never kept as an original
    ASSERT_TRUE(rows[0].file_entries_json);
    EXPECT_NE(rows[0].file_entries_json->find("\"path\""), std::string::npos);
}

TEST(ClipboardWatcher, ContentWithNothingToKeepIsSkipped) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.pasteboard->set(PasteboardContent{{{"application/x-private", "bytes"}}});
    rig.settle();
    EXPECT_TRUE(rig.rows().empty());
}

TEST(ClipboardWatcher, ImageThumbnailsGoToAPrivateFolderThatKeepsTwenty) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.pasteboard->set(PasteboardContent{{{"image/png", pngBytes(300, 100)}}});
    rig.settle();
    auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content_type, "image");
    EXPECT_EQ(rows[0].preview, "image");
    const auto folder = rig.thumbnailFolder();
    const auto thumbnail = folder / (rows[0].content_hash + ".jpg");
    ASSERT_TRUE(fs::exists(thumbnail));
    EXPECT_EQ(vantorel::testing::modeOf(folder), 0700u);
    EXPECT_EQ(vantorel::testing::modeOf(folder.parent_path()), 0700u);
    EXPECT_EQ(vantorel::testing::modeOf(thumbnail), 0600u);
    EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(vantorel::testing::readText(thumbnail)), "PNG").size(),
              QSize(256, 85));

    // Twenty older thumbnails, each a minute apart: the next one evicts the oldest.
    struct timespec times[2] = {};
    for (int i = 0; i < 20; ++i) {
        const auto path = folder / (core::sha256Hex("old" + std::to_string(i)) + ".jpg");
        vantorel::testing::writeText(path, "png");
        times[0].tv_sec = times[1].tv_sec = 1'000'000 + i * 60;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    rig.pasteboard->set(PasteboardContent{{{"image/png", pngBytes(10, 10, QColor(1, 2, 3))}}});
    rig.settle();
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    EXPECT_EQ(count, 20u);
    EXPECT_FALSE(fs::exists(folder / (core::sha256Hex("old0") + ".jpg")));
    EXPECT_FALSE(fs::exists(folder / (core::sha256Hex("old1") + ".jpg")));
    EXPECT_TRUE(fs::exists(folder / (core::sha256Hex("old2") + ".jpg")));
    EXPECT_TRUE(fs::exists(thumbnail));
}

TEST(ClipboardWatcher, TheHistoryKeepsFiftyUnpinnedAndEveryPinnedItem) {
    ClipboardRig rig;
    rig.service->startWatching();
    for (int i = 0; i < 53; ++i) {
        rig.scheduler.manualClock().advance(1000);
        rig.pasteboard->setText("item number " + std::to_string(i));
        rig.settle();
    }
    auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 50u);
    // Pin the three oldest that are left, then fill the history up again: 50 unpinned, 3 pinned.
    for (int i = 3; i < 6; ++i) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const auto& r) { return r.text == "item number " + std::to_string(i); });
        ASSERT_NE(row, rows.end());
        ASSERT_TRUE(rig.service->pinItem(std::to_string(*row->id), true));
    }
    for (int i = 0; i < 3; ++i) {
        rig.scheduler.manualClock().advance(1000);
        rig.pasteboard->setText("refill " + std::to_string(i));
        rig.settle();
    }
    ASSERT_EQ(rig.rows().size(), 53u);

    rig.scheduler.manualClock().advance(1000);
    rig.pasteboard->setText("one more");
    rig.settle();
    rows = rig.rows();
    ASSERT_EQ(rows.size(), 53u);
    EXPECT_TRUE(rows[0].pinned && rows[1].pinned && rows[2].pinned);
    const auto has = [&](const std::string& text) {
        return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.text == text; });
    };
    EXPECT_TRUE(has("one more"));
    EXPECT_TRUE(has("item number 3"));
    EXPECT_FALSE(has("item number 6"));  // the least recently used unpinned item
    EXPECT_TRUE(has("item number 7"));
}

TEST(ClipboardWatcher, AFailedSaveLeavesNoThumbnailAndNoLine) {
    ClipboardRig rig;
    rig.service->startWatching();
    // The store refuses everything once the checks are gone.
    rig.database->setClipboardContentChecks({});
    core::LogCapture logs;
    rig.pasteboard->set(PasteboardContent{{{"image/png", pngBytes(20, 20)}}});
    rig.settle();
    EXPECT_TRUE(rig.rows().empty());
    EXPECT_FALSE(fs::exists(rig.thumbnailFolder()) && !fs::is_empty(rig.thumbnailFolder()));
    EXPECT_TRUE(logs.contains("[LocalDatabase] Clipboard history publication failed"));
    EXPECT_FALSE(logs.contains("New history item"));
}

TEST(ClipboardWatcher, AChangeWhileCapturingIsNotRecordedUnderTheWrongContent) {
    ClipboardRig rig;
    rig.service->startWatching();
    rig.scheduler.advance(0ms);  // the first poll
    rig.pasteboard->setText("first");
    bool copied = false;
    rig.pasteboard->beforeRead = [&] {
        // Another copy lands as the recording reads the text a second time (for the original).
        if (!copied && rig.pasteboard->dataReads == 1) {
            copied = true;
            rig.pasteboard->setText("second");
        }
    };
    rig.settle();
    EXPECT_TRUE(copied);
    rig.pasteboard->beforeRead = nullptr;
    for (const auto& row : rig.rows()) EXPECT_NE(row.text, "first");
    rig.settle();
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "second");
}

TEST(ClipboardWatcher, TheWatcherStopsWithItsService) {
    ClipboardRig rig;
    rig.service->startWatching();
    std::weak_ptr<ClipboardService> weak = rig.service;
    rig.service.reset();
    EXPECT_TRUE(weak.expired());
    rig.pasteboard->setText("nobody records this");
    rig.scheduler.advance(5000ms);
    EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
    EXPECT_TRUE(rig.rows().empty());
}

}  // namespace
}  // namespace vantorel::clipboard::testing
