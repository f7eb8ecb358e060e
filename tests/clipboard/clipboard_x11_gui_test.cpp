// The clipboard on a real X display (the runner's Xvfb): another client owning CLIPBOARD with a
// test's targets and bytes, the agent reading it through Qt, its one-step writes read back by
// xclip, and the watcher recording into the real database (timers on virtual time, X events on the
// Qt event loop).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "clipboard/clipboard_file_entries.h"
#include "clipboard/clipboard_service.h"
#include "clipboard/native_clipboard_history.h"
#include "clipboard/native_clipboard_pasteboard.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "operations/native_effect_fence.h"
#include "platform/linux/qt_pasteboard.h"
#include "storage/local_database.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "support/x_selection_owner.h"

namespace vantorel::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::XSelectionOwner;
using testing::xclipOutput;

class ClipboardX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pasteboard->available()) << "no X clipboard (QT_QPA_PLATFORM=" << qgetenv("QT_QPA_PLATFORM").toStdString() << ")";
        service = ClipboardService::create({scheduler, *database, pasteboard, {},
                                            dir.path() / "cache" / "com.glenmarsh.vantorel" / "clipboard-thumbs",
                                            [](const fs::path&, std::string_view, std::chrono::milliseconds) {
                                                return std::nullopt;
                                            }});
    }

    // Another client copies: it owns the selection once the agent has seen the change.
    std::unique_ptr<XSelectionOwner> copy(const std::vector<std::pair<std::string, std::string>>& targets) {
        const auto before = pasteboard->changeCount();
        auto owner = std::make_unique<XSelectionOwner>(targets);
        EXPECT_TRUE(owner->owns());
        EXPECT_TRUE(testing::waitUntil([&] { return pasteboard->changeCount() != before; })) << "no change seen";
        return owner;
    }
    // One poll and the recording after it.
    void settle() { scheduler.advance(1250ms); }
    std::vector<storage::NativeClipboardHistoryRecord> rows() { return database->getClipboardHistory(100); }

    testing::TempDir dir;
    core::ManualScheduler scheduler;
    std::unique_ptr<storage::LocalDatabase> database = storage::LocalDatabase::open(dir.path() / "data", scheduler.clock());
    std::shared_ptr<platform::QtPasteboard> pasteboard = std::make_shared<platform::QtPasteboard>();
    std::shared_ptr<ClipboardService> service;
};

TEST_F(ClipboardX11, ReadsWhatAnotherClientOffers) {
    const auto owner = copy({{"UTF8_STRING", "hello wörld"}, {"text/html", "<b>hello</b> wörld"},
                             {"application/x-private", "opaque"}});
    const auto types = pasteboard->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "text/plain"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "text/html"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "application/x-private"), types.end());
    EXPECT_EQ(std::find(types.begin(), types.end(), "TARGETS"), types.end());
    EXPECT_EQ(pasteboard->text(), "hello wörld");
    EXPECT_EQ(pasteboard->data("application/x-private"), "opaque");
    EXPECT_FALSE(pasteboard->data("image/png"));

    const auto snapshot = service->getClipboard(true);
    EXPECT_EQ(snapshot.contentType, "richDocument");
    EXPECT_EQ(snapshot.text, "hello wörld");
    EXPECT_EQ(snapshot.htmlText, "<b>hello</b> wörld");
    EXPECT_EQ(snapshot.characterCount, 11);
    EXPECT_EQ(snapshot.changeCount, pasteboard->changeCount());
}

TEST_F(ClipboardX11, TheAgentsWritesAreOneStepAndReadableByOthers) {
    ASSERT_TRUE(service->setClipboardText("agent text ✓"));
    EXPECT_EQ(xclipOutput("UTF8_STRING"), "agent text ✓");

    ASSERT_TRUE(service->setClipboardRichText("<i>rich</i>", "rich"));
    EXPECT_EQ(xclipOutput("text/html"), "<i>rich</i>");
    EXPECT_EQ(xclipOutput("UTF8_STRING"), "rich");

    const fs::path file = dir.path() / "name with space.txt";
    testing::writeText(file, "x");
    ASSERT_TRUE(pasteboard->write(NativeClipboardPasteboard::filesContent({file})));
    const auto uris = xclipOutput("text/uri-list");
    ASSERT_TRUE(uris);
    EXPECT_EQ(platform::localFilesOf(*uris), std::vector<fs::path>{file});
    EXPECT_EQ(service->getClipboard(false).contentType, "files");
}

TEST_F(ClipboardX11, TheWatcherRecordsCopiesAfterItStarted) {
    auto owner = copy({{"UTF8_STRING", "on the clipboard before"}});
    core::LogCapture logs;
    service->startWatching();
    settle();
    EXPECT_TRUE(rows().empty());

    owner = copy({{"UTF8_STRING", "copied twice"}});
    settle();
    scheduler.manualClock().advance(10'000);
    owner = copy({{"UTF8_STRING", "something between"}});
    settle();
    scheduler.manualClock().advance(10'000);
    owner = copy({{"UTF8_STRING", "copied twice"}});
    settle();
    const auto history = rows();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].text, "copied twice");
    EXPECT_GT(history[0].last_used_at, history[1].last_used_at);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("copied twice"), std::string::npos) << line;
}

TEST_F(ClipboardX11, TextSizeLimitsOverTheWire) {
    service->startWatching();
    core::LogCapture logs;
    auto owner = copy({{"UTF8_STRING", std::string(6'000'000, 'o')}});
    settle();
    EXPECT_TRUE(logs.contains("[ClipboardService] Skipping oversized clipboard (6000000 bytes > 5000000 threshold)"));
    EXPECT_TRUE(rows().empty());

    owner = copy({{"UTF8_STRING", std::string(5'000'000, 'k')}});
    settle();
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text->size(), 100'000u);
    EXPECT_TRUE(logs.contains("[ClipboardService] New history item → SQLite — type: text, files: 0 (truncated)"));

    // The typed restore writes the whole 5,000,000 bytes back in one step; xclip reads them all.
    storage::NativeClipboardHistoryRecord big;
    big.content_hash = std::string(64, 'e');
    big.content_type = "text";
    big.preview = "big";
    big.text = std::string(5'000'000, 'r');
    big.created_at = big.last_used_at = 1;
    ASSERT_TRUE(database->saveClipboardItem(big, std::nullopt));
    const auto all = rows();
    const auto stored = *std::find_if(all.begin(), all.end(), [](const auto& r) { return r.preview == "big"; });
    NativeClipboardHistory::IO io{[this](std::int64_t id) { return database->getClipboardItem(id); },
                                  {},
                                  {},
                                  [] { return files::GrantedRoots{}; },
                                  [] { return std::string("r"); },
                                  [](const std::string&) { return std::optional<fs::path>(); },
                                  [this](const auto& items) { return NativeClipboardPasteboard::prepare(pasteboard, items); }};
    const auto prepared = NativeClipboardHistory::prepare(
        {protocol::NativeTypedOperation::RestoreClipboard{*stored.id, *stored.nativeVersion(), "text"}}, io);
    auto fence = operations::NativeEffectFence::create(scheduler, [] {});
    prepared.start(*fence, nullptr);
    fence->close();
    const auto read = xclipOutput("UTF8_STRING", 30'000);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 5'000'000u);
    EXPECT_EQ(read->find_first_not_of('r'), std::string::npos);
}

TEST_F(ClipboardX11, TwoCopiedFilesInEitherOrderAreOneItem) {
    const auto a = dir.path() / "a.txt";
    const auto b = dir.path() / "b.txt";
    testing::writeText(a, "alpha");
    testing::writeText(b, "beta");
    service->startWatching();
    auto owner = copy({{"text/uri-list", platform::fileURIList({a, b})}, {"UTF8_STRING", a.string() + "\n" + b.string()}});
    settle();
    owner = copy({{"text/uri-list", platform::fileURIList({b, a})}, {"UTF8_STRING", b.string() + "\n" + a.string()}});
    settle();
    auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].content_type, "files");
    const auto entries = decodeFileEntries(*history[0].file_entries_json);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 2u);

    // Both files gone: the restore fails and leaves what another client copied since.
    owner = copy({{"UTF8_STRING", "earlier text"}});
    settle();
    fs::remove(a);
    fs::remove(b);
    const auto result = service->restoreItem(std::to_string(*rows().back().id));
    EXPECT_EQ(result, (ClipboardService::RestoreResult{false, "Files not found: a.txt, b.txt"}));
    EXPECT_EQ(xclipOutput("UTF8_STRING"), "earlier text");
    EXPECT_FALSE(owner->ended());
}

}  // namespace
}  // namespace vantorel::clipboard

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    testing::InitGoogleTest(&argc, argv);
    // The X clipboard needs the X platform; without a display there is nothing to test.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no DISPLAY\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
