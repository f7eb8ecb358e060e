#pragma once
// Openbox with its own defaults on the test runner's display, for the whole binary: register it
// with ::testing::AddGlobalTestEnvironment and skip the tests that need it while it is not ready.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/xcb_connection.h"
#include "support/event_loop.h"

namespace vantorel::testing {

class Openbox final : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !std::filesystem::exists("/usr/bin/openbox")) return;
        platform::SpawnSpec spec{"/usr/bin/openbox", {"--sm-disable"},
                                 {std::string("DISPLAY=") + display, "HOME=" + std::string(std::getenv("HOME"))}};
        auto started = platform::spawnProcess(spec);
        if (!started) return;
        pid = *started;
        // Ready once it manages the screen.
        platform::EwmhWindowSystem windows(std::make_shared<platform::XDisplay>(std::string(display)));
        ready = waitUntil([&] { return windows.snapshot().has_value(); }, 10000);
    }
    void TearDown() override {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    static inline pid_t pid = -1;
    static inline bool ready = false;
};

}  // namespace vantorel::testing
