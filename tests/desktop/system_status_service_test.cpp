// The system status and the volume scripts: a fake pactl run by argument list in a fixed
// environment, fake sysfs power supplies, and fakes for the other readings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "core/record.h"
#include "desktop/fake_desktop.h"
#include "desktop/system_status_service.h"
#include "desktop/window_service.h"
#include "platform/activity_readings.h"
#include "platform/fake/fake_accessibility_trust.h"
#include "platform/fake/fake_screen_capture_access.h"
#include "platform/system_presence.h"
#include "support/temp_home.h"

namespace vantorel::desktop {
namespace {

namespace fs = std::filesystem;

class Status : public ::testing::Test {
protected:
    Status() {
        d.clock.setWall(1'780'000'000'000);
        d.clock.setUptime(3'600'500);
        thermal.state = platform::ThermalState::serious;
        idle.value = 12.5;
    }
    SystemStatusService service() {
        SystemStatusService::VolumeControl volume;
        volume.pactl = std::string(std::getenv("VT_SOURCE_DIR")) + "/tests/desktop/fake_pactl";
        volume.environment = {"FAKE_PACTL_STATE=" + pactlState.path().string()};
        return SystemStatusService({d.clock,
                                    windows,
                                    [] {
                                        protocol::KeepAwakeStatusResult own;
                                        own.mode = "own";
                                        return own;
                                    },
                                    [this] { return admin; },
                                    &power,
                                    &thermal,
                                    &idle,
                                    screen,
                                    trust,
                                    [this] { return grantedFolders; },
                                    [this] {
                                        ++probes;
                                        return protocol::PermissionState::missing;
                                    },
                                    volume});
    }
    void supply(const std::string& name, const std::map<std::string, std::string>& files) {
        for (const auto& [file, text] : files) testing::writeText(sysfs.path() / "class/power_supply" / name / file, text + "\n");
    }
    std::string calls() { return testing::readText(pactlState.path() / "calls"); }

    testing::TempDir pactlState;
    testing::TempDir sysfs;
    testing::FakeDesktop d;
    platform::FakeScreenLockState lock;
    std::shared_ptr<WindowService> windows = std::make_shared<WindowService>(d.platform, d.clock, &lock);
    platform::SysfsPowerSourceInfo power{sysfs.path()};
    platform::FakeThermalState thermal;
    platform::FakeInputIdleTime idle;
    std::shared_ptr<platform::FakeScreenCaptureAccess> screen = std::make_shared<platform::FakeScreenCaptureAccess>();
    std::shared_ptr<platform::FakeAccessibilityTrust> trust = std::make_shared<platform::FakeAccessibilityTrust>();
    std::size_t grantedFolders = 0;
    int probes = 0;
    bool admin = true;
    core::LogCapture logs;
};

TEST_F(Status, BatteryFromTheFirstPowerSupply) {
    struct Case {
        const char* name;
        std::map<std::string, std::map<std::string, std::string>> supplies;
        const char* battery;
    };
    const std::vector<Case> cases = {
        {"no supply: a desktop", {}, R"({"hasBattery":false,"powerSource":"AC Power"})"},
        {"50 of 100, on mains, charging",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"charge_now", "50"}, {"charge_full", "100"}, {"status", "Charging"},
                    {"time_to_full_now", "1800"}}}},
         R"({"hasBattery":true,"level":50,"isCharging":true,"isPluggedIn":true,"powerSource":"AC Power","timeToFull":30})"},
        {"4000 of 5000 on battery",
         {{"BAT0", {{"type", "Battery"}, {"energy_now", "4000"}, {"energy_full", "5000"}, {"status", "Discharging"},
                    {"time_to_empty_now", "5400"}}}},
         R"({"hasBattery":true,"level":80,"isCharging":false,"isPluggedIn":false,"powerSource":"Battery","timeToEmpty":90})"},
        {"full capacity 0: the raw current; still estimating",
         {{"BAT0", {{"type", "Battery"}, {"charge_now", "77"}, {"charge_full", "0"}, {"time_to_empty_now", "-60"}}}},
         R"({"hasBattery":true,"level":77,"isPluggedIn":false,"powerSource":"Battery"})"},
    };
    for (const auto& c : cases) {
        fs::remove_all(sysfs.path() / "class");
        for (const auto& [name, files] : c.supplies) supply(name, files);
        auto status = service().getStatus(std::nullopt);
        EXPECT_EQ(core::encodeRecord(status.battery), std::string(c.battery)) << c.name;
        EXPECT_EQ(status.isLaptop, status.battery.hasBattery) << c.name;
    }
}

TEST_F(Status, VolumeIsClampedSetAndReadBack) {
    auto status = service();
    EXPECT_EQ(status.setVolume(150).volume, 100);
    EXPECT_TRUE(logs.contains("[SystemStatus] setVolume(150) → clamped=100, result=100, muted=false"));
    const auto low = status.setVolume(-5);
    EXPECT_EQ(low.volume, 0);
    EXPECT_FALSE(low.isMuted);
    EXPECT_TRUE(logs.contains("[SystemStatus] setVolume(-5) → clamped=0, result=0, muted=false"));
    EXPECT_EQ(status.runAppleScript(SystemStatusService::kMute), std::nullopt) << "setting has no result";
    const auto muted = status.getVolume();
    EXPECT_TRUE(muted.isMuted);
    EXPECT_EQ(calls(), "set-sink-volume @DEFAULT_SINK@ 100%\nget-sink-volume @DEFAULT_SINK@\nget-sink-mute @DEFAULT_SINK@\n"
                       "set-sink-volume @DEFAULT_SINK@ 0%\nget-sink-volume @DEFAULT_SINK@\nget-sink-mute @DEFAULT_SINK@\n"
                       "set-sink-mute @DEFAULT_SINK@ 1\nget-sink-volume @DEFAULT_SINK@\nget-sink-mute @DEFAULT_SINK@\n");
    // Only the five scripts run anything.
    for (const char* other : {"do shell script \"rm -rf ~\"", "set volume output volume 1; beep", "set volume output volume 101",
                              "output volume of (get volume settings) ", ""})
        EXPECT_EQ(status.runAppleScript(other), std::nullopt) << other;
    const std::string made = calls();
    EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), 9);
    // An amplified sink reads as full volume.
    testing::writeText(pactlState.path() / "volume", "153\n");
    EXPECT_EQ(status.runAppleScript(SystemStatusService::kReadVolume), "100");
}

TEST_F(Status, AFailingPactlReadsAsFiftyAndNotMuted) {
    testing::writeText(pactlState.path() / "mute", "yes\n");
    testing::writeText(pactlState.path() / "fail", "");
    auto status = service();
    const auto volume = status.getVolume();
    EXPECT_EQ(volume.volume, 50);
    EXPECT_FALSE(volume.isMuted);
    // The line says what ran here, not the script runner it stands in for.
    EXPECT_TRUE(logs.contains("[SystemStatus] Volume command failed: " + std::string(std::getenv("VT_SOURCE_DIR")) +
                              "/tests/desktop/fake_pactl exited with status"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.contains("AppleScript"));
    const auto set = status.setVolume(20);
    EXPECT_EQ(set.volume, 50) << "read-backs too";
    EXPECT_EQ(status.getStatus(std::nullopt).volume, 50);

    // A pactl that cannot be run at all.
    SystemStatusService::VolumeControl missing;
    missing.pactl = (pactlState.path() / "no-such-pactl").string();
    auto deps = SystemStatusService::Dependencies{d.clock};
    deps.volume = missing;
    EXPECT_EQ(SystemStatusService(deps).getVolume().volume, 50);
}

TEST_F(Status, TheWholeRecord) {
    testing::writeText(pactlState.path() / "volume", "35\n");
    screen->granted = true;
    lock.locked = true;
    protocol::KeepAwakeStatusResult passed;
    passed.active = true;
    passed.mode = "passed";
    auto status = service().getStatus(passed);
    EXPECT_TRUE(status.screenLocked);
    EXPECT_EQ(status.thermalState, "serious");
    EXPECT_DOUBLE_EQ(status.idleSeconds, 12.5);
    EXPECT_EQ(status.keepAwake.mode, "passed");
    EXPECT_DOUBLE_EQ(status.uptime, 3600.5);
    EXPECT_EQ(status.timestamp, "2026-05-28T20:26:40Z");
    EXPECT_EQ(status.volume, 35);
    EXPECT_FALSE(status.isMuted);
    EXPECT_TRUE(status.hasAdminPermission);
    EXPECT_EQ(status.permissions.screenRecording, protocol::PermissionState::granted);
    EXPECT_EQ(status.permissions.accessibility, protocol::PermissionState::missing);
    EXPECT_EQ(status.permissions.fullDiskAccess, protocol::PermissionState::missing);
    EXPECT_EQ(probes, 1);

    // No status passed: the keep-awake service's own; one granted folder: granted without probing.
    grantedFolders = 1;
    idle.value.reset();
    thermal.state = platform::ThermalState::unknown;
    status = service().getStatus(std::nullopt);
    EXPECT_EQ(status.keepAwake.mode, "own");
    EXPECT_EQ(status.permissions.fullDiskAccess, protocol::PermissionState::granted);
    EXPECT_EQ(probes, 1);
    EXPECT_DOUBLE_EQ(status.idleSeconds, 0.0);
    EXPECT_EQ(status.thermalState, "unknown");
}

}  // namespace
}  // namespace vantorel::desktop
