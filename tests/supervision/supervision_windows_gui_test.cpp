// Supervision of a real X client: openbox on the runner's Xvfb, windows made here for a child process
// of ours (their _NET_WM_PID), this user's /proc, and the window contexts in a temporary database.
// The cycles run on virtual time; the window manager and the processes are real.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/main_thread.h"
#include "platform/child_process.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/xcb_connection.h"
#include "platform/process_table.h"
#include "supervision_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Openbox on the runner's display, for the whole binary.
class Openbox final : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !fs::exists("/usr/bin/openbox")) return;
        const fs::path rc = fs::path(std::getenv("HOME")) / "openbox-rc.xml";
        vantorel::testing::writeText(rc, R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>
  <desktops><number>2</number><firstdesk>1</firstdesk></desktops>
</openbox_config>
)");
        auto started = platform::spawnProcess({"/usr/bin/openbox", {"--sm-disable", "--config-file", rc.string()},
                                               {std::string("DISPLAY=") + display, "HOME=" + std::string(std::getenv("HOME"))}});
        if (!started) return;
        pid = *started;
        platform::EwmhWindowSystem windows(std::make_shared<platform::XDisplay>(std::string(display)));
        ready = waitFor([&] { return windows.snapshot().has_value() && windows.currentDesktop().has_value(); });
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

class SupervisionX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Openbox::ready) GTEST_SKIP() << "needs openbox on an X display";
        conn = xcb_connect(std::getenv("DISPLAY"), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        windows = std::make_unique<platform::EwmhWindowSystem>(
            std::make_shared<platform::XDisplay>(std::string(std::getenv("DISPLAY"))));
        applications = std::make_unique<platform::WindowOwnerApplications>(*windows, entries);
        windows->requestDesktop(0);
        ASSERT_TRUE(waitFor([&] { return windows->currentDesktop() == 0u; }));
        auto child = platform::spawnProcess({"/bin/sleep", {"600"}, {}});
        ASSERT_TRUE(child);
        owner = *child;
    }
    void TearDown() override {
        if (!conn) return;
        for (const auto w : made) xcb_destroy_window(conn, w);
        xcb_flush(conn);
        xcb_disconnect(conn);
        if (owner > 0) {
            ::kill(owner, SIGKILL);
            ::waitpid(owner, nullptr, 0);
        }
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }

    // Maps a normal window of the owner process and waits until openbox manages it.
    xcb_window_t map(const std::string& title, int width = 400, int height = 300) {
        const xcb_window_t w = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const std::uint32_t pid = static_cast<std::uint32_t>(owner);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const std::string wmClass = std::string("VtBrowser") + '\0' + "VtBrowser" + '\0';
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(),
                            wmClass.data());
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                            title.data());
        const std::uint32_t type = atom("_NET_WM_WINDOW_TYPE_NORMAL");
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        const std::uint32_t hints[] = {2, 0, 0, 0, 0};  // no decorations
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, 5,
                            hints);
        xcb_size_hints_t size{};
        xcb_icccm_size_hints_set_size(&size, 1, width, height);
        xcb_icccm_size_hints_set_min_size(&size, width, height);
        xcb_icccm_set_wm_normal_hints(conn, w, &size);
        made.push_back(w);
        const auto managed = [&] {
            const auto snapshot = windows->snapshot();
            if (!snapshot) return false;
            for (const auto& c : snapshot->windows)
                if (c.number == w && c.viewable && c.desktop) return true;
            return false;
        };
        // A window mapped while openbox is still starting can be missed: map it again then.
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            if (attempt > 0) xcb_unmap_window(conn, w);
            xcb_map_window(conn, w);
            xcb_flush(conn);
            ok = waitFor(managed, 5000);
        }
        EXPECT_TRUE(ok) << "openbox did not manage " << title << ": " << describe(w);
        return w;
    }

    std::string describe(xcb_window_t w) {
        const auto snapshot = windows->snapshot();
        if (!snapshot) return "no snapshot";
        std::string out = std::to_string(snapshot->windows.size()) + " clients";
        for (const auto& c : snapshot->windows)
            if (c.number == w)
                out += "; ours: viewable " + std::to_string(c.viewable) + ", desktop " +
                       (c.desktop ? std::to_string(*c.desktop) : std::string("none"));
        return out;
    }

    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    std::unique_ptr<platform::EwmhWindowSystem> windows;
    platform::FakeDesktopEntries entries;
    std::unique_ptr<platform::WindowOwnerApplications> applications;
    pid_t owner = -1;
    std::vector<xcb_window_t> made;
};

TEST_F(SupervisionX11, WindowsOfARealClientBecomeContexts) {
    map("x - Google Chrome");
    map("x - Google Chrome");  // the same title twice
    map("Picture in Picture");
    map("narrow", 40, 600);

    vantorel::testing::SupervisionRig rig;
    auto service = std::make_unique<supervision::WorkflowSupervisionService>(
        rig.scheduler, *rig.database,
        supervision::SupervisionPlatform{std::make_shared<platform::ProcProcessTable>(platform::ProcProcessTable::system()),
                                         windows.get(), applications.get(), nullptr});
    const std::string id = "vtbrowser";
    ASSERT_EQ(service->sessions().count(id), 1u) << "the window owner is a regular application";
    const auto& session = service->sessions().at(id);
    EXPECT_EQ(session.anchorPid, owner);
    EXPECT_EQ(session.anchorWindowTitle, "x - Google Chrome");
    auto contexts = rig.database->getWindowContextsForSession(id);
    ASSERT_EQ(contexts.size(), 1u) << "one for the equal titles; none for the helper and the narrow window";
    EXPECT_EQ(contexts[0].window_fingerprint, id + "|x");
    EXPECT_EQ(contexts[0].normalized_title, "x");
    EXPECT_TRUE(contexts[0].is_active);
    ASSERT_TRUE(contexts[0].window_id);
    EXPECT_NE(std::find(made.begin(), made.end(), static_cast<xcb_window_t>(*contexts[0].window_id)), made.end());

    // Every window closed: the contexts go inactive, the titles stay.
    for (const auto w : made) xcb_destroy_window(conn, w);
    xcb_flush(conn);
    made.clear();
    ASSERT_TRUE(waitFor([&] {
        for (const auto& c : windows->snapshot()->windows)
            if (c.pid == owner) return false;
        return true;
    }));
    rig.scheduler.advance(std::chrono::seconds(60));
    contexts = rig.database->getWindowContextsForSession(id);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_FALSE(contexts[0].is_active);
    EXPECT_EQ(service->sessions().at(id).lastWindowTitle, "x - Google Chrome");
    EXPECT_EQ(service->sessions().at(id).state, protocol::ActivityState::idleObserved) << "its process still runs";
}

}  // namespace

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    ::testing::AddGlobalTestEnvironment(new Openbox);
    return RUN_ALL_TESTS();
}
