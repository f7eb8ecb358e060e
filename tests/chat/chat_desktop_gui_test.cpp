// Chat presentation on a real desktop: the binary's own X server with openbox, installed entries
// written as .desktop files in the test's data folder and read through GIO, windows of child
// processes, previews captured from the X server, and the file manager as a python3-dbusmock
// object on a private bus. An application is shown and its preview is a JPEG of its window; a
// document is revealed through one ShowItems and the file manager's window comes forward.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "../files/grants_fixture.h"
#include "support/private_bus.h"
#include "chat/chat_document_bridges.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "desktop/desktop_platform.h"
#include "files/search/native_scoped_file_match.h"
#include "media/screenshot_service.h"
#include "platform/child_process.h"
#include "platform/file_manager_automation.h"
#include "platform/linux/dbus_file_manager.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/x11_screen_image_capture.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "platform/window_elements.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/granted_roots.h"

namespace vantorel::chat {
namespace {

namespace fs = std::filesystem;
namespace vt = vantorel::testing;

constexpr const char* kEditor = "org.example.ChatEditor.desktop";
constexpr const char* kFiles = "org.example.ChatFiles.desktop";

// The binary's X server, its window manager, and the installed entries.
class DesktopEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        const fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
        for (const auto& [id, name, wmClass] : {std::tuple{kEditor, "Chat Editor", "ChatEditor"},
                                                std::tuple{kFiles, "Chat Files", "ChatFiles"}}) {
            vt::writeText(applications / id, std::string("[Desktop Entry]\nType=Application\nName=") + name +
                                                  "\nExec=/bin/true\nStartupWMClass=" + wmClass + "\n");
        }
        server = std::make_unique<vt::OwnXServer>(
            "1024x768x24", std::vector<std::string>{"+extension", "MIT-SHM", "+extension", "Composite"});
        if (server->display().empty() || !fs::exists("/usr/bin/openbox")) return;
        const fs::path rc = fs::path(std::getenv("HOME")) / "openbox-rc.xml";
        vt::writeText(rc, R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
</openbox_config>
)");
        auto started = platform::spawnProcess({"/usr/bin/openbox", {"--sm-disable", "--config-file", rc.string()},
                                               {"DISPLAY=" + server->display(), "HOME=" + std::string(std::getenv("HOME"))}});
        if (!started) return;
        openbox = *started;
        platform::EwmhWindowSystem windows(std::make_shared<platform::XDisplay>(server->display()));
        ready = vt::waitUntil([&] { return windows.snapshot().has_value(); }, 10000);
    }
    void TearDown() override {
        if (openbox > 0) {
            ::kill(openbox, SIGTERM);
            ::waitpid(openbox, nullptr, 0);
        }
        server.reset();
    }
    static inline std::unique_ptr<vt::OwnXServer> server;
    static inline pid_t openbox = -1;
    static inline bool ready = false;
};

// Runs the presentation on the event loop; the failure, or none when it delivered.
std::optional<ChatActionFailure> run(QCoro::Task<void> task) {
    auto outcome = [](QCoro::Task<void> inner) -> QCoro::Task<std::optional<ChatActionFailure>> {
        try {
            co_await std::move(inner);
        } catch (const ChatActionError& error) {
            co_return error.error();
        } catch (const std::exception&) {
            co_return ChatActionFailure::unavailable;
        }
        co_return std::nullopt;
    };
    auto out = std::make_shared<std::optional<std::optional<ChatActionFailure>>>();
    vt::keepResult(outcome(std::move(task)), out);
    EXPECT_TRUE(vt::waitUntil([&] { return out->has_value(); }, 20000));
    return out->value_or(ChatActionFailure::busy);
}

class ChatOnADesktop : public vt::GrantedFolders {
protected:
    void SetUp() override {
        if (!DesktopEnvironment::ready) GTEST_SKIP() << "needs Xvfb and openbox";
        if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
        const auto display = DesktopEnvironment::server->display();
        xdisplay = std::make_shared<platform::XDisplay>(display);
        windows = std::make_unique<platform::EwmhWindowSystem>(xdisplay);
        applications = std::make_shared<platform::WindowOwnerApplications>(*windows, entries);
        elements = std::make_unique<platform::ClientWindowElements>(*windows);
        displays = std::make_unique<platform::LinuxDisplayList>(xdisplay);
        desktop = std::make_unique<desktop::DesktopPlatform>(scheduler, *windows, *applications, *elements, entries,
                                                             *displays, nullptr);
        capturer = std::make_shared<platform::X11DisplayCapture>(xdisplay, scheduler, nullptr);
        screenshots = std::make_shared<media::ScreenshotService>(media::ScreenshotService::Dependencies{
            scheduler, capturer,
            std::make_shared<platform::X11ScreenImageCapture>(capturer, scheduler, *windows, *applications, nullptr),
            [list = displays.get()]() -> std::optional<uint32_t> {
                for (const auto& d : list->displays())
                    if (d.isMain) return d.id;
                return std::nullopt;
            }});

        // The services as the agent binds them.
        auto presentation = std::make_shared<ChatPresentationServices>();
        presentation->platform = desktop.get();
        presentation->accessibilityTrusted = [] { return true; };
        presentation->screenCaptureAllowed = [] { return true; };
        presentation->screenLocked = [] { return false; };
        presentation->presentationURL = [this](const std::string& id) -> std::optional<fs::path> {
            auto entry = entries.entry(id);
            if (!entry || entry->id != id) return std::nullopt;
            return entry->path;
        };
        presentation->captureWindowImage = [this](protocol::ShowAppWindow window,
                                                  std::string bundle) -> QCoro::Task<std::optional<QImage>> {
            auto captured = co_await screenshots->captureWindowImage(std::move(window), std::move(bundle));
            if (!captured) co_return std::nullopt;
            co_return captured->image.image;
        };
        presentation_ = presentation;
        documents->presentation = presentation;
        documents->registry = registry;
        documents->folderContext = [this] { return manager->folderGrantContext(); };
        useDesktopDocumentBridges(*documents, nullptr, {fileManager, automation, applications, std::chrono::milliseconds(1000),
                                                        &scheduler});

        conn = xcb_connect(display.c_str(), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    }
    void TearDown() override {
        if (conn) {
            for (const auto w : made) xcb_destroy_window(conn, w);
            xcb_flush(conn);
            xcb_disconnect(conn);
        }
        for (const pid_t child : children) {
            ::kill(child, SIGTERM);
            platform::waitForExitCode(child);
        }
    }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }
    pid_t child() {
        const auto started = platform::spawnProcess({"/bin/sleep", {"60"}, {}});
        EXPECT_TRUE(started);
        children.push_back(*started);
        return *started;
    }
    // A normal window of `pid` with a WM_CLASS and a solid colour, mapped and seen by the manager.
    xcb_window_t window(std::uint32_t pid, const std::string& wmClass, const char* title, std::uint32_t colour) {
        const xcb_window_t w = xcb_generate_id(conn);
        const std::uint32_t values[] = {colour};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, 320, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        const std::string classes = wmClass + '\0' + wmClass + '\0';
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(classes.size()), classes.data());
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            std::uint32_t(std::strlen(title)), title);
        xcb_map_window(conn, w);
        xcb_flush(conn);
        made.push_back(w);
        EXPECT_TRUE(vt::waitUntil([&] {
            const auto snapshot = windows->snapshot();
            if (!snapshot) return false;
            for (const auto& c : snapshot->windows)
                if (c.number == w && c.viewable) return true;
            return false;
        }, 15000));
        return w;
    }
    // Another application's window is active, so a presentation has to bring its own forward.
    void focusSomethingElse() {
        const xcb_window_t other = window(std::uint32_t(child()), "SomethingElse", "Something else", 0x808080);
        // A loaded manager can drop a request that comes while it is still settling the new
        // window: ask again each second until it is active.
        auto asked = std::chrono::steady_clock::time_point{};
        ASSERT_TRUE(vt::waitUntil([&] {
            if (windows->activeWindow() == other) return true;
            if (const auto now = std::chrono::steady_clock::now(); now - asked >= std::chrono::seconds(1)) {
                windows->requestActivation(other);
                asked = now;
            }
            return false;
        }, 10000));
    }

    vt::PrivateBus bus;
    vt::TempDir dataFolder;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::shared_ptr<platform::XDisplay> xdisplay;
    std::unique_ptr<platform::EwmhWindowSystem> windows;
    platform::GioDesktopEntries entries{{}};
    std::shared_ptr<platform::WindowOwnerApplications> applications;
    std::unique_ptr<platform::ClientWindowElements> elements;
    std::unique_ptr<platform::LinuxDisplayList> displays;
    std::unique_ptr<desktop::DesktopPlatform> desktop;
    std::shared_ptr<platform::X11DisplayCapture> capturer;
    std::shared_ptr<media::ScreenshotService> screenshots;
    std::shared_ptr<const ChatPresentationServices> presentation_;
    std::shared_ptr<platform::DBusFileManager> fileManager =
        std::make_shared<platform::DBusFileManager>(bus.connection(), scheduler);
    std::shared_ptr<platform::StandInFileManagerAutomation> automation =
        std::make_shared<platform::StandInFileManagerAutomation>(dataFolder.path(),
                                                                 [this] { return fileManager->ownerName().has_value(); });
    std::shared_ptr<files::NativeScopedFileRegistry> registry = std::make_shared<files::NativeScopedFileRegistry>(clock);
    std::shared_ptr<ChatDocumentServices> documents = std::make_shared<ChatDocumentServices>();
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    std::vector<xcb_window_t> made;
    std::vector<pid_t> children;
};

TEST_F(ChatOnADesktop, ShowsARunningApplicationAndPreviewsItsWindow) {
    const xcb_window_t editor = window(std::uint32_t(child()), "ChatEditor", "Notes - Chat Editor", 0x2060c0);
    focusSomethingElse();

    std::optional<ChatPreviewImage> preview;
    EXPECT_EQ(run(presentApp(presentation_, {kEditor, {}, {}}, false, [] {},
                             [&](std::optional<ChatPreviewImage> image) { preview = std::move(image); })),
              std::nullopt);
    EXPECT_EQ(windows->activeWindow(), editor);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->mimeType, "image/jpeg");
    const QImage image = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(preview->data)), "JPEG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(preview->width, image.width());
    EXPECT_EQ(preview->height, image.height());
    // The window's own colour, not the desktop around it.
    const QColor middle = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_NEAR(middle.red(), 0x20, 12);
    EXPECT_NEAR(middle.green(), 0x60, 12);
    EXPECT_NEAR(middle.blue(), 0xc0, 12);

    // An entry with no running copy: nothing to show.
    for (const auto w : made) xcb_destroy_window(conn, w);
    xcb_flush(conn);
    made.clear();
    ASSERT_TRUE(vt::waitUntil([&] {
        const auto snapshot = windows->snapshot();
        if (!snapshot) return false;
        for (const auto& c : snapshot->windows)
            if (c.number == editor) return false;
        return true;
    }, 5000));
    EXPECT_EQ(run(presentApp(presentation_, {kEditor, {}, {}}, false, [] {}, [](auto) {})), ChatActionFailure::changed);
}

TEST_F(ChatOnADesktop, RevealsADocumentInTheFileManagerOnItsBus) {
    ASSERT_TRUE(bus.startMock(platform::FileManager::kService, platform::FileManager::kPath,
                              platform::FileManager::kInterface));
    ASSERT_TRUE(bus.addMethod(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems", "ass", "", ""));
    vt::writeText(platform::StandInFileManagerAutomation::standInFile(dataFolder.path()), "granted");
    const fs::path docs = tree.folder("Docs");
    const fs::path report = tree.file("Docs/Report.txt", "numbers");
    manager->saveBookmark(docs);
    const auto selection = scopeOf({selectionOf(docs)});
    std::shared_ptr<files::NativeFileReference> reference(
        files::NativeFileReference::make(report, testing::grantedNow({docs})).value());
    const std::string version = reference->version();
    const files::NativeScopedFileTransportContext transport{"attempt-1", "owner", "session"};
    files::NativeScopedFileMatch match{report, reference, protocol::FileKind::other, 0.9};
    const auto fileId = registry->install({match}, {transport, "conn"}, selection, false).value().at(0).fileId;

    // The file manager process's window already shows the folder, behind another application.
    const auto owner = static_cast<std::uint32_t>(bus.mockPid(platform::FileManager::kService));
    const xcb_window_t files = window(owner, "ChatFiles", "Docs - Chat Files", 0xc0a020);
    focusSomethingElse();

    std::optional<ChatPreviewImage> preview;
    EXPECT_EQ(run(presentDocument(documents, {fileId, version, "conn", selection.fingerprint}, false, transport, [] {},
                                  [&](std::optional<ChatPreviewImage> image) { preview = std::move(image); })),
              std::nullopt);
    EXPECT_EQ(bus.callCount(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems"), 1);
    EXPECT_EQ(windows->activeWindow(), files);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->mimeType, "image/jpeg");

    // Consent withdrawn: nothing is sent to the file manager.
    vt::writeText(platform::StandInFileManagerAutomation::standInFile(dataFolder.path()), "denied");
    focusSomethingElse();
    EXPECT_EQ(run(presentDocument(documents, {fileId, version, "conn", selection.fingerprint}, false, transport, [] {},
                                  [](auto) {})),
              ChatActionFailure::unavailable);
    EXPECT_EQ(bus.callCount(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems"), 1);
}

}  // namespace
}  // namespace vantorel::chat

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    ::testing::AddGlobalTestEnvironment(new vantorel::chat::DesktopEnvironment);
    return RUN_ALL_TESTS();
}
