// The power recovery sheet over the real recovery controller, from what a local session killed
// with SIGKILL left behind (dimmed display, sleep switched off, its journals): the sheet shows the
// review, its confirmation restores the owner's brightness and sleep setting, and it ends complete.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "i18n/i18n.h"
#include "platform/backlight.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "power/recovery/native_power_recovery_system.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"
#include "support/built_program.h"
#include "support/event_loop.h"
#include "support/kill_probe.h"
#include "support/killed_power_session.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/recovery_models.h"

namespace power_sheet_crash_tests {

namespace fs = std::filesystem;
using namespace vantorel;

std::vector<std::string> sheetRows(const QVariantList& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        const auto map = item.toMap();
        std::string line = map["label"].toString().toStdString();
        if (map["kind"] == "row") line += " = " + map["value"].toString().toStdString();
        out.push_back(line);
    }
    return out;
}

TEST(PowerRecoverySheetAfterACrash, ConfirmingRestoresTheBacklightAndSleepAndCompletes) {
    core::LogCapture logs;
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    vantorel::testing::KilledPowerSession killed("device-sheet");
    const std::string& device = killed.device;
    const fs::path& world = killed.world;
    const fs::path& panel = killed.panel;

    const auto probe = killed.killOnceDimmed();
    ASSERT_EQ(probe.said, "dimmed\n");
    ASSERT_EQ(probe.exitCode, 128 + SIGKILL);
    ASSERT_EQ(vantorel::testing::readText(panel), "0\n");
    auto pmset = killed.pmset();
    ASSERT_EQ(pmset->observe(), true);

    // The recovery controller as the application builds it, over the killed session's folder and trees.
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    const auto parts = killed.recoveryParts(clock, pmset);
    auto controller = std::make_shared<power::NativePowerRecoveryController>(
        power::nativePowerRecoverySystemIO(parts), scheduler);
    state::RealPowerServices real;
    real.recovery = controller;
    state::AgentState state({config::Config::fromMap({}), device, "Host", {}, nullptr, {}, {}, false,
                             state::adaptPowerServices(scheduler, std::move(real))});
    ui::testing::FakeShellPort port;
    ui::ShellNotices notices;
    ui::StateBridge bridge(state, port);
    ui::ShellServices services{state, port, notices, scheduler, ui::NamedImages(QString()), &bridge};

    ui::PowerRecoveryModel sheet(services);
    int changes = 0;
    QObject::connect(&sheet, &ui::PowerRecoveryModel::changed, [&] { ++changes; });
    sheet.refresh();
    ASSERT_EQ(sheet.phase(), "review");
    ASSERT_TRUE(sheet.reviewForm());
    EXPECT_GT(changes, 0) << "the sheet follows the controller";
    EXPECT_EQ(sheetRows(sheet.items()),
              (std::vector<std::string>{"Previous session = Started by you", "Sleep disabled (saved) = No",
                                        "Display brightness = Now 0% → saved 70%"}));
    // Journalled with its owner and confirmed: the review itself is the only consent asked for.
    EXPECT_FALSE(sheet.requiresLegacyConsent());
    EXPECT_FALSE(sheet.requiresUncertainConsent());
    ASSERT_TRUE(sheet.canConfirm());

    sheet.confirm();
    EXPECT_FALSE(sheet.canConfirm()) << "no second confirmation while the restore runs";
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return sheet.phase() == "complete" && !sheet.busy(); }, 20000))
        << sheet.phase().toStdString() << "\n" << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(sheet.phaseText(), "Review complete. No pending recovery remains.");
    EXPECT_EQ(sheet.leadingText(), "Done");
    EXPECT_FALSE(sheet.showsRetry());
    EXPECT_FALSE(sheet.reviewForm());

    // The owner's values are back and nothing is owed any more.
    EXPECT_EQ(vantorel::testing::readText(panel), "700\n");
    EXPECT_EQ(pmset->observe(), false);
    EXPECT_FALSE(state.powerRecoveryRequired());
    const auto head = power::NativePowerOwnershipJournal::open(world / "authority")->snapshot();
    EXPECT_FALSE(head.owner || head.humanRequest || head.recoveryNonce);

    int closes = 0;
    QObject::connect(&sheet, &ui::PowerRecoveryModel::closeRequested, [&] { ++closes; });
    sheet.cancel();
    EXPECT_EQ(closes, 1);
}

}  // namespace power_sheet_crash_tests
