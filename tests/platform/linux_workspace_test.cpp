// The browser opener: a fake opener script in place of xdg-open, its time limit on virtual time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/scheduler.h"
#include "platform/linux/linux_workspace.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::core::LogCapture;
using vantorel::core::ManualScheduler;
using vantorel::platform::LinuxWorkspace;

namespace {

std::string contentOf(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Opener : public ::testing::Test {
protected:
    // An opener script that records its pid, arguments and environment, then runs `then`.
    fs::path script(const std::string& then) {
        const fs::path path = dir.path() / "opener";
        std::ofstream(path) << "#!/bin/sh\n"
                            << "echo $$ > '" << (dir.path() / "pid").string() << "'\n"
                            << "{ echo \"count=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; env; } > '"
                            << record().string() << "'\n"
                            << then << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    fs::path record() const { return dir.path() / "record"; }
    pid_t pid() const { return static_cast<pid_t>(std::stoi(contentOf(dir.path() / "pid"))); }

    // Lets the opener run to its end (real time: it is a real process).
    void waitUntilIdle(const LinuxWorkspace& workspace) {
        QElapsedTimer t;
        t.start();
        while (workspace.runningCount() > 0 && t.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QCoreApplication::processEvents();
        ASSERT_EQ(workspace.runningCount(), 0u);
    }

    vantorel::testing::TempDir dir;
    ManualScheduler scheduler;
    LogCapture log;
};

TEST_F(Opener, RunsByPathWithTheAddressAsItsOnlyArgumentAndAFixedEnvironment) {
    const std::map<std::string, std::string> agentEnvironment = {
        {"DISPLAY", ":7"},
        {"WAYLAND_DISPLAY", "wayland-1"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"HOME", "/home/owner"},
        {"LANG", "de_DE.UTF-8"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
        {"BROWSER", "/home/owner/bin/browser %s"},
        {"PATH", "/home/owner/bin:/usr/local/bin:/usr/bin"},
        {"LD_PRELOAD", "/tmp/inject.so"},
        {"FIREBASE_API_KEY", "not-for-the-browser"},
        {"SHELL", "/bin/bash"},
        {"WAYLAND_SOCKET", ""},
    };
    LinuxWorkspace workspace(scheduler, script("exit 0"), agentEnvironment);
    // Shell syntax stays text: there is no shell.
    const std::string address = "https://example.test/a?b=1&c=$(id);d='x'*#frag";
    ASSERT_TRUE(workspace.openURL(address));
    waitUntilIdle(workspace);

    std::istringstream lines(contentOf(record()));
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("count=") || line.starts_with("arg=")) {
            arguments.push_back(line);
        } else if (auto eq = line.find('='); eq != std::string::npos) {
            environment[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    EXPECT_EQ(arguments, (std::vector<std::string>{"count=1", "arg=" + address}));
    environment.erase("PWD");  // the shell's own
    EXPECT_EQ(environment, (std::map<std::string, std::string>{
                               {"DISPLAY", ":7"},
                               {"WAYLAND_DISPLAY", "wayland-1"},
                               {"XDG_RUNTIME_DIR", "/run/user/1000"},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                               {"HOME", "/home/owner"},
                               {"LANG", "de_DE.UTF-8"},
                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                               {"BROWSER", "/home/owner/bin/browser %s"},
                               {"PATH", "/usr/bin:/bin"},
                           }));
    EXPECT_FALSE(log.contains("[Workspace]"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);  // the time limit went with it
}

TEST(OpenerEnvironment, PassesTheOwnersBrowserOnlyWhenItIsSet) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> agent;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"set", {{"BROWSER", "/opt/b/browser:w3m"}}, {{"BROWSER", "/opt/b/browser:w3m"}, {"PATH", "/usr/bin:/bin"}}},
        {"empty", {{"BROWSER", ""}}, {{"PATH", "/usr/bin:/bin"}}},
        {"absent", {{"BROWSERS", "x"}, {"browser", "y"}}, {{"PATH", "/usr/bin:/bin"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinuxWorkspace::openerEnvironment(c.agent), c.expected);
    }
}

// The real xdg-open with no display and no desktop: it hands the address to $BROWSER, here a
// recorder, as a single argument.
TEST_F(Opener, TheSystemOpenerReachesTheOwnersBrowser) {
    const auto xdgOpen = LinuxWorkspace::xdgOpen();
    if (!xdgOpen) GTEST_SKIP() << "xdg-open is not installed";
    const fs::path browser = dir.path() / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record().string() << "'\n";
    ::chmod(browser.c_str(), 0700);
    fs::create_directories(dir.path() / "home");
    LinuxWorkspace workspace(scheduler, *xdgOpen,
                             {{"BROWSER", browser.string()}, {"HOME", (dir.path() / "home").string()}});
    const std::string address = "http://127.0.0.1:9/sign-in?state=a&b=$(id)";
    ASSERT_TRUE(workspace.openURL(address));
    waitUntilIdle(workspace);
    EXPECT_EQ(contentOf(record()), "1\n" + address + "\n");
    EXPECT_FALSE(log.contains("[Workspace]"));
}

TEST_F(Opener, AFailingOpenerIsReported) {
    LinuxWorkspace workspace(scheduler, script("exit 3"), {});
    EXPECT_TRUE(workspace.openURL("https://example.test/"));  // it did start
    waitUntilIdle(workspace);
    EXPECT_TRUE(log.contains("[Workspace] xdg-open failed with status 3"));
}

TEST_F(Opener, AHungOpenerIsKilledAtItsTimeLimitAndReported) {
    LinuxWorkspace workspace(scheduler, script("exec sleep 60"), {});
    ASSERT_TRUE(workspace.openURL("https://example.test/"));
    QElapsedTimer t;
    t.start();
    while (!fs::exists(record()) && t.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    scheduler.advance(LinuxWorkspace::kTimeLimit - 1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(workspace.runningCount(), 1u);
    EXPECT_EQ(::kill(pid(), 0), 0);

    scheduler.advance(1ms);
    waitUntilIdle(workspace);
    EXPECT_TRUE(log.contains("[Workspace] xdg-open did not finish within 10000 ms and was stopped"));
    EXPECT_NE(::kill(pid(), 0), 0);
}

TEST_F(Opener, ClosingTheWorkspaceStopsARunningOpener) {
    {
        LinuxWorkspace workspace(scheduler, script("exec sleep 60"), {});
        ASSERT_TRUE(workspace.openURL("https://example.test/"));
        QElapsedTimer t;
        t.start();
        while (!fs::exists(record()) && t.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    EXPECT_NE(::kill(pid(), 0), 0);
    scheduler.advance(LinuxWorkspace::kTimeLimit);  // its timer does nothing now
    EXPECT_FALSE(log.contains("[Workspace]"));
}

TEST_F(Opener, NothingStartsForARefusedAddressOrAMissingOpener) {
    LinuxWorkspace workspace(scheduler, script("exit 0"), {});
    for (const char* address : {"file:///etc/passwd", "--help", "javascript:alert(1)", "https://", "x-scheme://a"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(workspace.openURL(address));
    }
    EXPECT_EQ(workspace.runningCount(), 0u);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(log.count("[Workspace] refused to open an address that is not http or https"), 5u);

    LinuxWorkspace missing(scheduler, dir.path() / "absent", {});
    EXPECT_FALSE(missing.openURL("https://example.test/"));
    EXPECT_TRUE(log.contains("[Workspace] xdg-open could not be started"));
    LinuxWorkspace notInstalled(scheduler, "", {});
    EXPECT_FALSE(notInstalled.openURL("https://example.test/"));
    EXPECT_TRUE(log.contains("[Workspace] xdg-open is not installed"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
