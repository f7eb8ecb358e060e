// Opening or revealing a searched file and answering with a picture of the screen, on fakes and
// virtual time: granted folders in a temporary tree, a window manager in memory, a recording
// launcher of default applications, a file manager in memory and an instant display capture.
#include "../files/files_test_support.h"
#include "coordinator_fixture.h"
#include "desktop_pieces.h"
#include "listed_applications.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/search/file_launcher_service.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_file_index.h"
#include "platform/fake/fake_file_manager.h"
#include "platform/fake/fake_file_opener.h"
#include "platform/fake/fake_window_system.h"
#include "platform/window_elements.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int32_t kViewerPid = 300;
constexpr const char* kViewerId = "org.example.Viewer.desktop";
constexpr std::int32_t kFileManagerPid = 4242;  // the fake file manager's bus owner

struct CoordinatorCaptureFlowsTest : CoordinatorFixture {
    CoordinatorCaptureFlowsTest() {
        folder = tree.folder("Docs");
        bookmarks->saveBookmark(folder);
        platform::RunningApplication viewer;
        viewer.pid = kViewerPid;
        viewer.localizedName = "Viewer";
        viewer.bundleIdentifier = kViewerId;
        applications.apps.push_back(viewer);
        applications.activates = false;
        opener->handlers["txt"] = kViewerId;
    }

    std::shared_ptr<coordinator::AgentCoordinator> start() {
        launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
            scheduler, bookmarks, index, opener, fileManager, fda, tree.path() / "home", {}});
        auto c = build();
        c->setFileServices(bookmarks, launcher);
        c->desktop().setFileViewer(fileManager);
        c->desktop().setFocusPlatform(desktop::DesktopPlatform{scheduler, windows, applications, elements, entries, displayList});
        c->capture().setScreenshotCapture({{}, [this](bool, std::optional<uint32_t>, media::CaptureFormat,
                                           std::optional<std::int64_t>, bool) { return instantCapture(); }});
        // The fake socket answers no pings; the flows' waits outlast the watchdog.
        c->signalingService().setWatchdogTiming(std::chrono::hours(24), std::chrono::hours(24));
        socket = &connectSocket(*c);
        sessionCreated(*socket);
        return c;
    }
    QCoro::Task<std::optional<media::DisplayCaptureResult>> instantCapture() {
        ++captures;
        co_return smallDisplayCapture();
    }
    // An ordinary window of 800 x 600 on the current desktop.
    platform::ClientWindow& window(std::uint32_t number, std::int32_t pid, std::string title = "doc") {
        platform::ClientWindow w;
        w.number = number;
        w.pid = pid;
        w.title = std::move(title);
        w.kind = platform::WindowKind::normal;
        w.bounds = {0, 0, 800, 600};
        w.viewable = true;
        w.desktop = 0;
        return windows.add(w);
    }
    json replyTo(const std::string& requestId) const {
        auto found = repliesTo(requestId);
        EXPECT_EQ(found.size(), 1u) << requestId;
        return found.empty() ? json{} : found.front();
    }
    std::string registered(const std::string& name, const std::string& content = "text") {
        return launcher->registerFile(tree.file("Docs/" + name, content));
    }
    static protocol::OpenFileAndCapturePayload openPayload(std::string fileId,
                                                           std::optional<std::int64_t> timeoutMs = std::nullopt,
                                                           std::optional<std::int64_t> delayMs = std::nullopt) {
        return {std::move(fileId), "screen", delayMs, timeoutMs};
    }
    static protocol::RevealFileAndCapturePayload revealPayload(std::string fileId,
                                                               std::optional<std::int64_t> timeoutMs = std::nullopt,
                                                               std::optional<std::int64_t> delayMs = std::nullopt) {
        return {std::move(fileId), "screen", delayMs, timeoutMs};
    }
    // The picture's reply: success with a JPEG inside.
    static void expectPicture(const json& reply, const std::string& command) {
        EXPECT_EQ(reply["success"], true) << reply.dump();
        EXPECT_EQ(reply["command"], command);
        ASSERT_TRUE(reply.contains("jsonPayload"));
        EXPECT_EQ(json::parse(reply["jsonPayload"].get<std::string>())["mimeType"], "image/jpeg");
    }

    TempTree tree;
    fs::path folder;
    std::shared_ptr<MemoryBookmarkPreferences> preferences = std::make_shared<MemoryBookmarkPreferences>();
    std::shared_ptr<files::BookmarkManager> bookmarks = std::make_shared<files::BookmarkManager>(
        preferences, files::NativeFolderGrantJournal::provider(tree.path() / "grants"));
    std::shared_ptr<platform::FakeFileIndex> index = std::make_shared<platform::FakeFileIndex>(scheduler);
    std::shared_ptr<platform::FakeFileOpener> opener = std::make_shared<platform::FakeFileOpener>();
    std::shared_ptr<platform::FakeFileManager> fileManager = std::make_shared<platform::FakeFileManager>(scheduler);
    std::shared_ptr<files::FileLauncherService> launcher;
    platform::FakeWindowSystem windows;
    ListedApplications applications;
    platform::ClientWindowElements elements{windows};
    platform::FakeDesktopEntries entries;
    FakeSignalingSocket* socket = nullptr;
    int captures = 0;
};

TEST_F(CoordinatorCaptureFlowsTest, OnlyOrdinaryVisibleWindowsOfTheApplicationCount) {
    auto c = start();
    struct Case {
        const char* name;
        std::function<void(platform::ClientWindow&)> change;
        std::optional<std::string> bundleId;
        std::optional<std::string> appName;
        bool visible;
    };
    const Case cases[] = {
        {"by desktop id", [](auto&) {}, std::string(kViewerId), std::nullopt, true},
        {"by name, other case", [](auto&) {}, std::nullopt, std::string("vIEWER"), true},
        {"by window class", [](auto& w) { w.className = "Scribble"; }, std::nullopt, std::string("scribble"), true},
        {"another application", [](auto&) {}, std::string("org.example.Other.desktop"), std::string("Other"), false},
        {"99 wide", [](auto& w) { w.bounds.width = 99; }, std::string(kViewerId), std::nullopt, false},
        {"99 high", [](auto& w) { w.bounds.height = 99; }, std::string(kViewerId), std::nullopt, false},
        {"100 x 100", [](auto& w) { w.bounds = {0, 0, 100, 100}; }, std::string(kViewerId), std::nullopt, true},
        {"alpha exactly 0.1", [](auto& w) { w.alpha = 0.1; }, std::string(kViewerId), std::nullopt, false},
        {"alpha 0.11", [](auto& w) { w.alpha = 0.11; }, std::string(kViewerId), std::nullopt, true},
        {"helper title", [](auto& w) { w.title = "devtools - Viewer"; }, std::string(kViewerId), std::nullopt, false},
        {"another layer", [](auto& w) { w.layer = 4; }, std::string(kViewerId), std::nullopt, false},
        {"minimised", [](auto& w) { w.hidden = true; }, std::string(kViewerId), std::nullopt, false},
        {"other desktop", [](auto& w) { w.desktop = 2; }, std::string(kViewerId), std::nullopt, false},
        {"no owner", [](auto& w) { w.pid.reset(); }, std::string(kViewerId), std::string("Viewer"), false},
        {"nothing asked", [](auto&) {}, std::string(), std::string(), false},
    };
    EXPECT_FALSE(c->desktop().checkHasVisibleWindow(std::string(kViewerId), std::nullopt, std::nullopt)) << "no windows";
    for (const auto& k : cases) {
        windows.windows.clear();
        k.change(window(7, kViewerPid));
        windows.refresh();
        EXPECT_EQ(c->desktop().checkHasVisibleWindow(k.bundleId, k.appName, std::nullopt), k.visible) << k.name;
    }
    // The file manager is its bus owner's process, whatever its desktop entry.
    windows.windows.clear();
    window(8, kFileManagerPid, "Docs");
    windows.refresh();
    EXPECT_TRUE(c->desktop().checkHasVisibleWindow(std::string("com.apple.finder"), std::string("Finder"), std::nullopt));
    fileManager->currentOwner.reset();
    EXPECT_FALSE(c->desktop().checkHasVisibleWindow(std::string("com.apple.finder"), std::string("Finder"), std::nullopt));
}

TEST_F(CoordinatorCaptureFlowsTest, ThePollBudgetAndPauseFollowTheRequest) {
    auto c = start();
    const auto id = registered("notes.txt");
    struct Case {
        const char* name;
        std::optional<std::int64_t> timeoutMs;
        std::optional<std::int64_t> delayMs;
        double durationMs;  // polls x 250 + pause; the capture itself is instant
    };
    const Case cases[] = {
        {"defaults: 40 polls, 750 ms", std::nullopt, std::nullopt, 40 * 250 + 750},
        {"1000 ms: 4 polls", 1000, 0, 1000},
        {"below one poll: none", 249, 0, 0},
        {"budget capped at 240 polls", 10'000'000, 0, 240 * 250},
        {"negative pause: none", 0, -5, 0},
        {"pause capped at a minute", 0, 1'000'000, 60'000},
    };
    const auto timeoutLines = [&] {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("[Coordinator] Warning: Polling timed out. No Finder window detected. Capturing screen "
                             "anyway.") != std::string::npos;
        });
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string r = "r" + std::to_string(n++);
        const auto before = timeoutLines();
        c->capture().revealFileAndCapture(revealPayload(id, k.timeoutMs, k.delayMs),
                                          bound(*c, protocol::MessageType::revealFileAndCapture, r));
        scheduler.advance(3min);
        const auto reply = replyTo(r);
        expectPicture(reply, "REVEAL_FILE_AND_CAPTURE");
        EXPECT_EQ(reply["durationMs"].get<double>(), k.durationMs) << k.name;
        EXPECT_EQ(timeoutLines(), before + 1) << k.name;
    }
    EXPECT_EQ(fileManager->requests.size(), std::size(cases));
}

// The windows are looked at once per check, a quarter of a second apart: 4 checks for 1000 ms,
// 40 without a time-out, and none after the picture.
TEST_F(CoordinatorCaptureFlowsTest, TheChecksComeAQuarterOfASecondApart) {
    auto c = start();
    const auto id = registered("notes.txt");
    window(1, 999, "someone else's");  // a window of no interest, so that every check looks
    std::vector<std::int64_t> lookedAt;
    applications.onLookup = [&] { lookedAt.push_back(clock.uptimeMillis()); };
    struct Case {
        std::optional<std::int64_t> timeoutMs;
        std::size_t checks;
    };
    int n = 0;
    for (const auto& k : {Case{1000, 4}, Case{std::nullopt, 40}}) {
        const std::string r = "q" + std::to_string(n++);
        lookedAt.clear();
        c->capture().revealFileAndCapture(revealPayload(id, k.timeoutMs, 0),
                                          bound(*c, protocol::MessageType::revealFileAndCapture, r));
        scheduler.advance(15s);
        expectPicture(replyTo(r), "REVEAL_FILE_AND_CAPTURE");
        ASSERT_EQ(lookedAt.size(), k.checks) << ::testing::PrintToString(lookedAt);
        for (std::size_t i = 1; i < lookedAt.size(); ++i) EXPECT_EQ(lookedAt[i] - lookedAt[i - 1], 250) << i;
        scheduler.advance(5s);
        EXPECT_EQ(lookedAt.size(), k.checks) << "no check after the reply";
    }
}

TEST_F(CoordinatorCaptureFlowsTest, TheCaptureFollowsTheFirstVisibleWindow) {
    auto c = start();
    const auto txt = registered("notes.txt");
    const auto raw = registered("data.qqq");  // no application handles it

    // A handled file: the viewer is launched on it and its window appears after two polls.
    c->capture().openFileAndCapture(openPayload(txt),
                                    bound(*c, protocol::MessageType::openFileAndCapture, std::string("open")));
    scheduler.runPending();
    ASSERT_EQ(opener->launches.size(), 1u);
    EXPECT_EQ(opener->launches[0].handlerId, kViewerId);
    opener->answer();
    scheduler.advance(400ms);
    window(7, kViewerPid);
    windows.refresh();
    scheduler.advance(10s);
    auto reply = replyTo("open");
    expectPicture(reply, "OPEN_FILE_AND_CAPTURE");
    EXPECT_EQ(reply["durationMs"].get<double>(), 500 + 1500) << "found on the third poll, then the default pause";
    EXPECT_TRUE(logs.contains("[Coordinator] Opening file with default app: org.example.Viewer (org.example.Viewer.desktop)"));

    // No handler: the file is revealed and the file manager's window waited for, pausing 1500 ms.
    window(8, kFileManagerPid, "Docs");
    windows.refresh();
    c->capture().openFileAndCapture(openPayload(raw),
                                    bound(*c, protocol::MessageType::openFileAndCapture, std::string("reveal")));
    scheduler.advance(10s);
    reply = replyTo("reveal");
    expectPicture(reply, "OPEN_FILE_AND_CAPTURE");
    EXPECT_EQ(reply["durationMs"].get<double>(), 1500);
    EXPECT_EQ(fileManager->requests.size(), 1u);
    EXPECT_EQ(opener->launches.size(), 1u) << "nothing launched for it";

    // A launch that fails is logged and the screen is still captured.
    c->capture().openFileAndCapture(openPayload(txt, 500, 0),
                                    bound(*c, protocol::MessageType::openFileAndCapture, std::string("failed")));
    scheduler.runPending();
    opener->answer(std::string("Viewer crashed"));
    scheduler.advance(10s);
    expectPicture(replyTo("failed"), "OPEN_FILE_AND_CAPTURE");
    EXPECT_TRUE(logs.contains("[Coordinator] Failed to launch handler app: Viewer crashed"));
}

TEST_F(CoordinatorCaptureFlowsTest, RefusalsAndUnknownFilesAnswerWithoutAPicture) {
    auto c = start();
    const auto script = tree.file("Docs/run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
    opener->handlers["sh"] = kViewerId;
    const auto scriptId = launcher->registerFile(script);
    const auto outsideId = launcher->registerFile(tree.file("Elsewhere/notes.txt", "x"));
    fileManager->answer = platform::ShowItemsReply::refused;
    const auto rawId = registered("data.qqq");

    struct Case {
        const char* name;
        bool reveal;
        std::string fileId;
        std::string error;
    };
    const Case cases[] = {
        {"open an unknown id", false, "nope", "File not found or expired"},
        {"open a script", false, scriptId, "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION"},
        {"open outside the grants", false, outsideId, "FOLDER_PERMISSION_REQUIRED"},
        {"open, reveal fails", false, rawId, "The file could not be shown"},
        {"reveal an unknown id", true, "nope", "File not found — may have expired"},
        {"reveal outside the grants", true, outsideId, "FOLDER_PERMISSION_REQUIRED"},
        {"reveal fails", true, rawId, "The file could not be shown"},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string r = "r" + std::to_string(n++);
        if (k.reveal)
            c->capture().revealFileAndCapture(revealPayload(k.fileId),
                                              bound(*c, protocol::MessageType::revealFileAndCapture, r));
        else
            c->capture().openFileAndCapture(openPayload(k.fileId),
                                            bound(*c, protocol::MessageType::openFileAndCapture, r));
        // The file manager refuses; showing the folder instead fails too.
        for (int i = 0; i < 3; ++i) {
            scheduler.advance(5s);
            while (opener->answer(std::string("no folder viewer"))) {
            }
        }
        scheduler.advance(20s);
        const auto reply = replyTo(r);
        EXPECT_EQ(reply["success"], false) << k.name;
        EXPECT_EQ(reply["command"], k.reveal ? "REVEAL_FILE_AND_CAPTURE" : "OPEN_FILE_AND_CAPTURE") << k.name;
        EXPECT_EQ(reply["error"], k.error) << k.name;
        EXPECT_TRUE(reply.contains("durationMs")) << k.name;
    }
    for (const auto& launch : opener->launches) EXPECT_TRUE(launch.handlerId.empty()) << "no application started";
    EXPECT_EQ(captures, 0);
}

TEST_F(CoordinatorCaptureFlowsTest, AReconnectWhileWaitingEndsTheFlowSilently) {
    auto c = start();
    const auto id = registered("notes.txt");
    c->capture().revealFileAndCapture(revealPayload(id),
                                      bound(*c, protocol::MessageType::revealFileAndCapture, std::string("r1")));
    c->capture().openFileAndCapture(openPayload(id),
                                    bound(*c, protocol::MessageType::openFileAndCapture, std::string("o1")));
    scheduler.advance(1s);
    socket->deliver(signaling::socket_event::Disconnected{"gone", 1006});
    scheduler.runPending();
    socket = &connectSocket(*c);
    sessionCreated(*socket);
    opener->answer();
    scheduler.advance(1min);
    EXPECT_TRUE(repliesTo("r1").empty());
    EXPECT_TRUE(repliesTo("o1").empty());
    EXPECT_EQ(captures, 0);
}

}  // namespace
}  // namespace vantorel::testing
