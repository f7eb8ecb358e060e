// The reveal effect end to end on a real desktop: openbox on the runner's Xvfb, the file manager as
// a python3-dbusmock object on a private bus, and a window that belongs to the file manager's
// process. The file manager's window comes to the front only after it acknowledged the request.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <cstdlib>
#include <cstring>

#include "core/main_thread.h"
#include "core/scheduler.h"
#include "files/search/file_manager_reveal.h"
#include "grants_fixture.h"
#include "platform/child_process.h"
#include "platform/file_manager_automation.h"
#include "platform/linux/dbus_file_manager.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "support/private_bus.h"
#include "support/event_loop.h"
#include "support/openbox.h"
#include "support/granted_roots.h"

namespace {

namespace fs = std::filesystem;
namespace vt = vantorel::testing;
using namespace vantorel;
using namespace std::chrono_literals;

std::optional<std::string> displayName() {
    const char* name = std::getenv("DISPLAY");
    if (!name) return std::nullopt;
    return std::string(name);
}

using vt::Openbox;

class RevealOnADesktop : public vt::GrantedFolders {
protected:
    void SetUp() override {
        if (!Openbox::ready) GTEST_SKIP() << "needs openbox on an X display";
        if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
        ASSERT_TRUE(bus.startMock(platform::FileManager::kService, platform::FileManager::kPath,
                                  platform::FileManager::kInterface));
        ASSERT_TRUE(bus.addMethod(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems", "ass", "",
                                  ""));
        vt::writeText(platform::StandInFileManagerAutomation::standInFile(dataFolder.path()), "granted");
        docs = tree.folder("Docs");
        manager->saveBookmark(docs);
        file = tree.file("Docs/Report.pdf", "%PDF-1.4\n");
        conn = xcb_connect(std::getenv("DISPLAY"), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    }
    void TearDown() override {
        if (!conn) return;
        for (const auto w : made) xcb_destroy_window(conn, w);
        xcb_flush(conn);
        xcb_disconnect(conn);
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }
    // A normal window claiming `pid`, mapped and managed.
    xcb_window_t window(std::uint32_t pid, const char* title) {
        const xcb_window_t w = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const xcb_atom_t normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &normal);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            std::strlen(title), title);
        xcb_map_window(conn, w);
        xcb_flush(conn);
        made.push_back(w);
        EXPECT_TRUE(vt::waitUntil([&] {
            const auto snapshot = windows->snapshot();
            if (!snapshot) return false;
            for (const auto& c : snapshot->windows) {
                if (c.number == w && c.viewable) return true;
            }
            return false;
        }, 15000));
        return w;
    }

    files::FileManagerReveal::Effect prepare() {
        auto reference = files::NativeFileReference::make(file, vt::grantedNow({docs}));
        EXPECT_TRUE(reference);
        auto effect = files::FileManagerReveal::prepare(
            {fileManager, automation, applications, 2000ms, &scheduler},
            std::shared_ptr<const files::NativeFileReference>(std::move(*reference)), "rev-1",
            [roots = vt::grantedNow({docs})] { return roots; }, [] { return std::string("rev-1"); });
        EXPECT_TRUE(effect);
        return effect ? *effect : files::FileManagerReveal::Effect{};
    }

    vt::PrivateBus bus;
    vt::TempDir dataFolder;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::shared_ptr<platform::DBusFileManager> fileManager = std::make_shared<platform::DBusFileManager>(bus.connection(), scheduler);
    std::shared_ptr<platform::StandInFileManagerAutomation> automation =
        std::make_shared<platform::StandInFileManagerAutomation>(dataFolder.path(),
                                                                 [this] { return fileManager->ownerName().has_value(); });
    std::shared_ptr<platform::XDisplay> display = std::make_shared<platform::XDisplay>(displayName());
    std::unique_ptr<platform::EwmhWindowSystem> windows = std::make_unique<platform::EwmhWindowSystem>(display);
    platform::GioDesktopEntries entries{{}};
    std::shared_ptr<platform::WindowOwnerApplications> applications =
        std::make_shared<platform::WindowOwnerApplications>(*windows, entries);
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    std::vector<xcb_window_t> made;
    fs::path docs, file;
};

TEST_F(RevealOnADesktop, TheFileManagerComesForwardAfterItsAnswer) {
    const auto owner = static_cast<std::uint32_t>(bus.mockPid(platform::FileManager::kService));
    const xcb_window_t fileManagerWindow = window(owner, "Files");
    const auto other = platform::spawnProcess({"/bin/sleep", {"60"}, {}});
    ASSERT_TRUE(other);
    const xcb_window_t otherWindow = window(static_cast<std::uint32_t>(*other), "Other");
    windows->requestActivation(otherWindow);
    ASSERT_TRUE(vt::waitUntil([&] { return windows->activeWindow() == otherWindow; }, 5000));

    std::vector<operations::NativeDesktopOperationSignal> reported;
    auto fence = operations::NativeEffectFence::create(scheduler, [] {});
    const auto result = prepare()(*fence, [&](operations::NativeDesktopOperationSignal s) { reported.push_back(s); });
    // Seen active at once, or watched on the event loop until the window manager followed.
    if (result.kind == authority::NativeOperationEffectResult::Kind::accepted) {
        ASSERT_TRUE(vt::waitUntil([&] { return !reported.empty(); }, 5000));
        EXPECT_EQ(reported, std::vector{operations::NativeDesktopOperationSignal::settled(true)});
    } else {
        EXPECT_EQ(result.kind, authority::NativeOperationEffectResult::Kind::succeeded);
        EXPECT_TRUE(reported.empty());
    }
    EXPECT_EQ(windows->activeWindow(), fileManagerWindow);
    EXPECT_EQ(bus.callCount(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems"), 1);

    ::kill(*other, SIGTERM);
    platform::waitForExitCode(*other);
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
