// A local power session in the middle of its work, killed by the test: it takes the power
// resource as the human owner, switches sleep off through a real guardian run (stand-in tools),
// dims the display of a sysfs tree, journals each step the way the sessions do, says "dimmed"
// and waits for its end.
//   recovery_crash_probe <world folder> <sys root> <proc root> <device id>
// The world folder holds "guardian", "sudo", "systemctl" and the authority folder "authority".
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/clock.h"
#include "core/main_thread.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "platform/backlight.h"
#include "platform/child_process.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/ownership/native_power_effect_ownership.h"
#include "power/ownership/native_power_ownership_journal.h"

int main(int argc, char** argv) {
    using namespace vantorel;
    namespace fs = std::filesystem;
    if (argc != 5) return 2;
    core::markMainThread();
    const fs::path world = argv[1];
    const fs::path folder = world / "authority";
    const std::string device = argv[4];
    core::SystemClock clock;
    const std::string runtime = core::uuidUpper();

    auto reservation = authority::NativePowerReservation::make(folder, device);

    // The local owner takes the power resource.
    auto ownership = power::NativePowerOwnershipJournal::open(folder);
    const auto request = ownership->requestHuman(runtime, device, clock.wallMillis(),
                                                 static_cast<double>(clock.uptimeMillis()) / 1000.0, std::nullopt);
    const auto handle = ownership->acquireHuman(*request, *reservation);
    const auto owner = power::resourceOwnerOf(handle->record());

    // Sleep off: journal, guardian run under the inherited lock, confirmation, journal.
    platform::SleepSettingPaths paths{world / "sudo", world / "systemctl", world / "run-units"};
    auto setting = std::make_shared<platform::SystemdSleepSetting>(paths);
    power::SleepSwitchHardware pmset(setting, world / "guardian");
    auto sleepJournal = power::SleepSwitchJournal::open(folder, *reservation, device);
    const auto observed = pmset.observe();
    if (!observed || *observed) return 3;
    const auto record = sleepJournal->reserve(runtime, runtime, owner, *observed, clock.wallMillis());
    sleepJournal->mark(record, power::SleepSwitchRecord::Phase::launching);
    const int status = reservation->withHeld(device, [&] {
        const core::UniqueFd input = reservation->duplicateForChild();
        platform::SpawnSpec spec;
        spec.executable = (world / "guardian").string();
        spec.arguments = {power::SleepSwitchHardware::kGuardianFlag, "enable"};
        spec.environment = platform::sleepSwitchEnvironment();
        spec.standardInput = input.get();
        const auto pid = platform::spawnProcess(spec);
        return pid ? platform::waitForExitCode(*pid) : -1;
    });
    if (status != 0 || pmset.observe() != true) return 4;
    sleepJournal->mark(record, power::SleepSwitchRecord::Phase::applied);

    // Dimmed: the value to restore saved first, then the write, then the entry applied.
    auto backlight = std::make_shared<platform::SysfsBacklight>(
        platform::SysfsBacklightPaths{.sysRoot = argv[2], .procRoot = argv[3], .useLogind = false});
    power::NativeBrightnessHardware brightness(backlight);
    auto brightnessJournal = power::NativeBrightnessJournal::open(folder, *reservation, device);
    const auto targets = brightness.targets();
    if (targets.empty()) return 5;
    power::NativeBrightnessJournal::Observed values;
    for (const auto& target : targets) {
        const auto value = brightness.read(target);
        if (!value) return 6;
        values.emplace_back(target, *value);
    }
    const auto dimmed = brightnessJournal->reserve(runtime, runtime, owner, values, clock.wallMillis());
    for (const auto& target : targets) brightness.write(target, 0.0f);
    brightnessJournal->withCurrent(dimmed, [](power::NativeBrightnessRecord& head) {
        for (auto& entry : head.entries) entry.phase = power::NativeBrightnessRecord::Phase::applied;
    });

    std::fputs("dimmed\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
}
