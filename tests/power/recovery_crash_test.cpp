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
#include "power/intents/sleep_switch_hardware.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "power/recovery/native_power_recovery_system.h"
#include "support/event_loop.h"
#include "support/kill_probe.h"
#include "support/killed_power_session.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace recovery_crash_tests {

namespace fs = std::filesystem;
using namespace vantorel;
using Phase = power::NativePowerRecoveryController::Phase;

TEST(RecoveryCrashTest, ANewProcessRestoresWhatAKilledSessionLeftBehind) {
    vantorel::testing::KilledPowerSession killed("device-C");
    const std::string& device = killed.device;
    const fs::path& world = killed.world;
    const fs::path& panel = killed.panel;

    const auto probe = killed.killOnceDimmed();
    ASSERT_EQ(probe.said, "dimmed\n");
    EXPECT_EQ(probe.exitCode, 128 + SIGKILL);
    ASSERT_EQ(vantorel::testing::readText(panel), "0\n");
    auto pmset = killed.pmset();
    ASSERT_EQ(pmset->observe(), true);

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    const auto parts = killed.recoveryParts(clock, pmset);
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
    EXPECT_TRUE(power::SleepSwitchJournal::open(world / "authority", *lock, device)->current()->closed());
    EXPECT_FALSE(power::NativeBrightnessJournal::open(world / "authority", *lock, device)->current()->hasOpenEntry());
    const auto head = power::NativePowerOwnershipJournal::open(world / "authority")->snapshot();
    EXPECT_FALSE(head.owner || head.humanRequest || head.recoveryNonce);
    lock->release();
}

}  // namespace recovery_crash_tests
