// The real X11 probes, against the Xvfb the test runner starts (MIT-SHM, XTEST and RANDR on).

#include <gtest/gtest.h>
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

#include "config/agent_capabilities.h"
#include "platform/facilities.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/linux_full_disk_access.h"
#include "platform/linux/linux_screen_capture_access.h"
#include "platform/linux/xcb_connection.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using vantorel::config::AgentCapabilities;
using namespace vantorel::platform;

namespace {

// Sets or unsets $DISPLAY for one scope.
class DisplayVariable {
public:
    explicit DisplayVariable(std::optional<std::string> value) {
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        if (value) setenv("DISPLAY", value->c_str(), 1);
        else unsetenv("DISPLAY");
    }
    ~DisplayVariable() {
        if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
        else unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> saved_;
};

class LinuxPlatformOnX : public ::testing::Test {
protected:
    // A bare X server resets whenever its last client leaves and refuses connections meanwhile;
    // the probes connect and leave one after another, so keep one client around as a desktop would.
    static void SetUpTestSuite() { keepAlive = std::make_unique<XcbConnection>(); }
    static void TearDownTestSuite() { keepAlive.reset(); }

    void SetUp() override {
        if (!keepAlive->isOpen()) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
    }

    static inline std::unique_ptr<XcbConnection> keepAlive;
    vantorel::testing::TempHome home;
};

TEST_F(LinuxPlatformOnX, GrabsOnePixelThroughSharedMemory) {
    EXPECT_TRUE(LinuxScreenCaptureAccess().preflight());
}

TEST_F(LinuxPlatformOnX, XTestCountsAsAccessibilityTrust) {
    LinuxAccessibilityTrust trust;
    EXPECT_TRUE(trust.isProcessTrusted());
    EXPECT_FALSE(trust.systemWideQuerySucceeds());
}

TEST_F(LinuxPlatformOnX, OneMainDisplayFillingTheScreen) {
    const auto displays = LinuxDisplayList().displays();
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

TEST_F(LinuxPlatformOnX, SummaryOnThisMachineAndTheFullDiskAccessStandIn) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the expected line names an x86-64 machine";
#endif
    EXPECT_EQ(AgentCapabilities::resolve().summary(),
              "screenCapture=✅ accessibility=✅ fullDiskAccess=❌ multiDisplay=— builtIn=— silicon=—");

    const fs::path file = LinuxFullDiskAccess::standInFile();
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    EXPECT_EQ(AgentCapabilities::resolve().summary(),
              "screenCapture=✅ accessibility=✅ fullDiskAccess=✅ multiDisplay=— builtIn=— silicon=—");
}

// A second X server of our own without MIT-SHM, XTEST and RANDR.
class BareXServer {
public:
    BareXServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
                  "tcp", "-noreset", "-extension", "MIT-SHM", "-extension", "XTEST", "-extension", "RANDR",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        pollfd ready{fds[0], POLLIN, 0};
        char buffer[16] = {};
        if (pid_ > 0 && poll(&ready, 1, 20000) == 1) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
            if (n > 0) display_ = ":" + std::string(buffer, static_cast<size_t>(n - (buffer[n - 1] == '\n')));
        }
        close(fds[0]);
    }
    ~BareXServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(LinuxPlatformOnBareX, MissingExtensionsAnswerFalse) {
    BareXServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    DisplayVariable scope(server.display());
    XcbConnection keepAlive;
    ASSERT_TRUE(keepAlive.isOpen());
    EXPECT_FALSE(LinuxScreenCaptureAccess().preflight());
    EXPECT_FALSE(LinuxAccessibilityTrust().isProcessTrusted());
    EXPECT_TRUE(LinuxDisplayList().displays().empty());
}

// Without a reachable display every X probe answers false instead of failing.
TEST(LinuxPlatformWithoutX, ProbesAnswerFalse) {
    vantorel::testing::TempHome home;
    for (const std::optional<std::string>& display :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{":9999"}}) {
        SCOPED_TRACE(display ? "DISPLAY=" + *display : std::string("DISPLAY unset"));
        DisplayVariable scope(display);
        EXPECT_FALSE(LinuxScreenCaptureAccess().preflight());
        EXPECT_FALSE(LinuxAccessibilityTrust().isProcessTrusted());
        EXPECT_TRUE(LinuxDisplayList().displays().empty());
        const auto caps = AgentCapabilities::resolve();
        EXPECT_FALSE(caps.hasScreenCapture);
        EXPECT_FALSE(caps.hasAccessibility);
        EXPECT_FALSE(caps.hasMultiDisplay);
        EXPECT_FALSE(caps.hasBuiltInDisplay);
    }
}

}  // namespace
