// A process killed with SIGKILL in the middle of a dimmed session with sleep switched off: a new
// process's recovery, on the live bindings over the same folder, trees and stand-in tools, puts
// the owner's brightness and sleep setting back exactly and frees the power resource.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoro/QCoroTask>
#include <filesystem>
#include <memory>

#include "authority/native_power_reservation.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "platform/backlight.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/native_pmset_hardware.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "power/recovery/native_power_recovery_system.h"
#include "support/event_loop.h"
#include "support/kill_probe.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace recovery_crash_tests {

namespace fs = std::filesystem;
using namespace vantorel;
using Phase = power::NativePowerRecoveryController::Phase;

TEST(RecoveryCrashTest, ANewProcessRestoresWhatAKilledSessionLeftBehind) {
    vantorel::testing::TempDir temp;
    const fs::path world = temp.path() / "world";
    const fs::path sys = temp.path() / "sys";
    const fs::path proc = temp.path() / "proc";
    const fs::path panel = sys / "class/backlight/acpi_video0/brightness";
    const std::string device = "device-C";
    fs::create_directories(world);
    fs::create_symlink(vantorel::testing::builtProgram(VT_GUARDIAN_PROBE), world / "guardian");
    fs::create_symlink(vantorel::testing::builtProgram(VT_FAKE_SLEEP_TOOLS), world / "sudo");
    fs::create_symlink(vantorel::testing::builtProgram(VT_FAKE_SLEEP_TOOLS), world / "systemctl");
    vantorel::testing::writeText(proc / "sys/kernel/random/boot_id", "0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n");
    vantorel::testing::writeText(sys / "class/backlight/acpi_video0/max_brightness", "1000\n");
    vantorel::testing::writeText(panel, "700\n");

    const auto probe = vantorel::testing::killAfterLine(vantorel::testing::builtProgram(VT_RECOVERY_CRASH_PROBE),
                                              {world.string(), sys.string(), proc.string(), device}, "dimmed");
    ASSERT_EQ(probe.said, "dimmed\n");
    EXPECT_EQ(probe.exitCode, 128 + SIGKILL);
    ASSERT_EQ(vantorel::testing::readText(panel), "0\n");
    platform::SleepSettingPaths paths{world / "sudo", world / "systemctl", world / "run-units"};
    auto setting = std::make_shared<platform::SystemdSleepSetting>(paths);
    auto pmset = std::make_shared<power::NativePmsetHardware>(setting, world / "guardian");
    ASSERT_EQ(pmset->observe(), true);

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    power::NativePowerRecoverySystemParts parts;
    parts.contextIsCurrent = [&](const std::string& id) { return id == device; };
    parts.clock = &clock;
    parts.defaults = std::make_shared<core::UserDefaults>(temp.path() / "defaults.json");
    parts.pmset = pmset;
    parts.brightness = std::make_shared<power::NativeBrightnessHardware>(std::make_shared<platform::SysfsBacklight>(
        platform::SysfsBacklightPaths{.sysRoot = sys, .procRoot = proc, .useLogind = false}));
    parts.assertionListing = [] { return power::NativePowerAssertionListing(std::vector<power::NativePowerAssertionProcess>{}); };
    parts.authorityDirectory = world / "authority";
    parts.procRoot = proc;
    power::NativePowerRecoveryController controller(power::nativePowerRecoverySystemIO(parts), scheduler);

    controller.refresh(device);
    ASSERT_EQ(controller.phase(), Phase::review);
    const auto& review = *controller.review();
    ASSERT_TRUE(review.pmset && review.brightness && review.ownership.owner);
    // Everything was journalled with its owner and confirmed: no consent beyond the review itself.
    EXPECT_FALSE(review.requiresLegacyConsent());
    EXPECT_FALSE(review.requiresUncertainConsent());
    ASSERT_EQ(controller.beginConfirmation(review.id, false, false), std::nullopt);

    bool done = false;
    auto run = controller.progress();
    auto finished = run.then([&] { done = true; });
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return done; }, 20000));
    EXPECT_EQ(controller.phase(), Phase::complete);

    EXPECT_EQ(vantorel::testing::readText(panel), "700\n");
    EXPECT_EQ(pmset->observe(), false);
    auto lock = authority::NativePowerReservation::make(world / "authority", device);
    EXPECT_TRUE(power::NativePmsetJournal::open(world / "authority", *lock, device)->current()->closed());
    EXPECT_FALSE(power::NativeBrightnessJournal::open(world / "authority", *lock, device)->current()->hasOpenEntry());
    const auto head = power::NativePowerOwnershipJournal::open(world / "authority")->snapshot();
    EXPECT_FALSE(head.owner || head.humanRequest || head.recoveryNonce);
    lock->release();
}

}  // namespace recovery_crash_tests
