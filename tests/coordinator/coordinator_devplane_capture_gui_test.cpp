// "OPEN_FILE_AND_CAPTURE" and "REVEAL_FILE_AND_CAPTURE" from devplane's signalling server on a real
// desktop: openbox on the runner's Xvfb, the file manager as a python3-dbusmock object on a private
// bus (its window is mapped by the test, with the mock's pid, once ShowItems arrives), and GIO's
// default applications from a fixture XDG data folder whose text handler is a recording launcher
// that maps a window of its own. The picture, a real grab of the screen, is taken only once the
// window is on the screen, and shows it. A plain
// open of the same file answers its launch and its opening separately.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../files/files_test_support.h"
#include "support/private_bus.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "desktop/desktop_platform.h"
#include "devplane_rig.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/search/file_launcher_service.h"
#include "platform/child_process.h"
#include "platform/linux/dbus_file_manager.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/gio_file_opener.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/linux_workspace.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/x11_screen_image_capture.h"
#include "media/screenshot_service.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "platform/window_elements.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"
#include "support/openbox.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace vt = vantorel::testing;
using namespace vantorel;

constexpr char kCaptureProject[] = "demo-coordinator-capture";
constexpr const char* kHandlerClass = "org.vantorel.Recorder";

fs::path fixtureRoot() { return fs::path(std::getenv("VT_TEST_HOME")) / "capture-fixture"; }
// One line per launch: the launched window's pid, then the file.
fs::path launchRecord() { return fixtureRoot() / "launches.txt"; }

std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// xcb helpers shared by the test and the launched window.
xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
    auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
}

// The colours the handler's and the file manager's windows are filled with (0xRRGGBB).
constexpr std::uint32_t kHandlerColour = 0x00c000;
constexpr std::uint32_t kFilesColour = 0xc000c0;

// A normal 300 x 200 window of one colour claiming `pid`, with a window class and a title, mapped.
xcb_window_t mapWindow(xcb_connection_t* conn, std::uint32_t pid, const std::string& wmClass, const std::string& title,
                       std::uint32_t colour) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const xcb_window_t w = xcb_generate_id(conn);
    const std::uint32_t background[] = {colour};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 120, 90, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, background);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom(conn, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    const xcb_atom_t normal = atom(conn, "_NET_WM_WINDOW_TYPE_NORMAL");
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom(conn, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &normal);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom(conn, "_NET_WM_NAME"), atom(conn, "UTF8_STRING"), 8,
                        title.size(), title.data());
    const std::string classes = wmClass + '\0' + wmClass + '\0';
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, classes.size(),
                        classes.data());
    xcb_map_window(conn, w);
    xcb_flush(conn);
    return w;
}

// The launched application: this binary with "--map-window", which maps its window and waits to be ended.
int runLaunchedWindow(const char* title) {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) return 2;
    mapWindow(conn, static_cast<std::uint32_t>(::getpid()), kHandlerClass, title, kHandlerColour);
    for (;;) ::pause();
}

// The fixture data folder: plain text opens with the recording launcher (which records and becomes
// this binary's window); nothing handles any other type. The system's MIME database beside it.
void writeFixture(const fs::path& self) {
    const fs::path data = fixtureRoot() / "data";
    const fs::path recorder = fixtureRoot() / "record-open";
    vt::writeText(recorder, "#!/bin/sh\necho \"$$ $1\" >> '" + launchRecord().string() + "'\nexec '" + self.string() +
                                "' --map-window \"$(basename \"$1\")\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    vt::writeText(data / "applications" / "org.vantorel.Recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                      " %f\nMimeType=text/plain;\n");
    vt::writeText(data / "applications" / "mimeapps.list",
                  "[Default Applications]\ntext/plain=org.vantorel.Recorder.desktop\n");
    std::error_code ignored;
    fs::create_directory_symlink("/usr/share/mime", data / "mime", ignored);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
}

using vt::Openbox;

class CoordinatorCaptureDevplane : public vt::DevplaneSuite<kCaptureProject> {
protected:
    void SetUp() override {
        if (!Openbox::ready) GTEST_SKIP() << "needs openbox on an X display";
        if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        ASSERT_TRUE(bus.startMock(platform::FileManager::kService, platform::FileManager::kPath,
                                  platform::FileManager::kInterface));
        ASSERT_TRUE(bus.addMethod(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems", "ass", "", ""));
        conn = xcb_connect(std::getenv("DISPLAY"), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(conn));
    }
    void TearDown() override {
        for (const auto& line : readLines(launchRecord())) {
            const auto pid = std::atoi(line.c_str());
            if (pid > 0) ::kill(pid, SIGTERM);
        }
        fs::remove(launchRecord());
        if (!conn) return;
        for (const auto w : made) xcb_destroy_window(conn, w);
        xcb_flush(conn);
        xcb_disconnect(conn);
    }
    int shown() { return bus.callCount(platform::FileManager::kService, platform::FileManager::kPath, "ShowItems"); }
    // The titles of the viewable windows of a class, as the window manager lists them now.
    std::vector<std::string> titlesOf(const std::string& wmClass) {
        std::vector<std::string> titles;
        for (const auto& [title, frame] : framesOf(wmClass)) titles.push_back(title);
        return titles;
    }
    std::vector<std::pair<std::string, platform::WindowFrame>> framesOf(const std::string& wmClass) {
        std::vector<std::pair<std::string, platform::WindowFrame>> frames;
        if (const auto snapshot = windows->snapshot())
            for (const auto& w : snapshot->windows)
                if (w.viewable && w.className == wmClass) frames.emplace_back(w.title.value_or(""), w.bounds);
        return frames;
    }

    vt::PrivateBus bus;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    xcb_connection_t* conn = nullptr;
    std::vector<xcb_window_t> made;
    std::shared_ptr<platform::XDisplay> display = std::make_shared<platform::XDisplay>(std::string(std::getenv("DISPLAY")));
    std::unique_ptr<platform::EwmhWindowSystem> windows = std::make_unique<platform::EwmhWindowSystem>(display);
};

TEST_F(CoordinatorCaptureDevplane, ThePictureWaitsForTheHandlersOrTheFileManagersWindow) {
    vt::TempTree tree;
    const auto docs = tree.folder("Docs");
    const auto report = tree.file("Docs/report-q3.txt", "quarter three");
    // Binary content of no known type: nothing handles it.
    tree.file("Docs/report-q3.vtblob", std::string("\x00\x9f\x01\xfe\x02\x00\xd7", 7));
    auto bookmarks = std::make_shared<files::BookmarkManager>(std::make_shared<vt::MemoryBookmarkPreferences>(),
                                                              files::NativeFolderGrantJournal::provider(tree / "grants"));
    bookmarks->saveBookmark(docs);
    auto fileManager = std::make_shared<platform::DBusFileManager>(bus.connection(), scheduler);
    auto opener = std::make_shared<platform::GioFileOpener>(std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"}, {"HOME", std::getenv("HOME")}, {"DISPLAY", std::getenv("DISPLAY")}});
    auto launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
        scheduler, bookmarks, nullptr, opener, fileManager, nullptr, tree / "home", {}});
    platform::GioDesktopEntries entries{platform::LinuxWorkspace::openerEnvironment(
        {{"DISPLAY", std::getenv("DISPLAY")}, {"HOME", std::getenv("HOME")}})};
    platform::WindowOwnerApplications applications(*windows, entries);
    platform::ClientWindowElements elements(*windows);
    platform::LinuxDisplayList displayList(display);

    vt::DevplaneRig rig(*devplane, kCaptureProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-CAPTURE-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->setFileServices(bookmarks, launcher);
    coordinator->desktop().setFileViewer(fileManager);
    coordinator->desktop().setFocusPlatform(desktop::DesktopPlatform{scheduler, *windows, applications, elements, entries, displayList});
    // The real screen grab; each picture also notes which of the awaited windows were on the screen
    // when it was taken, and where the newest one was.
    auto grabber = std::make_shared<platform::X11DisplayCapture>(display, scheduler, nullptr);
    auto screenshots = std::make_shared<media::ScreenshotService>(media::ScreenshotService::Dependencies{
        scheduler, grabber,
        std::make_shared<platform::X11ScreenImageCapture>(grabber, scheduler, *windows, applications, nullptr),
        [] { return std::optional<uint32_t>(); }});
    const auto grab = coordinator::screenshotCapture(screenshots).captureFullDisplayAsync;
    std::vector<std::vector<std::string>> pictures;
    std::vector<platform::WindowFrame> newest;
    coordinator->capture().setScreenshotCapture(
        {{}, [&](bool cursor, std::optional<uint32_t> id, media::CaptureFormat format, std::optional<std::int64_t> most,
                 bool exact) -> QCoro::Task<std::optional<media::DisplayCaptureResult>> {
             auto seen = framesOf(kHandlerClass);
             for (auto& frame : framesOf("VtFiles")) seen.push_back(std::move(frame));
             std::vector<std::string> titles;
             for (const auto& [title, frame] : seen) titles.push_back(title);
             pictures.push_back(std::move(titles));
             newest.push_back(seen.empty() ? platform::WindowFrame{} : seen.back().second);
             co_return co_await grab(cursor, id, format, most, exact);
         }});
    // The colour of the picture in a reply at the centre of a window of the screen.
    const int screenWidth = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->width_in_pixels;
    const auto colourAt = [&](const QJsonObject& reply, const platform::WindowFrame& frame) -> QColor {
        const auto picture = QJsonDocument::fromJson(reply["jsonPayload"].toString().toUtf8()).object();
        const QImage image = QImage::fromData(QByteArray::fromBase64(picture["imageBase64"].toString().toLatin1()));
        if (image.isNull()) return {};
        const double scale = static_cast<double>(image.width()) / screenWidth;
        return image.pixelColor(static_cast<int>((frame.x + frame.width / 2) * scale),
                                static_cast<int>((frame.y + frame.height / 2) * scale));
    };
    const auto near = [](const QColor& colour, std::uint32_t rgb) {
        return std::abs(colour.red() - static_cast<int>(rgb >> 16)) < 64 &&
               std::abs(colour.green() - static_cast<int>((rgb >> 8) & 0xff)) < 64 &&
               std::abs(colour.blue() - static_cast<int>(rgb & 0xff)) < 64;
    };
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(vt::waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();
    const auto& session = *state.sessionId();

    // The file manager maps its window (with its own pid) once it was asked to show something.
    const auto fileManagerPid = static_cast<std::uint32_t>(bus.mockPid(platform::FileManager::kService));
    ASSERT_GT(fileManagerPid, 0u);
    int windowsShown = 0;
    const auto request = [&](const char* type, const std::string& id, const std::string& payload) {
        EXPECT_EQ(rig.inject(*devplane, session, type, id, payload.c_str(), "server"), 204);
        std::optional<QJsonObject> reply;
        EXPECT_TRUE(vt::waitUntil([&] {
            if (shown() > windowsShown) {
                made.push_back(
                    mapWindow(conn, fileManagerPid, "VtFiles", "Files " + std::to_string(++windowsShown), kFilesColour));
            }
            return (reply = vt::DevplaneRig::replyTo(*devplane, id)).has_value();
        }, 20000)) << type << "\n" << devplane->output().toStdString();
        return reply.value_or(QJsonObject{});
    };
    const auto fileIdOf = [&](const char* query) {
        EXPECT_EQ(rig.inject(*devplane, session, "SEARCH_FILES", query, (R"({"query":")" + std::string(query) + R"("})").c_str(),
                             "server"),
                  204);
        std::string fileId;
        vt::waitUntil([&] {
            for (const auto& m : vt::DevplaneRig::sentOfType(*devplane, QStringLiteral("FILE_SEARCH_RESULTS")))
                if (m["requestId"] == QString::fromLatin1(query))
                    for (const auto& r : m["payload"].toObject()["results"].toArray())
                        if (r.toObject()["name"] == QString::fromLatin1(query))
                            fileId = r.toObject()["fileId"].toString().toStdString();
            return !fileId.empty();
        });
        return fileId;
    };

    // A handled file: the handler is launched with the file, and the picture waits for its window.
    const auto text = fileIdOf("report-q3.txt");
    ASSERT_FALSE(text.empty());
    const auto opened = request("OPEN_FILE_AND_CAPTURE", "open-text",
                                R"({"fileId":")" + text + R"(","captureMode":"screen","delayAfterVisibleMs":100,"timeoutMs":10000})");
    ASSERT_EQ(opened["success"], true) << QJsonDocument(opened).toJson().toStdString();
    const auto launches = readLines(launchRecord());
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_TRUE(launches[0].ends_with(" " + report.string())) << launches[0];
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0], std::vector<std::string>{"report-q3.txt"}) << "the handler's window is on the screen";
    EXPECT_TRUE(near(colourAt(opened, newest[0]), kHandlerColour))
        << "and in the picture: " << colourAt(opened, newest[0]).name().toStdString() << " at " << newest[0].x << ","
        << newest[0].y << " " << newest[0].width << "x" << newest[0].height;
    EXPECT_EQ(shown(), 0) << "a handled file is not revealed";

    // No handler: the file is revealed, and the picture waits for the file manager's window and 1500 ms.
    const auto blob = fileIdOf("report-q3.vtblob");
    ASSERT_FALSE(blob.empty());
    const auto revealed = request("OPEN_FILE_AND_CAPTURE", "open-blob", R"({"fileId":")" + blob + R"(","captureMode":"screen"})");
    ASSERT_EQ(revealed["success"], true) << QJsonDocument(revealed).toJson().toStdString();
    EXPECT_GE(revealed["durationMs"].toInteger(), 1500);
    EXPECT_EQ(shown(), 1);
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[1], (std::vector<std::string>{"report-q3.txt", "Files 1"}));
    EXPECT_TRUE(near(colourAt(revealed, newest[1]), kFilesColour));
    EXPECT_EQ(readLines(launchRecord()).size(), 1u) << "nothing was launched for it";

    // The file manager's window is closed; the reveal asks it again, and its new window is on the picture.
    for (const auto w : made) xcb_destroy_window(conn, w);
    xcb_flush(conn);
    made.clear();
    ASSERT_TRUE(vt::waitUntil([&] { return titlesOf("VtFiles").empty(); }, 5000));
    const auto again = request("REVEAL_FILE_AND_CAPTURE", "reveal-text",
                               R"({"fileId":")" + text + R"(","captureMode":"screen","delayAfterVisibleMs":100})");
    ASSERT_EQ(again["success"], true) << QJsonDocument(again).toJson().toStdString();
    EXPECT_EQ(shown(), 2);
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[2].back(), "Files 2");
    EXPECT_TRUE(near(colourAt(again, newest[2]), kFilesColour));

    // A plain "OPEN_FILE" of the handled file: "launching", then "opened", each its own answer.
    EXPECT_EQ(rig.inject(*devplane, session, "OPEN_FILE", "open-plain", (R"({"fileId":")" + text + R"("})").c_str(),
                         "server"),
              204);
    std::vector<std::string> actions;
    EXPECT_TRUE(vt::waitUntil([&] {
        actions.clear();
        for (const auto& m : vt::DevplaneRig::sentOfType(*devplane, QStringLiteral("ACTION_RESULT")))
            if (m["requestId"] == QStringLiteral("open-plain"))
                actions.push_back(m["payload"].toObject()["action"].toString().toStdString());
        return actions.size() >= 2;
    }, 10000));
    EXPECT_EQ(actions, (std::vector<std::string>{"launching", "opened"}));
    EXPECT_EQ(readLines(launchRecord()).size(), 2u);
    EXPECT_EQ(pictures.size(), 3u) << "a plain open takes no picture";
    coordinator->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--map-window") == 0) return runLaunchedWindow(argv[2]);
    vantorel::testing::useTemporaryHome();
    writeFixture(fs::read_symlink("/proc/self/exe"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Openbox);
    QCoreApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
