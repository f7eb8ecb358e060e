// Screenshots and live display following on one X server of the binary's own (1512x982 with
// Composite, MIT-SHM and RandR) under openbox: colour bars on the root window, an _ICC_PROFILE
// set and removed, test windows of a child process, and two RandR monitors set by hand.

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/wait.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <QCoroTask>
#include <QImage>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "media/capture_service.h"
#include "media/screenshot_service.h"
#include "platform/child_process.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/x11_screen_image_capture.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

namespace vantorel::media {
namespace {

namespace fs = std::filesystem;
using vantorel::testing::waitUntil;

// Four vertical bars across the root window (0xRRGGBB).
constexpr std::array<uint32_t, 4> kBars = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};

// The binary's X server and its window manager.
class ScreenEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        server = std::make_unique<vantorel::testing::OwnXServer>(
            "1512x982x24", std::vector<std::string>{"+extension", "MIT-SHM", "+extension", "RANDR", "+extension",
                                                     "Composite"});
        if (server->display().empty() || !fs::exists("/usr/bin/openbox")) return;
        const fs::path rc = fs::path(std::getenv("HOME")) / "openbox-rc.xml";
        vantorel::testing::writeText(rc, R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>no</focusNew><followMouse>no</followMouse></focus>
  <theme><keepBorder>no</keepBorder></theme>
  <placement><policy>Smart</policy></placement>
</openbox_config>
)");
        auto started = platform::spawnProcess({"/usr/bin/openbox", {"--sm-disable", "--config-file", rc.string()},
                                               {"DISPLAY=" + server->display(), "HOME=" + std::string(std::getenv("HOME"))}});
        if (!started) return;
        openbox = *started;
        auto x = std::make_shared<platform::XDisplay>(server->display());
        platform::EwmhWindowSystem windows(x);
        ready = waitUntil([&] { return windows.snapshot().has_value(); }, 10000);
    }
    void TearDown() override {
        if (openbox > 0) {
            ::kill(openbox, SIGTERM);
            ::waitpid(openbox, nullptr, 0);
        }
        server.reset();
    }
    static inline std::unique_ptr<vantorel::testing::OwnXServer> server;
    static inline pid_t openbox = -1;
    static inline bool ready = false;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ScreenEnvironment);

using vantorel::testing::finish;

// RGB of a decoded image (WebP through libwebp, JPEG through Qt).
QImage decode(const DisplayCaptureResult& shot) {
    if (shot.mimeType == "image/jpeg") return QImage::fromData(shot.data, "JPEG").convertToFormat(QImage::Format_RGB888);
    int width = 0, height = 0;
    uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(shot.data.constData()), size_t(shot.data.size()),
                                 &width, &height);
    if (!rgb) return {};
    QImage image(rgb, width, height, width * 3, QImage::Format_RGB888);
    QImage copy = image.copy();
    WebPFree(rgb);
    return copy;
}

bool near(QRgb seen, uint32_t wanted, int tolerance = 40) {
    return std::abs(qRed(seen) - int(wanted >> 16)) <= tolerance &&
           std::abs(qGreen(seen) - int((wanted >> 8) & 0xff)) <= tolerance &&
           std::abs(qBlue(seen) - int(wanted & 0xff)) <= tolerance;
}

// The middle of each bar, a tenth of the way down (away from the pointer).
void expectBars(const QImage& image) {
    ASSERT_FALSE(image.isNull());
    for (int i = 0; i < 4; ++i) {
        const int x = image.width() * (2 * i + 1) / 8;
        const int y = image.height() / 10;
        EXPECT_TRUE(near(image.pixel(x, y), kBars[size_t(i)])) << "bar " << i << " seen " << std::hex << image.pixel(x, y);
    }
}

bool hasIcc(const QByteArray& webp, std::string* profile = nullptr) {
    const WebPData data{reinterpret_cast<const uint8_t*>(webp.constData()), size_t(webp.size())};
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return false;
    WebPChunkIterator chunk;
    const bool found = WebPDemuxGetChunk(demux, "ICCP", 1, &chunk) != 0;
    if (found && profile) profile->assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
    if (found) WebPDemuxReleaseChunkIterator(&chunk);
    WebPDemuxDelete(demux);
    return found;
}

class FrameSizes final : public VideoFrameSink {
public:
    void pushFrame(const CapturedFrame& frame) override {
        std::lock_guard lock(mutex);
        sizes.emplace_back(frame.width, frame.height);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return sizes.size();
    }
    std::pair<uint32_t, uint32_t> last() {
        std::lock_guard lock(mutex);
        return sizes.empty() ? std::pair<uint32_t, uint32_t>{} : sizes.back();
    }
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

class ScreensOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ScreenEnvironment::ready) GTEST_SKIP() << "needs Xvfb and openbox";
        name = ScreenEnvironment::server->display();
        xdisplay = std::make_shared<platform::XDisplay>(name);
        conn = xcb_connect(name.c_str(), nullptr);
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        paintBars();
        capturer = std::make_shared<platform::X11DisplayCapture>(xdisplay, scheduler, nullptr);
        windows = std::make_unique<platform::EwmhWindowSystem>(xdisplay);
        entries.list = {{"org.vantorel.Painter.desktop", "Painter", "/nowhere", false, "VtPainter", {}, {}}};
        applications = std::make_unique<platform::WindowOwnerApplications>(*windows, entries);
        images = std::make_shared<platform::X11ScreenImageCapture>(capturer, scheduler, *windows, *applications, nullptr);
        displays = std::make_unique<platform::LinuxDisplayList>(xdisplay);
        service = std::make_unique<ScreenshotService>(ScreenshotService::Dependencies{
            scheduler, capturer, images, [list = displays.get()]() -> std::optional<uint32_t> {
                for (const auto& d : list->displays())
                    if (d.isMain) return d.id;
                return std::nullopt;
            }});
    }
    void TearDown() override {
        if (!conn) return;
        for (const auto w : made) xcb_destroy_window(conn, w);
        xcb_delete_property(conn, screen->root, atom("_ICC_PROFILE"));
        xcb_flush(conn);
        xcb_disconnect(conn);
        for (const pid_t child : children) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }

    xcb_atom_t atom(const char* text) {
        auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(text)), text), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }
    void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    void paintBars() {
        const xcb_gcontext_t gc = xcb_generate_id(conn);
        xcb_create_gc(conn, gc, screen->root, 0, nullptr);
        const int16_t w = int16_t(screen->width_in_pixels / 4);
        for (int i = 0; i < 4; ++i) {
            const uint32_t colour = kBars[size_t(i)];
            xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t bar{int16_t(i * w), 0, uint16_t(w), screen->height_in_pixels};
            xcb_poly_fill_rectangle(conn, screen->root, gc, 1, &bar);
        }
        xcb_free_gc(conn, gc);
        sync();
    }

    pid_t ownerProcess() {
        auto child = platform::spawnProcess({"/bin/sleep", {"600"}, {}});
        EXPECT_TRUE(child);
        children.push_back(*child);
        return *child;
    }

    // An undecorated window of the pid, filled with one colour by the server, managed by openbox.
    uint32_t window(pid_t pid, int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t colour) {
        const xcb_window_t w = xcb_generate_id(conn);
        const uint32_t values[] = {colour};
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        const uint32_t owner = uint32_t(pid);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &owner);
        const std::string wmClass = std::string("VtPainter") + '\0' + "VtPainter" + '\0';
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(wmClass.size()), wmClass.data());
        const uint32_t hints[] = {2, 0, 0, 0, 0};
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, 5,
                            hints);
        xcb_size_hints_t size{};
        xcb_icccm_size_hints_set_position(&size, 1, x, y);
        xcb_icccm_size_hints_set_size(&size, 1, width, height);
        xcb_icccm_set_wm_normal_hints(conn, w, &size);
        xcb_map_window(conn, w);
        xcb_flush(conn);
        made.push_back(w);
        EXPECT_TRUE(waitUntil([&] {
            const auto snapshot = windows->snapshot();
            if (!snapshot) return false;
            for (const auto& c : snapshot->windows) {
                if (c.number == w && c.viewable && c.bounds.width == width) return true;
            }
            return false;
        }, 10000));
        sync();
        return w;
    }

    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::string name;
    std::shared_ptr<platform::XDisplay> xdisplay;
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    std::shared_ptr<platform::X11DisplayCapture> capturer;
    std::unique_ptr<platform::EwmhWindowSystem> windows;
    platform::FakeDesktopEntries entries;
    std::unique_ptr<platform::WindowOwnerApplications> applications;
    std::shared_ptr<platform::X11ScreenImageCapture> images;
    std::unique_ptr<platform::LinuxDisplayList> displays;
    std::unique_ptr<ScreenshotService> service;
    std::vector<xcb_window_t> made;
    std::vector<pid_t> children;
};

TEST_F(ScreensOnX, DisplayScreenshotsAreTwiceThePointsAndShowTheBars) {
    auto bounded = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 1280, false));
    ASSERT_TRUE(bounded && *bounded);
    EXPECT_EQ((*bounded)->cgImage.image.size(), QSize(1280, 831));
    const QImage small = decode(**bounded);
    EXPECT_EQ(small.size(), QSize(1280, 831));
    expectBars(small);

    auto full = finish(service->captureFullDisplayAsync(true, std::nullopt, CaptureFormat::jpeg(0.8), std::nullopt, false));
    ASSERT_TRUE(full && *full);
    const QImage large = decode(**full);
    EXPECT_EQ(large.size(), QSize(3024, 1964));
    expectBars(large);
    EXPECT_TRUE(logs.contains("(JPEG 80%) (cursor included)"));

    // Display 7 is no display here: the first one, the start line naming 7; or none when exact.
    logs.clear();
    auto fallback = finish(service->captureFullDisplayAsync(false, 7, CaptureFormat::webp(0.8), 640, false));
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_TRUE(logs.contains("[ScreenshotService] [async] Capturing display 7 screenshot (cursor: no, format: WebP 80%)..."));
    expectBars(decode(**fallback));
    auto exact = finish(service->captureFullDisplayAsync(false, 7, CaptureFormat::webp(0.8), 640, true));
    ASSERT_TRUE(exact);
    EXPECT_FALSE(*exact);
    EXPECT_TRUE(logs.contains("[ScreenshotService] No display found for ID 7"));

    // The synchronous form from a thread of its own.
    std::optional<DisplayCaptureResult> blocking;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        blocking = service->captureFullDisplay(false, std::nullopt, CaptureFormat::jpeg(0.7));
        done = true;
    });
    waitUntil([&] { return done.load(); }, 15000);
    caller.join();
    ASSERT_TRUE(blocking);
    EXPECT_EQ(blocking->cgImage.image.size(), QSize(3024, 1964));
}

TEST_F(ScreensOnX, TheRootWindowsIccProfileTravelsInTheWebpFile) {
    auto plain = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 320, false));
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE(hasIcc((*plain)->data));

    std::string profile(600, '\0');
    for (size_t i = 0; i < profile.size(); ++i) profile[i] = char(i * 7);
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, screen->root, atom("_ICC_PROFILE"), XCB_ATOM_CARDINAL, 8,
                        uint32_t(profile.size()), profile.data());
    sync();
    auto profiled = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 320, false));
    ASSERT_TRUE(profiled && *profiled);
    std::string carried;
    ASSERT_TRUE(hasIcc((*profiled)->data, &carried));
    EXPECT_EQ(carried, profile);
    expectBars(decode(**profiled));

    xcb_delete_property(conn, screen->root, atom("_ICC_PROFILE"));
    sync();
    auto again = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 320, false));
    ASSERT_TRUE(again && *again);
    EXPECT_FALSE(hasIcc((*again)->data));

    // At the display's own size the image keeps the grab's shared memory; once it is gone the
    // memory waits for the next grab (fresh segments cost a page fault a page).
    const size_t idle = images->idleSegments();
    auto first = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 1512, false));
    auto second = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 1512, false));
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->cgImage.image.size(), QSize(1512, 982));
    EXPECT_EQ(images->idleSegments(), idle > 0 ? idle - 1 : 0);
    first.reset();
    second.reset();
    EXPECT_EQ(images->idleSegments(), 2u);
    auto reused = finish(service->captureFullDisplayAsync(false, std::nullopt, CaptureFormat::webp(0.8), 1512, false));
    ASSERT_TRUE(reused && *reused);
    EXPECT_EQ(images->idleSegments(), 1u);  // the other one is in the image
}

TEST_F(ScreensOnX, AWindowShowsItsOwnContentsEvenWhereAnotherCoversIt) {
    const pid_t painter = ownerProcess();
    const uint32_t red = window(painter, 100, 300, 300, 200, 0xff0000);
    const uint32_t blue = window(ownerProcess(), 250, 300, 300, 200, 0x0000ff);  // over its right half
    const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(conn, blue, XCB_CONFIG_WINDOW_STACK_MODE, above);
    sync();
    protocol::ShowAppWindow shown;
    shown.windowID = red;
    shown.pid = painter;
    auto captured = finish(service->captureWindowImage(shown, std::nullopt));
    ASSERT_TRUE(captured && *captured);
    const QImage& image = (*captured)->image.image;
    EXPECT_EQ(image.size(), QSize(300, 200));
    for (const int x : {20, 150, 280}) EXPECT_TRUE(near(image.pixel(x, 100), 0xff0000, 8)) << x;
    EXPECT_EQ((*captured)->identity.windowId, std::to_string(red));
    EXPECT_EQ((*captured)->identity.appBundleId, "org.vantorel.Painter.desktop");
    EXPECT_EQ((*captured)->identity.appName, "Painter");

    auto expected = finish(service->captureWindowImage(shown, std::string("org.vantorel.Painter.desktop")));
    ASSERT_TRUE(expected && *expected);

    // Another process or another application: none, and nothing logged.
    logs.clear();
    protocol::ShowAppWindow otherPid = shown;
    otherPid.pid = painter + 100000;
    auto wrongPid = finish(service->captureWindowImage(otherPid, std::nullopt));
    ASSERT_TRUE(wrongPid);
    EXPECT_FALSE(*wrongPid);
    auto wrongBundle = finish(service->captureWindowImage(shown, std::string("org.vantorel.Other.desktop")));
    ASSERT_TRUE(wrongBundle);
    EXPECT_FALSE(*wrongBundle);
    EXPECT_FALSE(logs.contains("[ScreenshotService]"));
}

TEST_F(ScreensOnX, TheLiveStreamFollowsToTheOtherMonitorWithoutARestart) {
    Display* xlib = XOpenDisplay(name.c_str());
    ASSERT_NE(xlib, nullptr);
    const Window root = DefaultRootWindow(xlib);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(xlib, root);
    ASSERT_TRUE(resources && resources->noutput > 0);
    const RROutput output = resources->outputs[0];
    XRRFreeScreenResources(resources);
    std::vector<Atom> added;
    const auto setMonitor = [&](const char* monitorName, bool primary, int left, int width, bool withOutput) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(xlib, withOutput ? 1 : 0);
        monitor->name = XInternAtom(xlib, monitorName, False);
        monitor->primary = primary ? True : False;
        monitor->automatic = False;
        monitor->x = left;
        monitor->y = 0;
        monitor->width = width;
        monitor->height = 982;
        monitor->mwidth = width / 4;
        monitor->mheight = 982 / 4;
        if (withOutput) monitor->outputs[0] = output;
        XRRSetMonitor(xlib, root, monitor);
        XSync(xlib, False);
        added.push_back(monitor->name);
        const auto id = uint32_t(monitor->name);
        XRRFreeMonitors(monitor);
        return id;
    };
    const uint32_t left = setMonitor("VT-LEFT", true, 0, 900, true);
    const uint32_t right = setMonitor("VT-RIGHT", false, 900, 612, false);

    auto sink = std::make_shared<FrameSizes>();
    CaptureService capture(scheduler, capturer, nullptr, nullptr);
    capture.prepareVideoSource([&] { return sink; });
    capture.startCapture(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return capture.liveGeneration().has_value(); }, 5000));
    EXPECT_EQ(capture.currentDisplayID(), left);
    // The stream's frames are I420, whose sizes are even: 675 and 459 come out one narrower.
    EXPECT_EQ(sink->last(), (std::pair<uint32_t, uint32_t>{674, 736}));
    const std::string generation = *capture.liveGeneration();

    int validations = 0;
    auto moved = finish(capture.followLiveDisplay(right, generation, [&]() -> core::Expected<void, std::any> {
        ++validations;
        return {};
    }));
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_EQ(**moved, right);
    EXPECT_GE(validations, 4);
    EXPECT_EQ(capture.currentDisplayID(), right);
    const size_t before = sink->count();
    // Drawing on the followed monitor keeps frames coming (a still screen gives one a second).
    const GC gc = XCreateGC(xlib, root, 0, nullptr);
    unsigned long shade = 0;
    ASSERT_TRUE(waitUntil([&] {
        XSetForeground(xlib, gc, ++shade % 2 ? 0x202020 : 0x404040);
        XFillRectangle(xlib, root, gc, 1500, 0, 8, 8);
        XFlush(xlib);
        return sink->count() >= before + 5 && sink->last().first == 458;
    }, 5000));
    XFreeGC(xlib, gc);
    EXPECT_EQ(sink->last(), (std::pair<uint32_t, uint32_t>{458, 736}));
    EXPECT_EQ(capture.liveGeneration(), generation);
    EXPECT_EQ(logs.count("[Capture] Started capturing display "), 1u);
    EXPECT_EQ(logs.count("[Capture] First frame processed"), 1u);

    capture.stopCapture();
    ASSERT_TRUE(waitUntil([&] { return capture.pendingStops() == 0; }, 5000));
    for (const Atom monitor : added) XRRDeleteMonitor(xlib, root, monitor);
    XSync(xlib, False);
    XCloseDisplay(xlib);
}

}  // namespace
}  // namespace vantorel::media
