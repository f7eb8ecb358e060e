// The coordinator's keep-awake, power status and lock-screen requests on fake power services.
#include "coordinator_fixture.h"
#include "state/power_fakes.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

struct CoordinatorPowerTest : CoordinatorFixture {
    CoordinatorPowerTest() {
        power.scheduler = &scheduler;
        power.keepAwake = keepAwake;
        power.controller = controller;
        power.recovery = recovery;
        power.dim = dim;
    }
    std::vector<nlohmann::json> results() const {
        std::vector<nlohmann::json> out;
        for (auto& j : sent())
            if (j.at("type") == "ACTION_RESULT") out.push_back(j);
        return out;
    }
    std::shared_ptr<state::fakes::FakeKeepAwake> keepAwake = std::make_shared<state::fakes::FakeKeepAwake>();
    std::shared_ptr<state::fakes::FakeController> controller = std::make_shared<state::fakes::FakeController>();
    std::shared_ptr<state::fakes::FakeRecovery> recovery = std::make_shared<state::fakes::FakeRecovery>();
    std::shared_ptr<state::fakes::FakeDim> dim = std::make_shared<state::fakes::FakeDim>();
};

TEST_F(CoordinatorPowerTest, KeepAwakeSetMinutesFromTheRunningSession) {
    struct Case {
        const char* name;
        bool holds;
        std::optional<std::int64_t> remaining;
        bool endless;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{"30 s left", true, 30, false, "minutes:1:replace:01"},
                                           {"600 s left", true, 600, false, "minutes:10:replace:01"},
                                           {"no session", false, std::nullopt, false, "minutes:120:replace:01"},
                                           {"endless session stays endless", true, std::nullopt, true,
                                            "minutes:0:replace:01"}}) {
        SCOPED_TRACE(c.name);
        sockets.made.clear();
        keepAwake->calls.clear();
        keepAwake->holdsIdle = c.holds;
        keepAwake->status = {};
        keepAwake->status.active = c.holds;
        keepAwake->status.remainingSeconds = c.remaining;
        keepAwake->status.preventDisplaySleep = true;
        if (c.remaining) keepAwake->status.expiresAt = "2026-05-28T21:26:40Z";
        auto coordinator = build();
        connectSocket(*coordinator);
        // Settings only: lid-closed off from the payload, the display setting from the session.
        protocol::KeepAwakeSetPayload payload;
        payload.clamshell = false;
        if (!c.holds) state->setPrefPreventDisplaySleep(true);
        coordinator->power().keepAwakeSet(payload, bound(*coordinator, protocol::MessageType::keepAwakeSet, "k1"));
        scheduler.runPending();
        EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), c.expected) != keepAwake->calls.end())
            << ::testing::PrintToString(keepAwake->calls);
        const auto replies = results();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["requestId"], "k1");
        EXPECT_EQ(replies[0]["payload"]["prefClamshell"], false);
    }
}

TEST_F(CoordinatorPowerTest, KeepAwakeSetDuringRecoveryStoresThePreferences) {
    recovery->operation = true;
    auto coordinator = build();
    connectSocket(*coordinator);
    protocol::KeepAwakeSetPayload payload;
    payload.durationMinutes = 10;
    payload.dimWhenIdle = true;
    payload.dimIdleThreshold = 60;
    coordinator->power().keepAwakeSet(payload, bound(*coordinator, protocol::MessageType::keepAwakeSet, "k2"));
    scheduler.runPending();
    const auto replies = results();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["payload"],
              (nlohmann::json{{"success", false}, {"command", "KEEP_AWAKE_SET"}, {"error", "POWER_RECOVERY_PENDING"}}));
    EXPECT_TRUE(state->prefDimWhenIdle());
    EXPECT_EQ(state->prefDimIdleThreshold(), 60);
    EXPECT_EQ(controller->handoffs, 0);
}

TEST_F(CoordinatorPowerTest, PreferenceOnlyAndBoundedMinutes) {
    auto coordinator = build();
    connectSocket(*coordinator);
    protocol::KeepAwakeSetPayload only;
    only.preferenceOnly = true;
    only.clamshell = false;
    coordinator->power().keepAwakeSet(only, bound(*coordinator, protocol::MessageType::keepAwakeSet, "p1"));
    protocol::KeepAwakeSetPayload huge;
    huge.durationMinutes = std::numeric_limits<std::int64_t>::max();
    coordinator->power().keepAwakeSet(huge, bound(*coordinator, protocol::MessageType::keepAwakeSet, "p2"));
    protocol::KeepAwakeSetPayload negative;
    negative.durationMinutes = -1;
    coordinator->power().keepAwakeSet(negative, bound(*coordinator, protocol::MessageType::keepAwakeSet, "p3"));
    scheduler.runPending();
    const auto replies = results();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["payload"]["prefClamshell"], false);
    EXPECT_FALSE(replies[0]["payload"].contains("command"));
    EXPECT_EQ(replies[1]["payload"]["error"], "INVALID_DURATION");
    EXPECT_EQ(replies[2]["payload"]["error"], "INVALID_DURATION");
    EXPECT_EQ(controller->handoffs, 0);
}

// Only the owner's threshold choices are stored; anything else refuses the whole request.
TEST_F(CoordinatorPowerTest, KeepAwakeSetTakesOnlyTheDimThresholdChoices) {
    auto coordinator = build();
    connectSocket(*coordinator);
    const std::vector<std::int64_t> refused = {-1, 0, 29, 45, 301, std::numeric_limits<std::int64_t>::min()};
    for (const auto seconds : refused) {
        protocol::KeepAwakeSetPayload payload;
        payload.dimWhenIdle = true;
        payload.dimIdleThreshold = seconds;
        payload.durationMinutes = 5;
        coordinator->power().keepAwakeSet(payload, bound(*coordinator, protocol::MessageType::keepAwakeSet, "bad"));
    }
    scheduler.runPending();
    auto replies = results();
    ASSERT_EQ(replies.size(), refused.size());
    for (const auto& reply : replies)
        EXPECT_EQ(reply["payload"],
                  (nlohmann::json{{"success", false}, {"command", "KEEP_AWAKE_SET"}, {"error", "INVALID_DIM_THRESHOLD"}}));
    EXPECT_FALSE(state->prefDimWhenIdle());
    EXPECT_EQ(state->prefDimIdleThreshold(), 300);
    EXPECT_EQ(controller->handoffs, 0);

    for (const std::int64_t seconds : {30, 60, 180, 300}) {
        protocol::KeepAwakeSetPayload payload;
        payload.preferenceOnly = true;
        payload.dimIdleThreshold = seconds;
        coordinator->power().keepAwakeSet(payload, bound(*coordinator, protocol::MessageType::keepAwakeSet, "good"));
        EXPECT_EQ(state->prefDimIdleThreshold(), seconds);
    }
}

// The owner's stop while a restore is owed: the reviewed restore runs first, then the stop.
TEST_F(CoordinatorPowerTest, KeepAwakeStopRestoresWhatIsOwedFirst) {
    recovery->review = true;
    recovery->confirmable = "review-1";
    auto coordinator = build();
    connectSocket(*coordinator);
    EXPECT_TRUE(state->powerRecoveryRequired());
    coordinator->power().keepAwakeStop(bound(*coordinator, protocol::MessageType::keepAwakeStop, "s1"));
    scheduler.runPending();
    // One review at start-up, a fresh one for the stop, then the restore.
    EXPECT_EQ(recovery->refreshed.size(), 2u);
    EXPECT_EQ(recovery->progressRuns, 1);
    const auto replies = results();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["payload"], (nlohmann::json{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
    EXPECT_FALSE(state->powerRecoveryRequired());
    EXPECT_EQ(std::count(keepAwake->calls.begin(), keepAwake->calls.end(), "configure:device-1"), 2);
}

TEST_F(CoordinatorPowerTest, KeepAwakeStopRepliesAfterTheHandoff) {
    keepAwake->holdsIdle = true;
    keepAwake->owned = true;
    auto coordinator = build();
    connectSocket(*coordinator);
    coordinator->power().keepAwakeStop(bound(*coordinator, protocol::MessageType::keepAwakeStop, "s1"));
    EXPECT_TRUE(results().empty());
    scheduler.runPending();
    const auto replies = results();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["payload"], (nlohmann::json{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
    EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), "stop") != keepAwake->calls.end());
}

TEST_F(CoordinatorPowerTest, RequestsFromAnOldConnectionGetNoReply) {
    auto coordinator = build();
    connectSocket(*coordinator);
    coordinator->power().keepAwakeStop(bound(*coordinator, protocol::MessageType::keepAwakeStop, "s1"));
    // A reconnect before the hand-off runs: the change is not made and nothing is sent.
    coordinator->signalingService().disconnect(true);
    scheduler.runPending();
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), "stop") == keepAwake->calls.end());
}

TEST_F(CoordinatorPowerTest, PowerStatusCarriesPreferencesAndDimFields) {
    auto coordinator = build();
    state->setPrefDimWhenIdle(true);
    state->setPrefDimIdleThreshold(180);
    auto status = coordinator->power().currentPowerStatus();
    EXPECT_EQ(status.dimWhenIdleEnabled, true);
    EXPECT_EQ(status.dimIdleThresholdSeconds, 180);
    EXPECT_EQ(status.dimModeActive, false);
    // An active local session reports the service's own threshold, -1 when it is no whole number.
    keepAwake->status.active = true;
    dim->threshold = std::numeric_limits<double>::infinity();
    status = coordinator->power().currentPowerStatus();
    EXPECT_EQ(status.dimIdleThresholdSeconds, -1);
    // A cloud session keeps the keep-awake status's own fields.
    controller->session = true;
    keepAwake->status.dimModeActive = true;
    status = coordinator->power().currentPowerStatus();
    EXPECT_EQ(status.dimModeActive, true);
    EXPECT_FALSE(status.dimIdleThresholdSeconds);
}

TEST_F(CoordinatorPowerTest, LockScreenSourceDurationAndPresenceSyncs) {
    auto coordinator = build();
    connectSocket(*coordinator);
    std::vector<std::string> sources;
    coordinator->power().setLockScreen([&](std::string source) -> QCoro::Task<coordinator::CoordinatorPower::LockResult> {
        sources.push_back(source);
        co_return coordinator::CoordinatorPower::LockResult{true, 1000, 1250, std::nullopt, 0};
    });
    int syncs = 0;
    state->onPresenceSyncNeeded = [&] { ++syncs; };
    coordinator->power().lockScreen(bound(*coordinator, protocol::MessageType::lockScreen, std::nullopt));
    coordinator->power().lockScreen(bound(*coordinator, protocol::MessageType::lockScreen, "r9"));
    EXPECT_EQ(sources, (std::vector<std::string>{"tool_api/requestId:none", "tool_api/requestId:r9"}));
    const auto replies = results();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["payload"],
              (nlohmann::json{{"success", true}, {"command", "LOCK_SCREEN"}, {"durationMs", 250}}));
    EXPECT_EQ(syncs, 2);
    scheduler.advance(1s);
    EXPECT_EQ(syncs, 4);
    scheduler.advance(2s);
    EXPECT_EQ(syncs, 6);
    EXPECT_TRUE(logs.contains("[Coordinator] LOCK_SCREEN received"));
}

}  // namespace
}  // namespace vantorel::testing
