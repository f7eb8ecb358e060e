// The owner's keep-awake stop and set on a restarted agent whose power journals hold what an earlier
// run left behind: the state over the real keep-awake session, human owner, cloud controller and
// recovery controller, all on the journals of one private folder and on virtual time. A review that
// only awaits the owner lets the stop and the set through; it stays until the sheet confirms it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "../power/restarted_power_services.h"
#include "core/log.h"
#include "power/ownership/native_human_power_commands.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"

namespace vantorel::state {
namespace {

using namespace std::chrono_literals;
namespace rt = power::recovery_testing;

class RestartedAgentPower : public ::testing::Test {
protected:
    // The agent as it starts over the folder: every service reads the journals as left.
    void start() {
        services.emplace(bench, [this] { return bench.instances.empty(); });
        humanOwner = services->humanOwner;
        session = services->session;
        recovery = services->recovery;
        inhibitor = services->inhibitor;
        state = std::make_unique<AgentState>(AgentState::Dependencies{
            config::Config::fromMap({}), rt::kDevice, "Host", {}, &stateDefaults, {}, [] { return false; }, false,
            adaptPowerServices(scheduler, {nullptr, session, humanOwner, services->controller, recovery,
                                           [] { return false; }, services->sudoers})});
        settle();
    }

    void settle() {
        for (int i = 0; i < 20; ++i) scheduler.advance(10ms);
    }

    // A human power change as the coordinator's keep-awake handlers make it; its answer, or
    // "no answer" when none came within ten seconds of virtual time.
    std::optional<std::string> answerOf(bool stopping, std::function<std::optional<std::string>()> change) {
        std::optional<std::optional<std::string>> answer;
        state->requestHumanPowerChange({}, stopping, std::move(change),
                                       [&](const std::optional<std::string>& code) { answer = code; });
        for (int i = 0; i < 1000 && !answer; ++i) scheduler.advance(10ms);
        settle();
        return answer.value_or(std::string("no answer"));
    }
    std::optional<std::string> stop() {
        return answerOf(true, [this]() -> std::optional<std::string> {
            if (state->canChangeKeepAwakeSession()) session->stopOwnedSession(false);
            else session->setLastPowerError(std::string("POWER_CONTROLLED"));
            return std::nullopt;
        });
    }
    std::optional<std::string> set(std::int64_t minutes) {
        return answerOf(false, [this, minutes] {
            return session->setSessionMinutes(minutes, std::string("replace"), false, false);
        });
    }
    std::vector<std::string> commands() {
        const auto review = state->humanPowerCommands()->review();
        return review ? review->commands : std::vector<std::string>{"no review"};
    }

    core::LogCapture logs;
    rt::RecoveryBench bench;
    core::ManualScheduler& scheduler = bench.scheduler;
    core::UserDefaults stateDefaults{bench.temp.path() / "state-defaults.json"};
    std::optional<rt::RestartedPowerServices> services;
    std::shared_ptr<platform::FakeSleepInhibitor> inhibitor;
    std::shared_ptr<power::NativeHumanPowerOwner> humanOwner;
    std::shared_ptr<power::keepawake::KeepAwakeSession> session;
    std::shared_ptr<power::NativePowerRecoveryController> recovery;
    std::unique_ptr<AgentState> state;
};

// A stop killed while sleep was being switched back on, after its owner was given up: the sleep
// record stays `restoring` and no process holds power any more.
TEST_F(RestartedAgentPower, AReviewAwaitingTheOwnerLetsTheStopAndTheSetThrough) {
    const auto owner = bench.acquireOwner();
    bench.seedSleep(false, power::SleepSwitchRecord::Phase::restoring, owner);
    bench.releaseOwner();
    start();
    ASSERT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    ASSERT_TRUE(recovery->review()->requiresUncertainConsent()) << "only the sheet can confirm it";
    EXPECT_EQ(commands(), std::vector<std::string>{"stop"});

    EXPECT_EQ(stop(), std::nullopt) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(set(30), std::nullopt) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(state->caffeineActive());
    EXPECT_EQ(stop(), std::nullopt);
    EXPECT_FALSE(state->caffeineActive());
    EXPECT_EQ(inhibitor->live().size(), 0u);

    // The review stays for the sheet: neither the stop nor the set confirmed it.
    EXPECT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    EXPECT_FALSE(recovery->hasOperation());
    EXPECT_TRUE(state->powerRecoveryRequired());
    EXPECT_EQ(commands(), std::vector<std::string>{"stop"});
}

// A stop killed before it gave up its owner: the killed run's owner stays the journal's head owner,
// and only the sheet's restore revokes it (the restore acts only for the owner the sleep record
// names). It is nothing of this run's: this run's stop ends without it; a set cannot take the
// resource from it, and is refused at once rather than after waiting for a release that never comes.
TEST_F(RestartedAgentPower, AnOwnerLeftByAnEndedRunStaysForTheSheetAndHoldsUpNoStop) {
    const auto owner = bench.acquireOwner();
    bench.seedSleep(false, power::SleepSwitchRecord::Phase::restoring, owner);
    start();
    ASSERT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    ASSERT_TRUE(recovery->review()->requiresUncertainConsent());
    EXPECT_EQ(commands(), std::vector<std::string>{"stop"});

    const auto started = scheduler.clock().uptimeMillis();
    EXPECT_EQ(stop(), std::nullopt) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(set(30), std::string("POWER_CLEANUP_PENDING")) << ::testing::PrintToString(logs.lines());
    EXPECT_LT(scheduler.clock().uptimeMillis() - started, 1000) << "no wait for the ended run's release";
    EXPECT_FALSE(state->caffeineActive());
    EXPECT_EQ(inhibitor->live().size(), 0u);
    EXPECT_EQ(stop(), std::nullopt) << ::testing::PrintToString(logs.lines());

    // The review and the owner stay for the sheet.
    EXPECT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    EXPECT_FALSE(recovery->hasOperation());
    EXPECT_TRUE(state->powerRecoveryRequired());
    EXPECT_EQ(commands(), std::vector<std::string>{"stop"});
    ASSERT_TRUE(bench.ownership().owner);
    EXPECT_EQ(bench.ownership().owner->id, owner.id);

    // The sheet confirms a fresh review: sleep is switched back on, the owner revoked, and a set
    // then takes the resource.
    state->refreshPowerRecovery();
    ASSERT_TRUE(recovery->review());
    state->confirmPowerRecovery(recovery->review()->id, false, true);
    settle();
    EXPECT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::complete)
        << ::testing::PrintToString(logs.lines());
    ASSERT_TRUE(bench.sleepHead());
    EXPECT_TRUE(bench.sleepHead()->closed());
    EXPECT_FALSE(bench.ownership().owner);
    EXPECT_EQ(set(30), std::nullopt) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(state->caffeineActive());
    EXPECT_EQ(stop(), std::nullopt);
}

// While another copy of the agent runs, the owner at the head may be that copy's: the stop waits for
// its release as for any live owner.
TEST_F(RestartedAgentPower, AnOwnerWhileAnotherCopyRunsIsWaitedFor) {
    const auto owner = bench.acquireOwner();
    bench.seedSleep(false, power::SleepSwitchRecord::Phase::restoring, owner);
    bench.instances = {4242};
    start();
    EXPECT_EQ(stop(), std::string("POWER_CLEANUP_PENDING")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(bench.ownership().owner->id, owner.id);
}

// Another running copy of the agent is material for the review, but nothing a restore could put
// back: the owner's stop goes on without confirming it.
TEST_F(RestartedAgentPower, AReviewOfAnotherRunningCopyOnlyLetsTheStopEndTheSession) {
    bench.instances = {4242};
    start();
    ASSERT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    EXPECT_EQ(set(30), std::nullopt) << ::testing::PrintToString(logs.lines());
    ASSERT_TRUE(state->caffeineActive());

    EXPECT_EQ(stop(), std::nullopt) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(state->caffeineActive());
    EXPECT_EQ(inhibitor->live().size(), 0u);
    EXPECT_FALSE(logs.contains("Restoring power settings before the owner's stop"));
    EXPECT_FALSE(recovery->hasOperation());
    EXPECT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
}

}  // namespace
}  // namespace vantorel::state
