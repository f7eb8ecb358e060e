#pragma once
// The power services an agent starts over a recovery bench's folder, as the application builds
// them, on the bench's virtual time and with no sleep tools to run: the keep-awake session, the
// human owner, the cloud controller and the recovery controller, each reading the journals as a
// killed run left them. Make it after seeding the journals.

#include <functional>
#include <memory>

#include "core/user_defaults.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "power/intents/native_power_controller.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/keepawake/keep_awake_power_io.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/recovery/native_power_recovery.h"
#include "recovery_test_support.h"

namespace vantorel::power::recovery_testing {

struct RestartedPowerServices {
    // noOtherInstance: whether the human owner may take over a lock no other copy holds.
    RestartedPowerServices(RecoveryBench& bench, std::function<bool()> noOtherInstance)
        : keepAwakeDefaults(std::make_shared<core::UserDefaults>(bench.temp.path() / "caffeine-defaults.json")) {
        core::ManualScheduler& time = bench.scheduler;
        registry = std::make_shared<platform::PowerAssertionRegistry>(time, inhibitor);
        const std::shared_ptr<const core::Clock> clock(std::shared_ptr<const core::Clock>(), &time.clock());
        humanOwner = NativeHumanPowerOwner::system(clock, bench.folder, std::move(noOtherInstance));
        const platform::SleepSettingPaths paths{bench.temp.path() / "no-sudo", bench.temp.path() / "no-systemctl",
                                                bench.temp.path() / "run-units"};
        pmset = std::make_shared<SleepSwitchHardware>(std::make_shared<platform::SystemdSleepSetting>(paths));
        session = std::make_shared<keepawake::KeepAwakeSession>(
            keepawake::KeepAwakePowerIO::system({&time, registry, sources, keepAwakeDefaults,
                                                 std::make_shared<platform::FakeSleepWakeMonitor>(), sudoers}),
            std::make_shared<SleepSwitchHardwareProvider>(pmset, time, bench.folder),
            keepawake::KeepAwakeHumanOwner::of(humanOwner));
        NativePowerControllerIO::SystemParts parts;
        parts.scheduler = &time;
        parts.registry = registry;
        parts.pmset = pmset;
        parts.powerSources = sources;
        parts.wake = std::make_shared<platform::FakeSleepWakeMonitor>();
        parts.sudoers = sudoers;
        parts.directory = bench.folder;
        controller = std::make_shared<NativePowerController>(
            NativePowerControllerIO::system([] { return true; }, std::move(parts)), time);
        recovery = bench.controller();
    }

    std::shared_ptr<platform::FakeSleepInhibitor> inhibitor = std::make_shared<platform::FakeSleepInhibitor>();
    std::shared_ptr<platform::PowerAssertionRegistry> registry;
    std::shared_ptr<platform::FakePowerSources> sources = std::make_shared<platform::FakePowerSources>();
    std::shared_ptr<core::UserDefaults> keepAwakeDefaults;
    std::function<bool()> sudoers = [] { return false; };
    std::shared_ptr<SleepSwitchHardware> pmset;
    std::shared_ptr<NativeHumanPowerOwner> humanOwner;
    std::shared_ptr<keepawake::KeepAwakeSession> session;
    std::shared_ptr<NativePowerController> controller;
    std::shared_ptr<NativePowerRecoveryController> recovery;
};

}  // namespace vantorel::power::recovery_testing
