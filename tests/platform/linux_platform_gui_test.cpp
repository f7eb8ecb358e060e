// The real X11 probes, against the Xvfb the test runner starts (MIT-SHM, XTEST and RANDR on).

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "support/own_x_server.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/agent_capabilities.h"
#include "core/unique_fd.h"
#include "platform/facilities.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/linux_full_disk_access.h"
#include "platform/linux/linux_screen_capture_access.h"
#include "platform/linux/x11_pointer_location.h"
#include "platform/linux/xcb_connection.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using vantorel::config::AgentCapabilities;
using namespace vantorel::platform;

namespace {

// The display the test runner started (read, never changed).
std::optional<std::string> runnerDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display ? std::optional<std::string>(display) : std::nullopt;
}

// The facilities the application would build for this display and a fresh data folder.
Facilities facilitiesFor(const std::optional<std::string>& display, const fs::path& dataFolder) {
    LinuxFacilitiesSetup setup;
    if (display) setup.environment["DISPLAY"] = *display;
    setup.dataFolder = dataFolder;
    return linuxFacilities(setup);
}

class LinuxPlatformOnX : public ::testing::Test {
protected:
    // One display connection for the whole suite, as in the agent: the probes share it.
    static void SetUpTestSuite() { display = std::make_shared<XDisplay>(runnerDisplay()); }
    static void TearDownTestSuite() { display.reset(); }

    void SetUp() override {
        if (!display->connection()) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
    }

    static inline std::shared_ptr<XDisplay> display;
    vantorel::testing::TempDir data;
};

TEST_F(LinuxPlatformOnX, GrabsOnePixelThroughSharedMemory) {
    EXPECT_TRUE(LinuxScreenCaptureAccess(display).preflight());
}

TEST_F(LinuxPlatformOnX, XTestCountsAsAccessibilityTrust) {
    LinuxAccessibilityTrust trust(display);
    EXPECT_TRUE(trust.isProcessTrusted());
    EXPECT_FALSE(trust.systemWideQuerySucceeds());
}

TEST_F(LinuxPlatformOnX, OneMainDisplayFillingTheScreen) {
    const auto displays = LinuxDisplayList(display).displays();
    ASSERT_EQ(displays.size(), 1u);
    const auto& d = displays.front();
    EXPECT_TRUE(d.isMain);
    EXPECT_FALSE(d.isBuiltIn) << d.name;
    EXPECT_FALSE(d.name.empty());
    EXPECT_NE(d.id, 0u);
    EXPECT_EQ(d.originX, 0);
    EXPECT_EQ(d.originY, 0);
    EXPECT_EQ(d.width, 1920u);
    EXPECT_EQ(d.height, 1080u);
    EXPECT_EQ(d.scale, 1.0);
}

TEST_F(LinuxPlatformOnX, EveryProbeUsesTheOneLongLivedConnection) {
    const auto first = display->connection();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(LinuxScreenCaptureAccess(display).preflight());
    EXPECT_TRUE(LinuxAccessibilityTrust(display).isProcessTrusted());
    EXPECT_FALSE(LinuxDisplayList(display).displays().empty());
    EXPECT_EQ(display->connection(), first);
}

// Input checks the connection before every event: the check reads the connection's own state and
// sends the server nothing (a round trip each cost an event ten times its own time).
TEST_F(LinuxPlatformOnX, CheckingTheConnectionSendsNothingToTheServer) {
    const auto x = display->connection();
    ASSERT_NE(x, nullptr);
    LinuxAccessibilityTrust trust(display);
    ASSERT_TRUE(trust.isProcessTrusted());  // the extension's answer is kept from here on
    xcb_connection_t* c = x->get();
    const unsigned before = xcb_no_operation(c).sequence;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(display->connection(), x);
        EXPECT_TRUE(trust.isProcessTrusted());
    }
    EXPECT_EQ(xcb_no_operation(c).sequence, before + 1);  // no request in between
    xcb_flush(c);
}

// The facilities' pointer is where the server put it, in the root window's space.
TEST_F(LinuxPlatformOnX, ThePointerIsWhereTheServerPutIt) {
    const Facilities facilities = facilitiesFor(runnerDisplay(), data.path());
    ASSERT_NE(facilities.pointerLocation, nullptr);
    const auto x = display->connection();
    ASSERT_NE(x, nullptr);
    for (const PointerPosition at : {PointerPosition{123, 45}, PointerPosition{0, 1079}}) {
        xcb_warp_pointer(x->get(), XCB_NONE, x->screen()->root, 0, 0, 0, 0, int16_t(at.x), int16_t(at.y));
        xcb_flush(x->get());
        EXPECT_EQ(facilities.pointerLocation->position(), at);
    }
}

TEST_F(LinuxPlatformOnX, SummaryOnThisMachineAndTheFullDiskAccessStandIn) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the expected line names an x86-64 machine";
#endif
    const Facilities facilities = facilitiesFor(runnerDisplay(), data.path());
    EXPECT_EQ(AgentCapabilities::resolve(facilities).summary(),
              "screenCapture=✅ accessibility=✅ fullDiskAccess=❌ multiDisplay=— builtIn=— silicon=—");

    const fs::path file = LinuxFullDiskAccess::standInFile(data.path());
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    EXPECT_EQ(AgentCapabilities::resolve(facilities).summary(),
              "screenCapture=✅ accessibility=✅ fullDiskAccess=✅ multiDisplay=— builtIn=— silicon=—");

    // The application's form: the display named by the environment it read at start-up.
    const auto viaEnvironment =
        AgentCapabilities::resolve(linuxFacilities({{{"DISPLAY", runnerDisplay().value_or("")}}, data.path(), nullptr}));
    EXPECT_TRUE(viaEnvironment.hasScreenCapture);
    EXPECT_TRUE(viaEnvironment.hasAccessibility);
}

// A second X server of our own; `bare`: without MIT-SHM, XTEST and RANDR.
class OwnXServer : public vantorel::testing::OwnXServer {
public:
    explicit OwnXServer(bool bare) : vantorel::testing::OwnXServer("640x480x24", extensions(bare)) {}

private:
    static std::vector<std::string> extensions(bool bare) {
        std::vector<std::string> args;
        for (const char* extension : {"MIT-SHM", "XTEST", "RANDR"}) {
            args.push_back(bare ? "-extension" : "+extension");
            args.push_back(extension);
        }
        return args;
    }
};

TEST(LinuxPlatformOnBareX, MissingExtensionsAnswerFalse) {
    OwnXServer server(true);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    auto display = std::make_shared<XDisplay>(server.display());
    ASSERT_NE(display->connection(), nullptr);
    EXPECT_FALSE(LinuxScreenCaptureAccess(display).preflight());
    EXPECT_FALSE(LinuxAccessibilityTrust(display).isProcessTrusted());
    EXPECT_TRUE(LinuxDisplayList(display).displays().empty());
    // The pointer needs no extension.
    EXPECT_TRUE(X11PointerLocation(display).position().has_value());
}

// The connection outlives no server: once it is gone the probes answer false, not what they saw.
TEST(LinuxPlatformOnOwnX, AServerThatWentAwayAnswersFalse) {
    OwnXServer server(false);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    auto display = std::make_shared<XDisplay>(server.display());
    ASSERT_TRUE(LinuxAccessibilityTrust(display).isProcessTrusted());
    ASSERT_FALSE(LinuxDisplayList(display).displays().empty());
    ASSERT_TRUE(X11PointerLocation(display).position().has_value());
    server.stop();
    EXPECT_EQ(display->connection(), nullptr);
    EXPECT_FALSE(LinuxScreenCaptureAccess(display).preflight());
    EXPECT_FALSE(LinuxAccessibilityTrust(display).isProcessTrusted());
    EXPECT_TRUE(LinuxDisplayList(display).displays().empty());
    EXPECT_EQ(X11PointerLocation(display).position(), std::nullopt);
}

// Without a reachable display every X probe answers false instead of failing.
TEST(LinuxPlatformWithoutX, ProbesAnswerFalse) {
    vantorel::testing::TempDir data;
    for (const std::optional<std::string>& name :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{":9999"}}) {
        SCOPED_TRACE(name ? "DISPLAY=" + *name : std::string("DISPLAY unset"));
        auto display = std::make_shared<XDisplay>(name);
        EXPECT_FALSE(LinuxScreenCaptureAccess(display).preflight());
        EXPECT_FALSE(LinuxAccessibilityTrust(display).isProcessTrusted());
        EXPECT_TRUE(LinuxDisplayList(display).displays().empty());
        EXPECT_EQ(X11PointerLocation(display).position(), std::nullopt);
        const auto caps = AgentCapabilities::resolve(facilitiesFor(name, data.path()));
        EXPECT_FALSE(caps.hasScreenCapture);
        EXPECT_FALSE(caps.hasAccessibility);
        EXPECT_FALSE(caps.hasMultiDisplay);
        EXPECT_FALSE(caps.hasBuiltInDisplay);
    }
}

}  // namespace
