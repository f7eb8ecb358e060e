// The display list on the Xvfb the test runner starts: RandR 1.5 monitors set by hand (the requests
// `xrandr --setmonitor` sends) are listed primary first, then from left to right.

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "desktop/display_service.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/xcb_connection.h"

namespace {

using namespace vantorel::platform;
using vantorel::desktop::DisplayService;
using vantorel::desktop::WindowRect;

class Monitors : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
        display = std::make_shared<XDisplay>(std::string(name));
        ASSERT_NE(display->connection(), nullptr);
        // Xlib's form of the request: the one xrandr itself sends.
        xlib = XOpenDisplay(name);
        ASSERT_NE(xlib, nullptr);
        root = DefaultRootWindow(xlib);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(xlib, root);
        ASSERT_NE(resources, nullptr);
        ASSERT_GT(resources->noutput, 0);
        output = resources->outputs[0];
        XRRFreeScreenResources(resources);
    }

    void TearDown() override {
        if (!xlib) return;
        for (Atom atom : added) XRRDeleteMonitor(xlib, root, atom);
        XSync(xlib, False);
        XCloseDisplay(xlib);
    }

    // As `xrandr --setmonitor [*]NAME W/MMxH/MM+X+0 OUTPUT|none` (`*`: primary).
    std::uint32_t setMonitor(const char* name, bool primary, int left, int width, int height, bool withOutput) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(xlib, withOutput ? 1 : 0);
        monitor->name = XInternAtom(xlib, name, False);
        monitor->primary = primary ? True : False;
        monitor->automatic = False;
        monitor->x = left;
        monitor->y = 0;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = width / 4;
        monitor->mheight = height / 4;
        if (withOutput) monitor->outputs[0] = output;
        XRRSetMonitor(xlib, root, monitor);
        XSync(xlib, False);
        const Atom atom = monitor->name;
        XRRFreeMonitors(monitor);
        added.push_back(atom);
        return static_cast<std::uint32_t>(atom);
    }

    std::shared_ptr<XDisplay> display;
    Display* xlib = nullptr;
    Window root = 0;
    RROutput output = 0;
    std::vector<Atom> added;
};

TEST_F(Monitors, OneMonitorByDefaultNamedAfterItsOutput) {
    const auto displays = LinuxDisplayList(display).displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_FALSE(displays[0].isBuiltIn);
    EXPECT_EQ(displays[0].width, 1920u);
}

TEST_F(Monitors, PrimaryFirstThenFromLeftToRight) {
    const auto left = setMonitor("VT-LEFT", false, 0, 640, 1080, true);  // takes the output
    const auto middle = setMonitor("VT-MIDDLE", false, 640, 640, 1080, false);
    const auto right = setMonitor("VT-RIGHT", true, 1280, 640, 1080, false);

    LinuxDisplayList list(display);
    const auto raw = list.displays();
    ASSERT_EQ(raw.size(), 3u);

    DisplayService service(list);
    vantorel::core::LogCapture log;
    const auto displays = service.getActiveDisplays();
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0].displayID, right);
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_EQ(displays[0].originX, 1280);
    EXPECT_EQ(displays[1].displayID, left);
    EXPECT_FALSE(displays[1].isMain);
    EXPECT_EQ(displays[2].displayID, middle);
    EXPECT_EQ(displays[2].widthPt, 640);
    EXPECT_EQ(displays[2].heightPt, 1080);
    EXPECT_TRUE(log.contains("[DisplayService] 3 display(s): [" + std::to_string(right) + " 640x1080 main=true]"));

    // A monitor with the output is named after it; one without, after itself.
    for (const auto& d : raw) {
        if (d.id == middle) {
            EXPECT_EQ(d.name, "VT-MIDDLE");
        }
        if (d.id == left) {
            EXPECT_NE(d.name, "VT-LEFT");
        }
    }

    EXPECT_EQ(service.displayForWindowBounds(WindowRect{700, 100, 200, 200}), middle);
    EXPECT_EQ(service.displayForWindowBounds(WindowRect{5000, 100, 200, 200}), right);
}

// The list is read once and kept: a call costs no round trip while the server sends no RandR
// notify (setting a monitor by hand sends none, so the kept list stays as it was while a one-off
// reading sees the monitor). A CRTC change notifies, and the next call reads the list again.
TEST_F(Monitors, TheListIsKeptUntilARandrNotifySaysItChanged) {
    LinuxDisplayList list(display);
    const auto before = list.displays();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].width, 1920u);

    setMonitor("VT-KEPT", false, 1000, 640, 480, false);
    EXPECT_EQ(list.displays().size(), 1u) << "no notify came: the kept list";
    EXPECT_EQ(LinuxDisplayList::read(display).size(), 2u);

    // The CRTC to a smaller mode of its own, then back.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(xlib, root);
    ASSERT_NE(resources, nullptr);
    const RRCrtc crtc = resources->crtcs[0];
    XRRCrtcInfo* info = XRRGetCrtcInfo(xlib, resources, crtc);
    ASSERT_NE(info, nullptr);
    const RRMode original = info->mode;
    XRRModeInfo small{};
    char name[] = "vt-1024x768";
    small.width = 1024;
    small.height = 768;
    small.dotClock = 65'000'000;
    small.hTotal = 1344;
    small.vTotal = 806;
    small.name = name;
    small.nameLength = sizeof name - 1;
    const RRMode mode = XRRCreateMode(xlib, root, &small);
    XRRAddOutputMode(xlib, output, mode);
    ASSERT_EQ(XRRSetCrtcConfig(xlib, resources, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, info->outputs,
                               info->noutput),
              0);
    XSync(xlib, False);

    std::vector<DisplayInfo> after;
    for (int i = 0; i < 200 && (after = list.displays()).size() != 2; ++i) usleep(10'000);
    ASSERT_EQ(after.size(), 2u) << "the notify made the list read again";
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto& d) { return d.width == 640u; }));

    EXPECT_EQ(XRRSetCrtcConfig(xlib, resources, crtc, CurrentTime, 0, 0, original, RR_Rotate_0, info->outputs,
                               info->noutput),
              0);
    XRRDeleteOutputMode(xlib, output, mode);
    XRRDestroyMode(xlib, mode);
    XSync(xlib, False);
    XRRFreeCrtcInfo(info);
    XRRFreeScreenResources(resources);
}

}  // namespace
