// The desktop services on a real X server with a real EWMH window manager: openbox on the test
// runner's Xvfb, test windows made here with their owner process (a child of ours), class, title,
// kind, opacity and desktop, and desktop entries of a fixture XDG data folder read through GIO,
// whose programs are a recording launcher.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "desktop/app_launcher_service.h"
#include "desktop/focus_service.h"
#include "desktop/native_human_desktop_system.h"
#include "operations/native_effect_fence.h"
#include "desktop/window_service.h"
#include "input/native_input_ownership_journal.h"
#include "operation_handlers/handler_fixtures.h"
#include "operation_handlers/typed_operation_handlers.h"
#include "platform/child_process.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/linux_workspace.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "platform/window_elements.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

fs::path fixtureRoot() { return fs::path(std::getenv("VT_TEST_HOME")) / "desktop-fixture"; }
fs::path launchRecord() { return fixtureRoot() / "launches.txt"; }

// Desktop entries and hicolor icons of the fixture data folder, and the recording launcher their
// programs run: it appends its arguments to a file.
void writeFixture() {
    const fs::path data = fixtureRoot() / "data";
    const fs::path recorder = fixtureRoot() / "record-launch";
    vantorel::testing::writeText(recorder, "#!/bin/sh\necho \"$*\" >> '" + launchRecord().string() + "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    const auto entry = [&](const std::string& id, const std::string& body) {
        vantorel::testing::writeText(data / "applications" / id, "[Desktop Entry]\nType=Application\nExec=" + recorder.string() +
                                                           " " + id + "\n" + body);
    };
    entry("org.vantorel.Editor.desktop", "Name=Editor\nIcon=org.vantorel.Editor\nStartupWMClass=VtEditor\n");
    entry("org.vantorel.Viewer.desktop", "Name=Viewer\nIcon=org.vantorel.Viewer\n");
    entry("org.vantorel.Daemon.desktop", "Name=Daemon\nNoDisplay=true\n");
    entry("org.vantorel.Gone.desktop", "Name=Gone\nHidden=true\n");
    for (const auto& [name, colour] : {std::pair{"org.vantorel.Editor", Qt::red}, std::pair{"org.vantorel.Viewer", Qt::blue}}) {
        const fs::path icon = data / "icons/hicolor/48x48/apps" / (std::string(name) + ".png");
        fs::create_directories(icon.parent_path());
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(colour);
        image.save(QString::fromStdString(icon.string()), "PNG");
    }
    // Larger and scalable sizes exist too; the 48-pixel one is taken.
    vantorel::testing::writeText(data / "icons/hicolor/256x256/apps/org.vantorel.Editor.png", "not an image");
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
}

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        spin(5);
    }
    return true;
}

using vantorel::testing::finish;

// Openbox on the test runner's display, for the whole binary.
class Openbox final : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !fs::exists("/usr/bin/openbox")) return;
        const fs::path rc = fixtureRoot() / "openbox-rc.xml";
        vantorel::testing::writeText(rc, R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>
  <theme><keepBorder>no</keepBorder></theme>
  <desktops><number>4</number><firstdesk>1</firstdesk></desktops>
</openbox_config>
)");
        platform::SpawnSpec spec{"/usr/bin/openbox", {"--sm-disable", "--config-file", rc.string()},
                                 {std::string("DISPLAY=") + display, "HOME=" + std::string(std::getenv("HOME"))}};
        auto started = platform::spawnProcess(spec);
        if (!started) return;
        pid = *started;
        auto x = std::make_shared<platform::XDisplay>(std::string(display));
        platform::EwmhWindowSystem windows(x);
        ready = waitFor([&] { return windows.snapshot().has_value() && windows.currentDesktop().has_value(); }, 10000);
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    static inline pid_t pid = -1;
    static inline bool ready = false;
};

struct TestWindow {
    std::string wmClass = "VtThing";
    std::string title = "a window";
    int x = 100, y = 100, width = 400, height = 300;
    std::string type = "_NET_WM_WINDOW_TYPE_NORMAL";
    std::optional<std::uint32_t> desktop = {};
    std::optional<double> opacity = {};
    bool decorated = false;
};

// Test windows on an X connection of the test's own, each claiming the pid of a child process.
class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Openbox::ready) GTEST_SKIP() << "needs openbox on an X display";
        display = std::make_shared<platform::XDisplay>(std::string(std::getenv("DISPLAY")));
        conn = xcb_connect(std::getenv("DISPLAY"), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        windows = std::make_unique<platform::EwmhWindowSystem>(display);
        entries = std::make_unique<platform::GioDesktopEntries>(platform::LinuxWorkspace::openerEnvironment(
            {{"DISPLAY", std::getenv("DISPLAY")}, {"HOME", std::getenv("HOME")}}));
        apps = std::make_unique<platform::WindowOwnerApplications>(*windows, *entries);
        elements = std::make_unique<platform::ClientWindowElements>(*windows);
        displays = std::make_unique<platform::LinuxDisplayList>(display);
        platformParts = std::make_unique<desktop::DesktopPlatform>(
            desktop::DesktopPlatform{scheduler, *windows, *apps, *elements, *entries, *displays, nullptr});
        windows->requestDesktop(0);
        waitFor([&] { return windows->currentDesktop() == 0u; });
    }

    void TearDown() override {
        if (!conn) return;
        for (const auto w : made) xcb_destroy_window(conn, w);
        xcb_flush(conn);
        xcb_disconnect(conn);
        for (const pid_t child : children) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }
    void cardinals(xcb_window_t w, const char* name, xcb_atom_t type, std::vector<std::uint32_t> values) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom(name), type, 32, values.size(), values.data());
    }

    // A process of ours to own the windows of one application.
    pid_t ownerProcess() {
        auto child = platform::spawnProcess({"/bin/sleep", {"600"}, {}});
        EXPECT_TRUE(child);
        children.push_back(*child);
        return *child;
    }

    // Makes `window` the active one before a test's own steps. A window manager still busy with the
    // windows just mapped may drop the request, so it is asked again until it answers.
    bool activate(std::uint32_t window) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            windows->requestActivation(window);
            if (waitFor([&] { return windows->activeWindow() == window; }, 500)) return true;
        }
        return false;
    }

    // Maps a window owned by `pid` and waits until the window manager manages it.
    std::uint32_t map(pid_t pid, const TestWindow& spec) {
        const xcb_window_t w = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, spec.x, spec.y, spec.width, spec.height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        cardinals(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, {static_cast<std::uint32_t>(pid)});
        const std::string wmClass = spec.wmClass + '\0' + spec.wmClass + '\0';
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(),
                            wmClass.data());
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            spec.title.size(), spec.title.data());
        cardinals(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom(spec.type.c_str())});
        if (spec.desktop) cardinals(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {*spec.desktop});
        if (spec.opacity) {
            cardinals(w, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL,
                      {static_cast<std::uint32_t>(*spec.opacity * 4294967295.0)});
        }
        if (!spec.decorated) cardinals(w, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"), {2, 0, 0, 0, 0});
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, spec.x, spec.y);
        xcb_icccm_size_hints_set_size(&hints, 1, spec.width, spec.height);
        xcb_icccm_size_hints_set_min_size(&hints, spec.width, spec.height);
        xcb_icccm_set_wm_normal_hints(conn, w, &hints);
        xcb_map_window(conn, w);
        xcb_flush(conn);
        made.push_back(w);
        EXPECT_TRUE(waitFor([&] {
            const auto snapshot = windows->snapshot();
            if (!snapshot) return false;
            // Managed: placed on a desktop, and shown when that is the current one.
            for (const auto& c : snapshot->windows) {
                if (c.number == w && c.desktop && (c.viewable || *c.desktop != snapshot->currentDesktop)) return true;
            }
            return false;
        }, 15000)) << "openbox did not manage " << spec.title;
        return w;
    }

    const protocol::AppEntry* app(const protocol::AppsUpdatedPayload& p, std::int64_t pid) {
        for (const auto& a : p.apps) {
            if (a.pid == pid) return &a;
        }
        return nullptr;
    }

    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::shared_ptr<platform::XDisplay> display;
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    std::unique_ptr<platform::EwmhWindowSystem> windows;
    std::unique_ptr<platform::GioDesktopEntries> entries;
    std::unique_ptr<platform::WindowOwnerApplications> apps;
    std::unique_ptr<platform::ClientWindowElements> elements;
    std::unique_ptr<platform::LinuxDisplayList> displays;
    std::unique_ptr<desktop::DesktopPlatform> platformParts;
    std::vector<xcb_window_t> made;
    std::vector<pid_t> children;
};

TEST_F(X11Desktop, InventoryOfRealClients) {
    const pid_t editor = ownerProcess(), dock = ownerProcess(), devtools = ownerProcess(), narrow = ownerProcess(),
                fifty = ownerProcess(), fiftyOne = ownerProcess(), away = ownerProcess(), faded = ownerProcess();
    const auto editorWindow = map(editor, {"VtEditor", "notes.txt — Editor", 100, 100, 400, 300});
    map(dock, {"VtPanel", "panel", 0, 0, 1920, 40, "_NET_WM_WINDOW_TYPE_DOCK"});
    map(devtools, {"VtBrowser", "DevTools - x", 150, 150, 400, 300});
    map(narrow, {"VtNarrow", "narrow", 600, 100, 49, 300});
    map(fifty, {"VtFifty", "fifty", 700, 100, 50, 300});
    map(fiftyOne, {"VtFiftyOne", "fifty-one", 800, 100, 51, 300});
    map(away, {"VtAway", "on desktop 2", 100, 500, 400, 300, "_NET_WM_WINDOW_TYPE_NORMAL", 2});
    map(faded, {"VtFaded", "faded", 900, 500, 300, 200, "_NET_WM_WINDOW_TYPE_NORMAL", {}, 0.5});
    // Windows of this process stand for the agent's own: a main window, and a small one whose class
    // names a regular application (so it would come back among the applications without windows).
    const pid_t self = ::getpid();
    const auto ownWindow = map(self, {"Vantorel", "Vantorel", 1000, 100, 400, 300});
    map(self, {"VtEditor", "", 1500, 100, 30, 30});
    desktop::WindowService service(*platformParts, clock, nullptr);
    core::LogCapture logs;

    const auto payload = service.getEnrichedInventory();

    const auto* e = app(payload, editor);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->appName, "Editor") << "the name of the entry its StartupWMClass names";
    EXPECT_EQ(e->bundleId, "org.vantorel.Editor.desktop");
    EXPECT_EQ(e->capabilities.activationPolicy, "regular");
    EXPECT_TRUE(e->capabilities.canBeFocused);
    ASSERT_EQ(e->windows.size(), 1u);
    EXPECT_EQ(e->windows[0].windowId, std::to_string(editorWindow));
    EXPECT_EQ(e->windows[0].windowTitle, "notes.txt — Editor");
    EXPECT_EQ(e->windows[0].bounds.width, 400);
    EXPECT_EQ(e->windows[0].bounds.height, 300);
    EXPECT_TRUE(e->windows[0].isOnScreen);
    EXPECT_EQ(app(payload, dock), nullptr);
    ASSERT_NE(app(payload, devtools), nullptr);
    EXPECT_TRUE(app(payload, devtools)->windows.empty());
    EXPECT_TRUE(app(payload, narrow)->windows.empty());
    EXPECT_FALSE(app(payload, fifty)->capabilities.hasVisibleWindow);
    EXPECT_EQ(app(payload, fifty)->windows.size(), 1u);
    EXPECT_TRUE(app(payload, fiftyOne)->capabilities.hasVisibleWindow);
    EXPECT_EQ(app(payload, fiftyOne)->appName, "VtFiftyOne") << "no entry: the WM_CLASS class";
    ASSERT_EQ(app(payload, away)->windows.size(), 1u);
    EXPECT_FALSE(app(payload, away)->windows[0].isOnScreen);
    EXPECT_NEAR(*app(payload, faded)->windows.at(0).alpha, 0.5, 1e-6);
    EXPECT_EQ(payload.displays->size(), 1u);
    EXPECT_TRUE(logs.contains("[WindowService] Enriched inventory — "));
    EXPECT_EQ(app(payload, self), nullptr) << "the agent's own windows are not an application";
    for (const auto& a : payload.apps) {
        for (const auto& w : a.windows) EXPECT_NE(w.windowId, std::to_string(ownWindow));
    }
}

TEST_F(X11Desktop, FrameExtentsArePartOfTheBounds) {
    const pid_t owner = ownerProcess();
    TestWindow spec{"VtFramed", "framed", 300, 300, 400, 300};
    spec.decorated = true;
    const auto w = map(owner, spec);
    ASSERT_TRUE(waitFor([&] {
        const auto s = windows->snapshot();
        for (const auto& c : s->windows) {
            if (c.number == w && c.bounds.height > 300) return true;
        }
        return false;
    })) << "openbox frames decorated windows";
    auto* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
    auto* origin = xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, screen->root, 0, 0), nullptr);
    auto* extents = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, w, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
    ASSERT_TRUE(geometry && origin && extents && xcb_get_property_value_length(extents) == 16);
    const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(extents));  // left, right, top, bottom
    EXPECT_GT(e[2], 0u) << "a title bar";
    for (const auto& c : windows->snapshot()->windows) {
        if (c.number != w) continue;
        EXPECT_EQ(c.bounds.x, origin->dst_x - static_cast<double>(e[0]));
        EXPECT_EQ(c.bounds.y, origin->dst_y - static_cast<double>(e[2]));
        EXPECT_EQ(c.bounds.width, geometry->width + static_cast<double>(e[0] + e[1]));
        EXPECT_EQ(c.bounds.height, geometry->height + static_cast<double>(e[2] + e[3]));
    }
    std::free(geometry);
    std::free(origin);
    std::free(extents);
}

TEST_F(X11Desktop, FocusOnThisDesktopAndAcrossDesktops) {
    const pid_t editor = ownerProcess(), viewer = ownerProcess(), far = ownerProcess();
    const auto editorWindow = map(editor, {"VtEditor", "editor", 100, 100, 400, 300});
    const auto viewerWindow = map(viewer, {"VtViewer", "viewer", 200, 200, 400, 300});
    const auto farWindow = map(far, {"VtFar", "far away", 300, 300, 400, 300, "_NET_WM_WINDOW_TYPE_NORMAL", 2});
    desktop::FocusService focus(*platformParts);
    ASSERT_TRUE(activate(viewerWindow));

    const auto here = finish(focus.focusWindow(std::to_string(editorWindow)));
    ASSERT_TRUE(here);
    EXPECT_TRUE(here->success) << here->detail;
    // A window manager slowed down by a loaded machine may answer only after the four frontmost
    // checks; the post-activation raise then ends the ladder.
    EXPECT_TRUE(here->detail.starts_with("same-Space/CGS ") || here->detail.starts_with("same-Space/AX-pre ") ||
                here->detail.starts_with("same-Space/AX-post "))
        << here->detail;
    EXPECT_EQ(windows->activeWindow(), editorWindow);

    const auto across = finish(focus.focusWindow(std::to_string(farWindow)));
    ASSERT_TRUE(across);
    EXPECT_TRUE(across->success) << across->detail;
    EXPECT_TRUE(across->detail.starts_with("cross-Space/")) << across->detail;
    EXPECT_EQ(windows->currentDesktop(), 2u);
    EXPECT_EQ(windows->activeWindow(), farWindow);

    const auto missing = finish(focus.focusWindow("pid-abc"));
    EXPECT_EQ(missing->detail, "Window not found: pid-abc");
}

TEST_F(X11Desktop, TypedFocusActivatesAClientWindowUnderAnInputReservation) {
    const pid_t editor = ownerProcess(), viewer = ownerProcess();
    const auto editorWindow = map(editor, {"VtEditor", "editor", 100, 100, 400, 300});
    const auto viewerWindow = map(viewer, {"VtViewer", "viewer", 200, 200, 400, 300});
    ASSERT_TRUE(activate(viewerWindow));

    core::ManualScheduler queue;
    vantorel::testing::TempDir journalDir;
    const auto journal = input::NativeInputOwnershipJournal::open(journalDir.path() / "input");
    auto host = std::make_shared<operations::fixtures::FakeOperationHost>(queue);
    host->controller = operations::NativeDesktopOperationController::make(
        {[journal] { return journal; }, [&queue](std::function<void()> work) { queue.post(std::move(work)); }});
    // The fixture owns the window system and the applications for the whole test.
    host->platform.accessibility = std::make_shared<platform::LinuxAccessibilityTrust>(display);
    host->platform.windowSystem = std::shared_ptr<platform::WindowSystem>(std::shared_ptr<void>(), windows.get());
    host->platform.applications = std::shared_ptr<platform::RunningApplications>(std::shared_ptr<void>(), apps.get());

    // A window id past 32 bits never reaches the window manager.
    EXPECT_EQ(operations::fixtures::thrownBy([&] {
                  operations::TypedOperationHandlers(host).prepare(
                      protocol::NativeTypedOperation{protocol::NativeTypedOperation::Focus{"4294967296"}});
              }),
              "unsupported");

    const std::string parameters = R"({"windowId":")" + std::to_string(editorWindow) + "\"}";
    operations::fixtures::Dispatch dispatch(queue, "focus", parameters);
    const auto result = dispatch.run(operations::TypedOperationHandlers(host).prepare(dispatch.operation).start);
    EXPECT_EQ(result.kind, authority::NativeOperationEffectResult::Kind::succeeded);
    EXPECT_TRUE(waitFor([&] { return windows->activeWindow() == editorWindow; }));
    queue.runPending();
    EXPECT_FALSE(journal->snapshot().operation.has_value());
}

TEST_F(X11Desktop, CatalogueAndLaunchThroughGio) {
    vantorel::testing::TempDir caches;
    desktop::AppLauncherService launcher(*platformParts, {caches.path(), "/usr/share/applications", {}});
    core::LogCapture logs;
    launcher.warmup();
    EXPECT_TRUE(logs.contains("— 2 apps (2 new, 0 modified, 0 unchanged, 0 removed)")) << "no NoDisplay, no Hidden";
    const auto installed = launcher.getInstalledApps();
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].bundleId, "org.vantorel.Editor.desktop");
    ASSERT_TRUE(installed[0].iconHash);
    EXPECT_EQ(launcher.getAppIcons({}).size(), 2u);

    // A running editor whose only window is 100 x 100 is activated, not started again.
    const pid_t editor = ownerProcess();
    const auto big = map(editor, {"VtEditor", "big enough", 100, 100, 100, 100});
    fs::remove(launchRecord());
    auto activated = finish(launcher.launchApp("org.vantorel.Editor.desktop"));
    ASSERT_TRUE(activated && *activated);
    EXPECT_TRUE(logs.contains("[AppLauncher] 🔄 App running with visible windows — activating: org.vantorel.Editor.desktop"));
    EXPECT_TRUE(waitFor([&] { return windows->activeWindow() == big; }));

    // At 99 x 99 it is started from its entry, by the recording launcher.
    xcb_destroy_window(conn, big);
    map(editor, {"VtEditor", "too small", 100, 100, 99, 99});
    auto opened = finish(launcher.launchApp("org.vantorel.Editor.desktop"));
    ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE(logs.contains(
        "[AppLauncher] 🚀 Opening bundle (running without usable windows): org.vantorel.Editor.desktop"));
    EXPECT_TRUE(waitFor([] { return vantorel::testing::readText(launchRecord()) == "org.vantorel.Editor.desktop\n"; },
                        15000));

    auto refused = finish(launcher.launchApp("../../bin/sh"));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().description(), "App '../../bin/sh' not found in any Applications directory");
    EXPECT_FALSE(launcher.applicationURL("org.vantorel.Daemon.desktop"));
}

TEST_F(X11Desktop, HumanDesktopCommandsUnderOpenbox) {
    const pid_t editor = ownerProcess(), viewer = ownerProcess();
    const auto editorWindow = map(editor, {"VtEditor", "editor", 100, 100, 400, 300});
    const auto viewerWindow = map(viewer, {"VtViewer", "viewer", 200, 200, 400, 300});
    desktop::FocusService focus(*platformParts);
    // Input trust on X is the XTest extension; the runner's Xvfb has it.
    platform::LinuxAccessibilityTrust trust(display);
    ASSERT_TRUE(trust.isProcessTrusted());
    desktop::NativeHumanDesktopSystem system(*platformParts, focus, trust);
    const auto fence = operations::NativeEffectFence::create(scheduler, [] {});
    std::vector<bool> reports;
    const auto start = [&](const input::NativeHumanDesktopController::Prepared& prepared) {
        return prepared.start(*fence, [&](bool ok) { reports.push_back(ok); });
    };
    const auto refusal = [&](const input::NativeRemoteInput& command) -> std::string {
        try {
            system.prepare(command);
            return "ok";
        } catch (const input::NativeHumanInputFailure& failure) {
            return std::string(input::toString(failure.error()));
        }
    };
    using Command = input::NativeRemoteInput;
    using Start = input::NativeHumanDesktopController::Start;

    ASSERT_TRUE(activate(viewerWindow));
    // With a title: raised, then verified 200 ms later.
    const auto named = system.prepare(Command::FocusWindow{std::to_string(editorWindow), "r-1", {}, {}, "editor"});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(start(named), Start::pending);
    ASSERT_TRUE(waitFor([&] { return !reports.empty(); }));
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_EQ(windows->activeWindow(), editorWindow);

    // Without bundle, name and title: done once raised.
    EXPECT_EQ(start(system.prepare(Command::FocusWindow{std::to_string(viewerWindow), "r-2", {}, {}, {}})),
              Start::completed);
    EXPECT_TRUE(waitFor([&] { return windows->activeWindow() == viewerWindow; }));

    EXPECT_EQ(refusal(Command::FocusWindow{"0", "r-3", {}, {}, {}}), "invalid");
    // The editor's entry names it by its window class; a bundle differing in letter case is stale.
    EXPECT_EQ(refusal(Command::FocusWindow{std::to_string(editorWindow), "r-4", "org.vantorel.Editor.desktop", {}, {}}),
              "ok");
    EXPECT_EQ(refusal(Command::FocusWindow{std::to_string(editorWindow), "r-5", "org.vantorel.editor.desktop", {}, {}}),
              "stale");
}

}  // namespace

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    writeFixture();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    ::testing::AddGlobalTestEnvironment(new Openbox);
    return RUN_ALL_TESTS();
}
