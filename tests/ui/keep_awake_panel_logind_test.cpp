// The keep-awake panel over the application's real power services: the owner's session over the
// system power IO and the process's assertion registry, whose holds are logind inhibitors on
// python3-dbusmock's logind on a private bus, the human owner's journal and the cloud controller in
// a folder of the test's own. "Stay Awake" holds logind and shows the active view; "Stop" lets
// everything go.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "i18n/i18n.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/logind_presence.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "platform/logind_mock.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "power/intents/native_pmset_hardware.h"
#include "power/intents/native_power_controller.h"
#include "power/keepawake/caffeine_power_io.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/vuzeduvu_vovavav.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/keep_awake_models.h"

namespace keep_awake_panel_logind_tests {

using namespace vantorel;

TEST(KeepAwakePanelOverLogind, StayAwakeHoldsTheSessionsInhibitorAndStopReleasesIt) {
    core::LogCapture logs;
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    vantorel::testing::LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    vantorel::testing::TempDir folder;
    const auto journals = folder.path() / "authority";
    core::UserDefaults defaults(folder.path() / "defaults.json");

    // The power services as the application builds them, logind on the private bus.
    auto inhibitor = std::make_shared<platform::LogindSleepInhibitor>(bus.address());
    ASSERT_TRUE(inhibitor->isAvailable());
    const auto registry = std::make_shared<platform::PowerAssertionRegistry>(scheduler, inhibitor);
    const auto sources = std::make_shared<platform::FakePowerSources>();
    const std::shared_ptr<core::UserDefaults> lentDefaults(std::shared_ptr<core::UserDefaults>(), &defaults);
    const std::shared_ptr<const core::Clock> lentClock(std::shared_ptr<const core::Clock>(), &clock);
    const std::function<bool()> sudoers = [] { return false; };
    const auto sleepSetting = std::make_shared<platform::SystemdSleepSetting>();
    std::shared_ptr<power::NativeHumanPowerOwner> humanOwner = power::NativeHumanPowerOwner::system(lentClock, journals);
    auto session = std::make_shared<power::keepawake::VuzeduvuVovavav>(
        power::keepawake::CaffeinePowerIO::system(
            {&scheduler, registry, sources, lentDefaults,
             std::make_shared<platform::LogindSleepWakeMonitor>(bus.address()), sudoers}),
        std::make_shared<power::NativePmsetHardwareProvider>(std::make_shared<power::NativePmsetHardware>(sleepSetting),
                                                             scheduler, journals),
        power::keepawake::KeepAwakeHumanOwner::of(humanOwner));
    power::NativePowerControllerIO::SystemParts controllerParts;
    controllerParts.scheduler = &scheduler;
    controllerParts.registry = registry;
    controllerParts.pmset = std::make_shared<power::NativePmsetHardware>(sleepSetting);
    controllerParts.powerSources = sources;
    controllerParts.wake = std::make_shared<platform::LogindSleepWakeMonitor>(bus.address());
    controllerParts.sudoers = sudoers;
    controllerParts.directory = journals;
    auto controller = std::make_shared<power::NativePowerController>(
        power::NativePowerControllerIO::system([] { return true; }, std::move(controllerParts)), scheduler);
    auto power = state::adaptPowerServices(
        scheduler, {nullptr, session, humanOwner, controller, nullptr, [sources] { return sources->hasPowerSource(); },
                    sudoers});
    state::AgentState state({config::Config::fromMap({}), "PANEL-LOGIND-1", "Host", {}, &defaults, {}, {}, false,
                             std::move(power)});

    ui::testing::FakeShellPort port;
    ui::ShellNotices notices;
    ui::StateBridge bridge(state, port);
    ui::ShellServices services{state, port, notices, scheduler, ui::NamedImages(QString()), &bridge};
    ui::CaffeineModel panel(services);
    ASSERT_EQ(panel.view(), "inactive");
    ASSERT_TRUE(bus.inhibitors().empty());

    panel.stayAwake();
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return panel.view() == "active"; }, 15000))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(i18n::I18n::shared().t("caffeine.active"), "Keeping Mac awake");
    EXPECT_TRUE(panel.notice().isEmpty()) << panel.notice().toStdString();
    // The fresh panel's one hour, counted down in real time.
    EXPECT_TRUE(QRegularExpression("^(59:[0-5][0-9]|1:00:00)$").match(panel.countdown()).hasMatch())
        << panel.countdown().toStdString();
    // Each live assertion of the session is one inhibitor of ours in logind.
    ASSERT_GT(registry->liveCount(), 0u);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return bus.inhibitors().size() == registry->liveCount(); }));
    for (const auto& held : bus.inhibitors()) {
        EXPECT_EQ(held[1], "Vantorel") << held.join(' ').toStdString();
        EXPECT_EQ(held[3], "block");
    }
    // A second press while active starts nothing more.
    const auto holds = registry->liveCount();
    panel.stayAwake();
    EXPECT_EQ(registry->liveCount(), holds);

    panel.stop();
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return panel.view() == "inactive"; }, 15000))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return bus.inhibitors().empty(); }));
    EXPECT_FALSE(session->isActive());
    EXPECT_TRUE(panel.notice().isEmpty()) << panel.notice().toStdString();
    const auto head = power::NativePowerOwnershipJournal::open(journals)->snapshot();
    if (head.owner) {
        EXPECT_NE(head.owner->state, power::NativePowerOwnerRecord::State::active);
    }
}

}  // namespace keep_awake_panel_logind_tests
