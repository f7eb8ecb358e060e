// The state over the real keep-awake session (on its in-process assertion registry and virtual
// time): a panel start holds the session's assertions and shows in the projection, a stop from
// the panel and the release before quit leave nothing held.
#include <gtest/gtest.h>

#include "../power/keepawake_test_support.h"
#include "core/log.h"
#include "power/keepawake/keep_awake_session.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"
#include "state/power_fakes.h"

namespace vantorel::state {
namespace {

namespace ka = vantorel::testing::keepawake;

struct StateOnKeepAwake : ::testing::Test {
    StateOnKeepAwake() {
        auto power = adaptPowerServices(system.scheduler, {nullptr, session, nullptr, nullptr, nullptr, {}, {}});
        power.controller = controller;
        state = std::make_unique<AgentState>(AgentState::Dependencies{
            config::Config::fromMap({}), "device-K", "Host", {}, &defaults, {}, [] { return false; }, true,
            std::move(power)});
    }

    core::LogCapture logs;
    ka::FakeKeepAwakeSystem system;
    std::shared_ptr<ka::FakeHumanOwner> owner = std::make_shared<ka::FakeHumanOwner>(system.temp.path());
    std::shared_ptr<power::keepawake::KeepAwakeSession> session = std::make_shared<power::keepawake::KeepAwakeSession>(
        system.io(), std::make_shared<ka::FakeSleepSwitchProvider>(system.scheduler, system.temp.path() / "pmset"),
        owner);
    std::shared_ptr<fakes::FakeController> controller = std::make_shared<fakes::FakeController>();
    core::UserDefaults defaults{system.temp.path() / "state-defaults.json"};
    std::unique_ptr<AgentState> state;
};

TEST_F(StateOnKeepAwake, PanelStartHoldsPowerAndQuitReleasesIt) {
    state->startCaffeineSession(10, false, true);
    system.scheduler.runPending();
    ASSERT_TRUE(state->caffeineActive()) << session->lastPowerError().value_or("no error");
    EXPECT_GT(system.registry->liveCount(), 0u);
    EXPECT_EQ(state->caffeineCountdownString(), "10:00");
    system.advance(61);
    EXPECT_EQ(state->caffeineCountdownString(), "08:59");

    EXPECT_EQ(ka::runToEnd(system.scheduler, state->stopAllPowerBeforeTermination()), true);
    EXPECT_EQ(system.registry->liveCount(), 0u);
}

TEST_F(StateOnKeepAwake, PanelStopEndsTheSession) {
    state->startCaffeineSession(0, false, false);
    system.scheduler.runPending();
    ASSERT_TRUE(state->caffeineActive());
    EXPECT_EQ(state->caffeineCountdownString(), "\u221E");
    state->stopCaffeineSession();
    system.scheduler.runPending();
    EXPECT_FALSE(state->caffeineActive());
    EXPECT_EQ(system.registry->liveCount(), 0u);
    EXPECT_FALSE(controller->handoff);
}

}  // namespace
}  // namespace vantorel::state
