// "FOCUS_WINDOW" and "FOCUS_APP" on fakes and virtual time: a window manager in memory, a
// scriptable list of running applications, and the capture over a fake display capture.
#include "coordinator_fixture.h"
#include "desktop_pieces.h"
#include "listed_applications.h"

#include <QImage>

#include "desktop/app_launcher_service.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_window_system.h"
#include "platform/window_elements.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct CoordinatorFocusTest : CoordinatorFixture {
    std::shared_ptr<coordinator::AgentCoordinator> make() {
        auto c = build();
        c->desktop().setFocusPlatform(desktop::DesktopPlatform{scheduler, windows, applications, elements, entries, displayList});
        connectSocket(*c);
        return c;
    }

    platform::FakeWindowSystem windows;
    ListedApplications applications;
    platform::ClientWindowElements elements{windows};
    platform::FakeDesktopEntries entries;
};

TEST_F(CoordinatorFocusTest, WithoutADesktopNoWindowOrApplicationIsFound) {
    auto c = build();
    connectSocket(*c);
    c->desktop().focusWindow({"7", std::nullopt, std::nullopt, std::nullopt},
                             bound(*c, protocol::MessageType::focusWindow, "w"), false);
    c->desktop().focusApp({"Editor"}, bound(*c, protocol::MessageType::focusApp, "a"), false);
    EXPECT_EQ(repliesTo("w").at(0), (json{{"success", false}, {"command", "FOCUS_WINDOW"}, {"error", "Window not found: 7"}}));
    EXPECT_EQ(repliesTo("a").at(0), (json{{"success", false},
                                          {"command", "FOCUS_APP"},
                                          {"error", "App 'Editor' not found in running applications"}}));
}

TEST_F(CoordinatorFocusTest, AWindowNamingAnApplicationOrTitleIsServedOnlyThroughTheLiveStream) {
    auto c = make();
    c->desktop().focusWindow({"7", std::nullopt, std::string("Editor"), std::nullopt},
                             bound(*c, protocol::MessageType::focusWindow, "w1"), false);
    c->desktop().focusWindow({"7", std::nullopt, std::nullopt, std::string("notes")},
                             bound(*c, protocol::MessageType::focusWindow, "w2"), false);
    for (const char* id : {"w1", "w2"})
        EXPECT_EQ(repliesTo(id).at(0), (json{{"success", false},
                                             {"command", "FOCUS_WINDOW"},
                                             {"error", "The live stream changed. Select the app again from Remote."}}))
            << id << ": no durationMs";
}

TEST_F(CoordinatorFocusTest, AWindowOnAnotherDisplayMovesTheStreamThereAndWaitsBeforeFocusing) {
    auto c = make();
    capture.startCapture(1);
    scheduler.runPending();
    ASSERT_EQ(capture.currentDisplayID(), 1u);
    platform::ClientWindow w;
    w.number = 7;
    w.pid = 300;
    w.title = "notes";
    w.kind = platform::WindowKind::normal;
    w.bounds = {2000, 100, 800, 600};  // on the second display
    w.viewable = true;
    w.desktop = 0;
    windows.add(w);
    applications.add(300, "Editor", platform::ActivationPolicy::regular);

    c->desktop().focusWindow({"7", std::nullopt, std::nullopt, std::nullopt},
                             bound(*c, protocol::MessageType::focusWindow, "w"), false);
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_WINDOW received — windowId: 7"));
    EXPECT_TRUE(logs.contains("[Coordinator] Window 7 is on display 2, stream is on 1 — switching"));
    scheduler.advance(299ms);
    EXPECT_TRUE(windows.requests.empty()) << "nothing is focused during the pause";
    EXPECT_TRUE(repliesTo("w").empty());
    scheduler.advance(5s);
    const auto replies = repliesTo("w");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GE(replies[0]["durationMs"].get<double>(), 300.0);
    EXPECT_FALSE(windows.requests.empty());
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_WINDOW result: "));
}

TEST_F(CoordinatorFocusTest, FocusAppMatchesRegularApplicationsInAnyCaseAndCountsOnlyAnActivationSeen) {
    struct Case {
        const char* name;
        bool follows;
        const char* requested;
        bool success;
        const char* error;
        std::vector<std::int32_t> activated;
    };
    const Case cases[] = {
        {"other case, first of two", true, "eDiToR", true, nullptr, {200}},
        {"accessory only", true, "Helper", false, "App 'Helper' not found in running applications", {}},
        {"unknown", true, "Nothing", false, "App 'Nothing' not found in running applications", {}},
        // Refused, and no catalogued entry to open: nothing is launched.
        {"refused without an entry", false, "Editor", false, "Failed to activate 'Editor'", {200}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        applications = {};
        applications.add(100, "Helper", platform::ActivationPolicy::accessory);
        applications.add(150, "Editor", platform::ActivationPolicy::accessory);
        applications.add(200, "Editor", platform::ActivationPolicy::regular);
        applications.add(250, "Editor", platform::ActivationPolicy::regular);
        applications.follows = k.follows;
        auto c = make();
        const std::string id = std::string("a-") + k.name;
        c->desktop().focusApp({k.requested}, bound(*c, protocol::MessageType::focusApp, id), false);
        scheduler.advance(1s);
        const auto replies = repliesTo(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["success"], k.success);
        if (k.error) {
            EXPECT_EQ(replies[0]["error"], k.error);
        }
        EXPECT_TRUE(replies[0].contains("durationMs"));
        EXPECT_EQ(applications.activated, k.activated);
    }
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP — Editor: activated natively"));
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP — Editor native activation failed and no bundle URL found"));
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP failed — app 'Nothing' not found"));
}

TEST_F(CoordinatorFocusTest, ARefusedActivationOpensOnlyTheApplicationsOwnCataloguedEntry) {
    TempDir caches;
    writeText(caches.path() / "apps" / "org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\n");
    platform::DesktopEntry editor;
    editor.id = "org.example.Editor.desktop";
    editor.name = "Editor";
    editor.path = caches.path() / "apps" / "org.example.Editor.desktop";
    entries.list.push_back(editor);
    applications.add(200, "Editor", platform::ActivationPolicy::regular, std::string("org.example.Editor.desktop"));
    applications.add(300, "Ghost", platform::ActivationPolicy::regular, std::string("org.example.Ghost.desktop"));
    applications.follows = false;
    auto c = make();
    c->desktop().setAppLauncherService(std::make_shared<desktop::AppLauncherService>(
        desktop::DesktopPlatform{scheduler, windows, applications, elements, entries, displayList},
        desktop::AppLauncherService::Settings{caches.path(), caches.path() / "system", {}}));

    // No catalogued entry under its own id: nothing is opened.
    c->desktop().focusApp({"ghost"}, bound(*c, protocol::MessageType::focusApp, "ghost"), false);
    scheduler.advance(1s);
    EXPECT_EQ(repliesTo("ghost").at(0)["error"], "Failed to activate 'ghost'");
    EXPECT_TRUE(entries.launched.empty());

    // Its own entry is opened; the answer waits for the open to complete.
    c->desktop().focusApp({"Editor"}, bound(*c, protocol::MessageType::focusApp, "editor"), false);
    scheduler.advance(200ms);
    EXPECT_EQ(entries.launched, std::vector<std::string>{"org.example.Editor.desktop"});
    EXPECT_TRUE(repliesTo("editor").empty());
    scheduler.advance(1s);
    const auto replies = repliesTo("editor");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["success"], true);
    EXPECT_GE(replies[0]["durationMs"].get<double>(), 500.0);
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP — Editor native activation blocked, falling back to openApplication"));
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP openApplication completed — success: true, error: none"));
}

// Start builds the installed catalogue as background work: start itself does not wait for it, and
// afterwards the listing comes from the warm catalogue, with icon hashes, not from a scan.
TEST_F(CoordinatorFocusTest, StartWarmsTheCatalogueInTheBackground) {
    TempDir caches;
    const auto file = caches.path() / "apps" / "org.example.Editor.desktop";
    writeText(file, "[Desktop Entry]\nName=Editor\n");
    const auto icon = caches.path() / "editor.png";
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(icon.string()), "PNG"));
    platform::DesktopEntry editor;
    editor.id = "org.example.Editor.desktop";
    editor.name = "Editor";
    editor.path = file;
    entries.list.push_back(editor);
    entries.icons[editor.id] = icon;
    auto c = make();
    const auto apps = std::make_shared<desktop::AppLauncherService>(
        desktop::DesktopPlatform{scheduler, windows, applications, elements, entries, displayList},
        desktop::AppLauncherService::Settings{caches.path(), caches.path() / "system", {}});
    c->desktop().setAppLauncherService(apps);

    c->start();
    EXPECT_FALSE(apps->warmupCompleted()) << "start does not wait for the catalogue";
    scheduler.runPending();
    EXPECT_TRUE(apps->warmupCompleted());
    EXPECT_TRUE(logs.contains("— 1 apps (1 new, 0 modified, 0 unchanged, 0 removed)"));
    const auto listed = apps->getInstalledApps();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].iconHash);
    EXPECT_EQ(apps->getAppIcons({}).size(), 1u);
    EXPECT_FALSE(logs.contains("[AppLauncher] ⚠️ Warmup not complete — falling back to synchronous scan"));
}

TEST_F(CoordinatorFocusTest, AFocusAnswerIsNotSentOnALaterConnection) {
    applications.add(200, "Editor", platform::ActivationPolicy::regular);
    applications.follows = false;
    auto c = make();
    c->desktop().focusApp({"Editor"}, bound(*c, protocol::MessageType::focusApp, "late"), false);
    // The confirmation wait is under way when the connection is replaced.
    connectSocket(*c);
    scheduler.advance(1s);
    EXPECT_TRUE(repliesTo("late").empty());
}

// ---- the live show of a browser request ----

struct CoordinatorLiveShowTest : CoordinatorFocusTest {
    static constexpr const char* kStreamChangedText = "The live stream changed. Select the app again from Remote.";
    static constexpr const char* kDisplayChangedText =
        "The selected window or display changed during capture. Try Show again.";

    // A viewer session of controller "ctl", a live capture of display 1 that delivered a frame, and
    // window 7 of the regular application "Editor" on display 2.
    std::shared_ptr<coordinator::AgentCoordinator> makeLive() {
        peer->vmController = "ctl";
        auto c = make();
        capture.prepareVideoSource([this] { return sink; });
        capture.startCapture(1);
        scheduler.runPending();
        displayCapture->streams.front()->deliverFrame(1.0);
        EXPECT_TRUE(capture.liveGeneration());
        windows.add(notesWindow(300));
        applications.add(300, "Editor", platform::ActivationPolicy::regular);
        return c;
    }
    void show(coordinator::AgentCoordinator& c, const std::string& requestId) {
        c.desktop().focusWindow({"7", std::nullopt, std::nullopt, std::nullopt},
                                bound(c, protocol::MessageType::focusWindow, requestId), true);
    }

    struct Sink final : media::VideoFrameSink {
        void pushFrame(const media::CapturedFrame&) override {}
    };
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

TEST_F(CoordinatorLiveShowTest, WithoutAViewerSessionTheRequestsTakeTheirDirectPath) {
    auto c = make();
    // A targeted window request from the browser gets the immediate refusal, with no duration.
    c->desktop().focusWindow({"7", std::nullopt, std::string("Editor"), std::nullopt},
                             bound(*c, protocol::MessageType::focusWindow, "w"), true);
    EXPECT_EQ(repliesTo("w").at(0), (json{{"success", false}, {"command", "FOCUS_WINDOW"}, {"error", kStreamChangedText}}));
    c->desktop().focusApp({"Nothing"}, bound(*c, protocol::MessageType::focusApp, "a"), true);
    scheduler.advance(1s);
    EXPECT_EQ(repliesTo("a").at(0)["error"], "App 'Nothing' not found in running applications");
}

TEST_F(CoordinatorLiveShowTest, AShowAnswersOnceTheWindowSettledAndMovesTheLiveCaptureToItsDisplay) {
    auto c = makeLive();
    const std::int64_t start = clock.uptimeMillis();
    show(*c, "s");
    EXPECT_TRUE(repliesTo("s").empty()) << "the show owns the reply";
    scheduler.advance(100ms);
    EXPECT_TRUE(repliesTo("s").empty()) << "still settling";
    scheduler.advance(1s);  // before the signalling join times out
    const auto replies = repliesTo("s");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["success"], true) << replies[0].dump();
    EXPECT_EQ(replies[0]["command"], "FOCUS_WINDOW");
    EXPECT_FALSE(replies[0].contains("error"));
    EXPECT_GE(replies[0]["durationMs"].get<double>(), 150.0) << "counts the settle time";
    EXPECT_LE(replies[0]["durationMs"].get<double>(), static_cast<double>(clock.uptimeMillis() - start));
    EXPECT_EQ(capture.currentDisplayID(), 2u);
    EXPECT_EQ(applications.front, 300);
    EXPECT_EQ(displayCapture->streams.size(), 1u) << "moved, not restarted";
}

// A browser FOCUS_APP with the viewer's controller current is the live show's: the application named
// in any case is raised, the capture follows its window, and the show answers for "FOCUS_APP"; the
// direct path neither logs nor answers.
TEST_F(CoordinatorLiveShowTest, ABrowserFocusAppIsAnsweredByTheLiveShow) {
    struct Step {
        const char* requested;
        std::optional<std::string> error;
        std::uint32_t display;  // captured afterwards
    };
    const Step steps[] = {
        {"Nothing", std::string(protocol::description(protocol::ShowAppError::missingApp)), 1},
        {"eDiToR", std::nullopt, 2},
    };
    auto c = makeLive();
    logs.clear();
    for (const auto& k : steps) {
        SCOPED_TRACE(k.requested);
        const std::int64_t start = clock.uptimeMillis();
        c->desktop().focusApp({k.requested}, bound(*c, protocol::MessageType::focusApp, k.requested), true);
        if (!k.error) {
            EXPECT_TRUE(repliesTo(k.requested).empty()) << "the show waits for the window";
        }
        scheduler.advance(1s);  // before the signalling join times out
        const auto replies = repliesTo(k.requested);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["command"], "FOCUS_APP");
        EXPECT_EQ(replies[0]["success"], !k.error) << replies[0].dump();
        if (k.error) {
            EXPECT_EQ(replies[0]["error"], *k.error);
        } else {
            EXPECT_FALSE(replies[0].contains("error"));
            EXPECT_GE(replies[0]["durationMs"].get<double>(), 150.0) << "counts the settle time";
            EXPECT_EQ(applications.front, 300);
        }
        EXPECT_LE(replies[0]["durationMs"].get<double>(), static_cast<double>(clock.uptimeMillis() - start));
        EXPECT_EQ(capture.currentDisplayID(), k.display);
    }
    EXPECT_FALSE(logs.contains("[Coordinator] FOCUS_APP received")) << "the direct path is not taken";
}

TEST_F(CoordinatorLiveShowTest, AProtectedCaptureIsNeverMoved) {
    auto c = makeLive();
    c->stream().setProtectedCaptureBusy([] { return true; });
    show(*c, "s");
    scheduler.advance(1s);  // before the signalling join times out
    const auto replies = repliesTo("s");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["success"], true) << replies[0].dump();
    EXPECT_EQ(capture.currentDisplayID(), 1u);
}

TEST_F(CoordinatorLiveShowTest, OfTwoShowsTheFirstEndsWithStreamChangedAndTheSecondProceeds) {
    auto c = makeLive();
    show(*c, "first");
    scheduler.advance(50ms);
    show(*c, "second");
    scheduler.advance(1s);  // before the signalling join times out
    ASSERT_EQ(repliesTo("first").size(), 1u);
    EXPECT_EQ(repliesTo("first")[0]["success"], false);
    EXPECT_EQ(repliesTo("first")[0]["error"], kStreamChangedText);
    ASSERT_EQ(repliesTo("second").size(), 1u);
    EXPECT_EQ(repliesTo("second")[0]["success"], true);
    EXPECT_EQ(capture.currentDisplayID(), 2u);
}

// A change while the show waits for its window, or while the capture is being moved.
enum class LiveShowChange { lock, epoch, sessionEnds, reconnect, otherController, windowMoves };
struct LiveShowChangeCase {
    const char* name;
    bool duringFollow;
    LiveShowChange change;
    std::optional<std::string> error;  // none: no reply at all
};

struct CoordinatorLiveShowChangeTest : CoordinatorLiveShowTest, ::testing::WithParamInterface<LiveShowChangeCase> {};

TEST_P(CoordinatorLiveShowChangeTest, EndsTheShowOrSilencesItsReply) {
    const auto& k = GetParam();
    auto c = makeLive();
    if (k.duringFollow) displayCapture->streams.front()->holdUpdates = true;
    show(*c, "s");
    if (k.duringFollow) {
        for (int i = 0; i < 100 && !capture.isFollowingDisplay(); ++i) scheduler.advance(10ms);
        ASSERT_TRUE(capture.isFollowingDisplay());
    } else {
        scheduler.advance(120ms);  // inside the settle wait
    }
    ASSERT_TRUE(repliesTo("s").empty());
    switch (k.change) {
        case LiveShowChange::lock: screenLock.locked = true; break;
        case LiveShowChange::epoch: c->screenLockChanged(false); break;
        case LiveShowChange::sessionEnds: peer->live = false; break;
        case LiveShowChange::reconnect: connectSocket(*c); break;
        case LiveShowChange::otherController: peer->vmController = "other"; break;
        case LiveShowChange::windowMoves: windows.find(7)->bounds.x = 2100; break;
    }
    if (k.duringFollow) displayCapture->streams.front()->releaseUpdate();
    scheduler.advance(1s);  // before the signalling join times out
    const auto replies = repliesTo("s");
    if (!k.error) {
        EXPECT_TRUE(replies.empty());
    } else {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["success"], false);
        EXPECT_EQ(replies[0]["error"], *k.error);
        EXPECT_TRUE(replies[0].contains("durationMs"));
    }
    if (!k.duringFollow) {
        EXPECT_EQ(capture.currentDisplayID(), 1u) << "the capture is left alone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CoordinatorLiveShowChangeTest,
    ::testing::Values(LiveShowChangeCase{"screenLocked", false, LiveShowChange::lock, CoordinatorLiveShowTest::kStreamChangedText},
                      LiveShowChangeCase{"screenEpochRenewed", false, LiveShowChange::epoch, CoordinatorLiveShowTest::kStreamChangedText},
                      LiveShowChangeCase{"viewerSessionEnded", false, LiveShowChange::sessionEnds,
                                 CoordinatorLiveShowTest::kStreamChangedText},
                      LiveShowChangeCase{"signallingReconnected", false, LiveShowChange::reconnect, std::nullopt},
                      LiveShowChangeCase{"anotherController", false, LiveShowChange::otherController, std::nullopt},
                      LiveShowChangeCase{"windowMovedDuringTheMove", true, LiveShowChange::windowMoves,
                                 CoordinatorLiveShowTest::kDisplayChangedText},
                      LiveShowChangeCase{"screenLockedDuringTheMove", true, LiveShowChange::lock,
                                 CoordinatorLiveShowTest::kStreamChangedText}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantorel::testing
