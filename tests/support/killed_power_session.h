#pragma once
// A local power session killed with SIGKILL while dimmed with sleep switched off: the private
// folder, sysfs and proc trees and stand-in sleep tools it ran over, the kill itself, and the
// recovery system's parts over what it left behind, as the application builds them.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/user_defaults.h"
#include "platform/backlight.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/recovery/native_power_recovery_system.h"
#include "support/built_program.h"
#include "support/kill_probe.h"
#include "support/temp_home.h"

namespace vantorel::testing {

// Needs VT_GUARDIAN_PROBE, VT_FAKE_SLEEP_TOOLS and VT_RECOVERY_CRASH_PROBE defined for the target.
struct KilledPowerSession {
    TempDir temp;
    std::filesystem::path world = temp.path() / "world";
    std::filesystem::path sys = temp.path() / "sys";
    std::filesystem::path proc = temp.path() / "proc";
    std::filesystem::path panel = sys / "class/backlight/acpi_video0/brightness";
    std::string device;

    // The trees as the session found them: the panel at 700 of 1000.
    explicit KilledPowerSession(std::string deviceId) : device(std::move(deviceId)) {
        std::filesystem::create_directories(world);
        std::filesystem::create_symlink(builtProgram(VT_GUARDIAN_PROBE), world / "guardian");
        std::filesystem::create_symlink(builtProgram(VT_FAKE_SLEEP_TOOLS), world / "sudo");
        std::filesystem::create_symlink(builtProgram(VT_FAKE_SLEEP_TOOLS), world / "systemctl");
        writeText(proc / "sys/kernel/random/boot_id", "0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n");
        writeText(sys / "class/backlight/acpi_video0/max_brightness", "1000\n");
        writeText(panel, "700\n");
    }

    // Runs the session in the crash probe and kills it once it says it dimmed.
    KilledProbe killOnceDimmed() const {
        return killAfterLine(builtProgram(VT_RECOVERY_CRASH_PROBE),
                             {world.string(), sys.string(), proc.string(), device}, "dimmed");
    }

    // The live sleep setting over the stand-in tools, guarded like the session's.
    std::shared_ptr<power::SleepSwitchHardware> pmset() const {
        platform::SleepSettingPaths paths{world / "sudo", world / "systemctl", world / "run-units"};
        return std::make_shared<power::SleepSwitchHardware>(std::make_shared<platform::SystemdSleepSetting>(paths),
                                                            world / "guardian");
    }

    // The recovery system's parts over the killed session's folder and trees.
    power::NativePowerRecoverySystemParts recoveryParts(
        const core::Clock& clock, std::shared_ptr<power::SleepSwitchHardware> sleepSwitchHardware) const {
        power::NativePowerRecoverySystemParts parts;
        parts.contextIsCurrent = [device = device](const std::string& id) { return id == device; };
        parts.clock = &clock;
        parts.defaults = std::make_shared<core::UserDefaults>(temp.path() / "defaults.json");
        parts.pmset = std::move(sleepSwitchHardware);
        parts.brightness = std::make_shared<power::NativeBrightnessHardware>(std::make_shared<platform::SysfsBacklight>(
            platform::SysfsBacklightPaths{.sysRoot = sys, .procRoot = proc, .useLogind = false}));
        parts.assertionListing = [] {
            return power::NativePowerAssertionListing(std::vector<power::NativePowerAssertionProcess>{});
        };
        parts.authorityDirectory = world / "authority";
        parts.procRoot = proc;
        return parts;
    }
};

}  // namespace vantorel::testing
