// "OPEN_APP_AND_CAPTURE" and the browser's "LAUNCH_APP" during a viewer session, on fakes and
// virtual time: a window manager in memory, a scriptable list of running applications, desktop
// entries with a recording launcher, and captures that answer at once and record what was asked.
#include "coordinator_fixture.h"
#include "desktop_pieces.h"
#include "listed_applications.h"
#include "desktop/app_launcher_service.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_window_system.h"
#include "platform/window_elements.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kEditorId = "org.example.Editor.desktop";
constexpr const char* kTrayId = "org.example.Tray.desktop";  // a NoDisplay background application
constexpr std::int32_t kEditorPid = 300;
constexpr const char* kDisplayChangedText = "The selected window or display changed during capture. Try Show again.";
constexpr const char* kStreamChangedText = "The live stream changed. Select the app again from Remote.";
constexpr const char* kCaptureFailedText = "Screenshot capture failed after two attempts.";

struct CoordinatorOpenAppTest : CoordinatorFixture {
    CoordinatorOpenAppTest() {
        platform::RunningApplication editor;
        editor.pid = kEditorPid;
        editor.localizedName = "Editor";
        editor.bundleIdentifier = kEditorId;
        editor.activationPolicy = platform::ActivationPolicy::regular;
        applications.apps.push_back(editor);
        entry(kEditorId, "Editor", false);
        entry(kTrayId, "Tray", true);
    }

    void entry(const std::string& id, const std::string& name, bool noDisplay) {
        const auto file = entriesFolder.path() / "apps" / id;
        writeText(file, "[Desktop Entry]\nName=" + name + (noDisplay ? "\nNoDisplay=true\n" : "\n"));
        platform::DesktopEntry e;
        e.id = id;
        e.name = name;
        e.path = file;
        e.noDisplay = noDisplay;
        entries.list.push_back(e);
    }

    std::shared_ptr<coordinator::AgentCoordinator> start() {
        auto c = build();
        const desktop::DesktopPlatform platform{scheduler, windows, applications, elements, entries, displayList};
        c->desktop().setFocusPlatform(platform);
        c->desktop().setAppLauncherService(std::make_shared<desktop::AppLauncherService>(
            platform, desktop::AppLauncherService::Settings{entriesFolder.path(), entriesFolder.path() / "system", {}}));
        coordinator::CoordinatorCapture::ScreenshotCapture screenshots;
        screenshots.captureFullDisplayAsync = [this](bool cursor, std::optional<uint32_t> display, media::CaptureFormat,
                                                     std::optional<std::int64_t>, bool exact) {
            return displayImage(cursor, display, exact);
        };
        screenshots.captureWindowImage = [this](protocol::ShowAppWindow window, std::optional<std::string> bundle) {
            return windowImage(window, std::move(bundle));
        };
        c->capture().setScreenshotCapture(std::move(screenshots));
        // The fake socket answers no pings; the waits outlast the watchdog.
        c->signalingService().setWatchdogTiming(std::chrono::hours(24), std::chrono::hours(24));
        sessionCreated(connectSocket(*c));
        return c;
    }

    QCoro::Task<std::optional<media::DisplayCaptureResult>> displayImage(bool cursor, std::optional<uint32_t> display,
                                                                         bool exact) {
        displayCaptures.push_back("display " + std::to_string(display.value_or(0)) + (cursor ? " cursor" : "") +
                                  (exact ? " exact" : ""));
        co_return smallDisplayCapture();
    }
    QCoro::Task<std::optional<media::WindowCaptureResult>> windowImage(protocol::ShowAppWindow window,
                                                                       std::optional<std::string> bundle) {
        windowCaptures.push_back("window " + std::to_string(window.windowID) + " of " + bundle.value_or("-"));
        media::WindowCaptureResult r;
        r.image.image = QImage(40, 30, QImage::Format_RGB32);
        r.image.image.fill(Qt::darkRed);
        r.identity = {std::to_string(window.windowID), kEditorId, "Editor"};
        co_return r;
    }

    // Window 7 of the editor, 800 x 600 on the second display.
    void editorWindow() {
        windows.add(notesWindow(kEditorPid));
    }

    static protocol::OpenAppAndCapturePayload request(std::string mode,
                                                      std::optional<std::int64_t> timeoutMs = std::nullopt,
                                                      std::optional<std::int64_t> delayMs = std::nullopt) {
        protocol::OpenAppAndCapturePayload p;
        p.appBundleId = kEditorId;
        p.captureMode = std::move(mode);
        p.timeoutMs = timeoutMs;
        p.delayAfterVisibleMs = delayMs;
        return p;
    }

    // The picture inside a successful reply.
    static json picture(const json& reply) {
        EXPECT_EQ(reply["success"], true) << reply.dump();
        EXPECT_EQ(reply["command"], "OPEN_APP_AND_CAPTURE");
        return json::parse(reply.value("jsonPayload", std::string("{}")));
    }

    TempDir entriesFolder;
    platform::FakeWindowSystem windows;
    ListedApplications applications;
    platform::ClientWindowElements elements{windows};
    platform::FakeDesktopEntries entries;
    std::vector<std::string> displayCaptures;
    std::vector<std::string> windowCaptures;
};

TEST_F(CoordinatorOpenAppTest, TheModeChoosesTheWindowWithItsIdentityOrTheWindowsWholeDisplay) {
    struct Case {
        const char* mode;
        std::vector<std::string> windowCaptures;
        std::vector<std::string> displayCaptures;
        int width;                    // 0: no picture, the capture failure instead
        std::optional<json> identity;  // none: the picture names no window
    };
    const json identity{{"windowId", "7"}, {"appBundleId", kEditorId}, {"appName", "Editor"}};
    const Case cases[] = {
        {"window", {"window 7 of org.example.Editor.desktop"}, {}, 40, identity},
        {"app", {"window 7 of org.example.Editor.desktop"}, {}, 40, identity},
        {"screen", {}, {"display 2 cursor exact"}, 64, std::nullopt},
        // Nothing is captured in an unknown mode, even on the retry.
        {"thumbnail", {}, {}, 0, std::nullopt},
    };
    editorWindow();
    auto c = start();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        windowCaptures.clear();
        displayCaptures.clear();
        const std::string id = std::string("m-") + k.mode;
        c->capture().openAppAndCapture(request(k.mode, std::nullopt, 200),
                                       bound(*c, protocol::MessageType::openAppAndCapture, id));
        scheduler.advance(2s);
        const auto replies = repliesTo(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(windowCaptures, k.windowCaptures);
        EXPECT_EQ(displayCaptures, k.displayCaptures);
        EXPECT_TRUE(replies[0].contains("durationMs"));
        if (!k.width) {
            EXPECT_EQ(replies[0], (json{{"success", false},
                                        {"command", "OPEN_APP_AND_CAPTURE"},
                                        {"error", kCaptureFailedText},
                                        {"durationMs", replies[0]["durationMs"]}}));
            continue;
        }
        const auto image = picture(replies[0]);
        EXPECT_EQ(image["width"], k.width);
        EXPECT_EQ(image["mimeType"], "image/jpeg");
        if (k.identity) {
            EXPECT_EQ(image["capturedWindow"], *k.identity);
        } else {
            EXPECT_FALSE(image.contains("capturedWindow")) << image.dump();
        }
    }
    EXPECT_EQ(applications.front, kEditorPid) << "the application was brought forward";
}

TEST_F(CoordinatorOpenAppTest, TheWaitLastsTheTimeoutAndTheWindowMustStayStillForTheSettleTime) {
    struct Case {
        const char* name;
        bool window;
        std::optional<std::int64_t> timeoutMs;
        std::optional<std::int64_t> delayMs;
        std::int64_t silentUntilMs;  // nothing is sent before
        std::int64_t repliedByMs;
        const char* error;  // none: a picture
    };
    const char* notCapturable =
        "Vantorel could not find a window to capture. Restore the window on your Mac or select it from the app list.";
    const Case cases[] = {
        // Observed every 100 ms: the first observation 750 ms after the first is at 800 ms.
        {"default settle", true, std::nullopt, std::nullopt, 749, 800, nullptr},
        {"default timeout", false, std::nullopt, std::nullopt, 9'999, 10'000, notCapturable},
        {"own settle", true, std::nullopt, 300, 299, 300, nullptr},
        {"own timeout", false, 1'000, std::nullopt, 999, 1'000, notCapturable},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        windows.windows.clear();
        if (k.window) editorWindow();
        auto c = start();
        const auto begun = clock.uptimeMillis();
        c->capture().openAppAndCapture(request("window", k.timeoutMs, k.delayMs),
                                       bound(*c, protocol::MessageType::openAppAndCapture, k.name));
        scheduler.advance(std::chrono::milliseconds(k.silentUntilMs));
        EXPECT_TRUE(repliesTo(k.name).empty());
        scheduler.advance(std::chrono::milliseconds(k.repliedByMs - k.silentUntilMs));
        const auto replies = repliesTo(k.name);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["durationMs"].get<double>(), static_cast<double>(k.repliedByMs));
        EXPECT_EQ(clock.uptimeMillis() - begun, k.repliedByMs);
        if (k.error) {
            EXPECT_EQ(replies[0]["success"], false);
            EXPECT_EQ(replies[0]["error"], k.error);
        } else {
            EXPECT_EQ(picture(replies[0])["width"], 40);
        }
    }
}

TEST_F(CoordinatorOpenAppTest, ASecondRequestCancelsTheFirstAndOnlyItRepliesAnImage) {
    editorWindow();
    auto c = start();
    c->capture().openAppAndCapture(request("window"), bound(*c, protocol::MessageType::openAppAndCapture, "first"));
    scheduler.advance(400ms);  // inside the first one's settle time
    c->capture().openAppAndCapture(request("screen"), bound(*c, protocol::MessageType::openAppAndCapture, "second"));
    scheduler.advance(3s);
    const auto first = repliesTo("first");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["success"], false);
    EXPECT_EQ(first[0]["error"], "cancelled") << "superseded, on a connection still current";
    EXPECT_FALSE(first[0].contains("jsonPayload"));
    ASSERT_EQ(repliesTo("second").size(), 1u);
    EXPECT_EQ(picture(repliesTo("second")[0])["width"], 64);
    EXPECT_TRUE(windowCaptures.empty()) << "the first captured nothing";
    EXPECT_EQ(displayCaptures.size(), 1u);
}

TEST_F(CoordinatorOpenAppTest, WithoutADesktopTheApplicationIsUnavailable) {
    auto c = build();
    connectSocket(*c);
    c->capture().openAppAndCapture(request("window"), bound(*c, protocol::MessageType::openAppAndCapture, "r"));
    scheduler.runPending();
    EXPECT_EQ(repliesTo("r").at(0), (json{{"success", false},
                                          {"command", "OPEN_APP_AND_CAPTURE"},
                                          {"error", "The selected application is unavailable."},
                                          {"durationMs", 0.0}}));
}

// A change while the request waits for its window.
enum class WaitChange { lock, lockAndUnlock, reconnect };
struct WaitChangeCase {
    const char* name;
    WaitChange change;
    bool replies;  // false: nothing at all
};

struct CoordinatorOpenAppChangeTest : CoordinatorOpenAppTest, ::testing::WithParamInterface<WaitChangeCase> {};

TEST_P(CoordinatorOpenAppChangeTest, EndsTheWaitWithDisplayChangedOrSilently) {
    const auto& k = GetParam();
    editorWindow();
    auto c = start();
    c->capture().openAppAndCapture(request("window"), bound(*c, protocol::MessageType::openAppAndCapture, "r"));
    scheduler.advance(300ms);  // the window has been still for 300 ms; the next look is at 400 ms
    switch (k.change) {
        case WaitChange::lock: screenLock.locked = true; break;
        case WaitChange::lockAndUnlock:
            c->screenLockChanged(true);
            c->screenLockChanged(false);
            break;
        case WaitChange::reconnect: sessionCreated(connectSocket(*c)); break;
    }
    scheduler.advance(3s);
    const auto replies = repliesTo("r");
    if (!k.replies) {
        EXPECT_TRUE(replies.empty());
    } else {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (json{{"success", false},
                                    {"command", "OPEN_APP_AND_CAPTURE"},
                                    {"error", kDisplayChangedText},
                                    {"durationMs", 400.0}}));
    }
    EXPECT_TRUE(windowCaptures.empty());
    EXPECT_TRUE(displayCaptures.empty());
}

INSTANTIATE_TEST_SUITE_P(Changes, CoordinatorOpenAppChangeTest,
                         ::testing::Values(WaitChangeCase{"screenLocked", WaitChange::lock, true},
                                           WaitChangeCase{"lockedAndUnlocked", WaitChange::lockAndUnlock, true},
                                           WaitChangeCase{"signallingReconnected", WaitChange::reconnect, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- "LAUNCH_APP" from the browser during a viewer session ----

TEST_F(CoordinatorOpenAppTest, ABrowserLaunchGoesToTheLiveShowUnlessItIsABackgroundApplication) {
    struct Case {
        const char* name;
        const char* bundleId;
        bool locked;
        bool live;  // the live show answers, with its duration
        std::optional<const char*> error;
    };
    const Case cases[] = {
        {"background, unlocked", kTrayId, false, false, std::nullopt},
        {"ordinary", kEditorId, false, true, std::nullopt},
        {"background, locked", kTrayId, true, true, kStreamChangedText},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        windows.windows.clear();
        editorWindow();
        applications.front.reset();
        entries.launched.clear();
        peer->vmController = "ctl";
        screenLock.locked = false;
        auto c = start();
        // A show already running for the same viewer.
        const std::string runningId = std::string("running-") + k.name;
        c->desktop().focusWindow({"7", std::nullopt, std::nullopt, std::nullopt},
                                 bound(*c, protocol::MessageType::focusWindow, runningId), true);
        scheduler.advance(50ms);
        screenLock.locked = k.locked;
        c->desktop().launchApp({k.bundleId}, bound(*c, protocol::MessageType::launchApp, k.name), true);
        scheduler.advance(2s);
        const auto running = repliesTo(runningId);
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0]["success"], false) << "the running show was cancelled";
        EXPECT_EQ(running[0]["error"], kStreamChangedText);
        const auto replies = repliesTo(k.name);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["command"], "LAUNCH_APP");
        EXPECT_EQ(replies[0]["success"], !k.error) << replies[0].dump();
        if (k.error) {
            EXPECT_EQ(replies[0]["error"], *k.error);
        }
        EXPECT_EQ(replies[0].contains("durationMs"), k.live) << "a plain launch answers without a duration";
        if (k.live) {
            EXPECT_TRUE(entries.launched.empty());
        } else {
            EXPECT_EQ(entries.launched, std::vector<std::string>{kTrayId});
            EXPECT_TRUE(logs.contains("[Coordinator] LAUNCH_APP received — bundleId: org.example.Tray.desktop"));
        }
    }
}

TEST_F(CoordinatorOpenAppTest, OutsideAViewerSessionOrFromTheServerALaunchIsPlain) {
    struct Case {
        const char* name;
        bool session;
        bool fromBrowser;
    };
    const Case cases[] = {{"no session", false, true}, {"from the server", true, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        entries.launched.clear();
        peer->vmController = k.session ? std::optional<std::string>("ctl") : std::nullopt;
        auto c = start();
        c->desktop().launchApp({kEditorId}, bound(*c, protocol::MessageType::launchApp, k.name), k.fromBrowser);
        scheduler.advance(2s);
        const auto replies = repliesTo(k.name);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (json{{"success", true}, {"command", "LAUNCH_APP"}}));
        EXPECT_EQ(entries.launched, std::vector<std::string>{kEditorId}) << "no window: the entry is opened";
    }
}

}  // namespace
}  // namespace vantorel::testing
