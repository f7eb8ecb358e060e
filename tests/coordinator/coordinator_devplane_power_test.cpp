// Keep-awake requests from devplane's signalling server reach the real keep-awake session through
// the coordinator and the application state: a set starts a session whose assertions exist, the
// status reports it, a stop releases everything. The session runs on the keep-awake tests' fake
// system table (an in-process assertion registry on virtual time), the rest on the Qt event loop.
// And an agent restarted over the journals a stop killed midway left behind: the real keep-awake
// session, human owner, cloud controller and recovery controller on those journals.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../power/keepawake_test_support.h"
#include "../power/restarted_power_services.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/recovery/native_power_recovery.h"
#include "state/power_adapters.h"
#include "state/power_fakes.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

constexpr char kPowerProject[] = "demo-coordinator-power";

class CoordinatorPowerDevplane : public DevplaneSuite<kPowerProject> {};

TEST_F(CoordinatorPowerDevplane, KeepAwakeSetStatusAndStopFromTheServer) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kPowerProject, clock, scheduler);

    // The keep-awake session over the fake system table; its virtual time is pumped while waiting.
    keepawake::FakeKeepAwakeSystem system;
    auto owner = std::make_shared<keepawake::FakeHumanOwner>(system.temp.path());
    auto session = std::make_shared<power::keepawake::KeepAwakeSession>(
        system.io(),
        std::make_shared<keepawake::FakeSleepSwitchProvider>(system.scheduler, system.temp.path() / "pmset"), owner);
    auto power = state::adaptPowerServices(system.scheduler, {nullptr, session, nullptr, nullptr, nullptr, {}, {}});
    power.controller = std::make_shared<state::fakes::FakeController>();
    state::AgentState state({rig.config, "COORD-POWER-1", "Host", {}, &rig.defaults, {}, {}, false, std::move(power)});
    const auto pumped = [&](const std::function<bool()>& done, int ms = 5000) {
        return waitUntil([&] {
            system.scheduler.runPending();
            return done();
        }, ms);
    };

    auto coordinator = rig.makeCoordinator(state);

    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    const auto connected = [&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    };
    ASSERT_TRUE(pumped(connected, 15000))
        << devplane->output().toStdString();

    const auto inject = [&](const char* type, const std::string& requestId, const char* payload) {
        return rig.inject(*devplane, *state.sessionId(), type, requestId, payload);
    };
    const auto replyTo = [&](const std::string& requestId) { return DevplaneRig::replyTo(*devplane, requestId); };

    EXPECT_EQ(inject("KEEP_AWAKE_SET", "ka-set", R"({"durationMinutes":10})"), 204);
    std::optional<QJsonObject> set;
    ASSERT_TRUE(pumped([&] { return (set = replyTo("ka-set")).has_value(); })) << devplane->output().toStdString();
    EXPECT_EQ((*set)["active"], true) << QJsonDocument(*set).toJson().toStdString();
    EXPECT_EQ((*set)["remainingSeconds"], 600);
    EXPECT_TRUE(session->isActive());
    EXPECT_GT(system.registry->liveCount(), 0u);
    EXPECT_TRUE(state.caffeineActive());

    EXPECT_EQ(inject("KEEP_AWAKE_STATUS", "ka-status", "{}"), 204);
    std::optional<QJsonObject> status;
    ASSERT_TRUE(pumped([&] { return (status = replyTo("ka-status")).has_value(); }));
    EXPECT_EQ((*status)["active"], true);

    EXPECT_EQ(inject("KEEP_AWAKE_STOP", "ka-stop", "{}"), 204);
    std::optional<QJsonObject> stop;
    ASSERT_TRUE(pumped([&] { return (stop = replyTo("ka-stop")).has_value(); }));
    EXPECT_EQ(*stop, (QJsonObject{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(system.registry->liveCount(), 0u);
    EXPECT_FALSE(state.caffeineActive());

    coordinator->shutdown();
}

// A stop killed while sleep was being switched back on, before its owner was given up: the sleep
// record stays `restoring` and the killed run's owner (the local user's, or a cloud session's) the
// journal's head owner; nothing is held. The restarted agent offers only the stop; the stop ends
// without the killed run's owner, a set is refused at once while that owner stands, and the review
// waits for the sheet, whose restore revokes the owner so that a set goes through.
void afterAStopKilledMidway(DevplaneProcess* devplane, bool cloudOwner) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kPowerProject, clock, scheduler);

    namespace rt = power::recovery_testing;
    rt::RecoveryBench bench;
    const auto killedOwner = cloudOwner ? bench.acquireCloudOwner() : bench.acquireOwner();
    bench.seedSleep(false, power::SleepSwitchRecord::Phase::restoring, killedOwner);

    // The power services over the folder as the agent starts them, on the bench's virtual time.
    core::ManualScheduler& powerTime = bench.scheduler;
    rt::RestartedPowerServices services(bench, [] { return true; });
    const auto& registry = services.registry;
    const auto& humanOwner = services.humanOwner;
    const auto& session = services.session;
    const auto& controller = services.controller;
    const auto& recovery = services.recovery;
    humanOwner->setCloudRuntime(controller->runtime());
    state::AgentState state({rig.config, rt::kDevice, "Host", {}, &rig.defaults, {}, {}, false,
                             state::adaptPowerServices(powerTime, {nullptr, session, humanOwner, controller, recovery,
                                                                   [] { return false; }, services.sudoers})});
    // Virtual time moves 10 ms on every look, so a wait for a release that never comes shows.
    std::int64_t virtualWaited = 0;
    const auto pumped = [&](const std::function<bool()>& done, int ms = 5000) {
        return waitUntil([&] {
            powerTime.advance(std::chrono::milliseconds(10));
            virtualWaited += 10;
            return done();
        }, ms);
    };
    ASSERT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    ASSERT_TRUE(recovery->review()->requiresUncertainConsent()) << "only the sheet can confirm it";

    auto coordinator = rig.makeCoordinator(state);
    coordinator->power().setNativePowerController(controller);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(pumped([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();

    int requests = 0;
    const auto request = [&](const char* type, const char* payload) {
        // Ids of their own: devplane keeps the replies of the tests before.
        const std::string id = std::string(cloudOwner ? "ka-cloud-" : "ka-human-") + std::to_string(++requests);
        EXPECT_EQ(rig.inject(*devplane, *state.sessionId(), type, id, payload), 204);
        std::optional<QJsonObject> reply;
        EXPECT_TRUE(pumped([&] { return (reply = DevplaneRig::replyTo(*devplane, id)).has_value(); }))
            << type << "\n" << ::testing::PrintToString(logs.lines());
        return reply.value_or(QJsonObject{});
    };
    const auto refused = [](const char* command, const char* code) {
        return QJsonObject{{"success", false}, {"command", command}, {"error", code}};
    };

    const auto status = request("KEEP_AWAKE_STATUS", "{}");
    EXPECT_EQ(status["humanPowerCommands"], QJsonArray{"stop"}) << QJsonDocument(status).toJson().toStdString();
    EXPECT_EQ(status["powerRecoveryRequired"], true);

    virtualWaited = 0;
    EXPECT_EQ(request("KEEP_AWAKE_STOP", "{}"), (QJsonObject{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
    EXPECT_EQ(request("KEEP_AWAKE_SET", R"({"durationMinutes":10})"),
              refused("KEEP_AWAKE_SET", "POWER_CLEANUP_PENDING"));
    EXPECT_LT(virtualWaited, 3000) << "the set waited for a release of the killed run's owner";
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(registry->liveCount(), 0u);

    // The review and the killed run's owner wait for the sheet.
    EXPECT_EQ(request("KEEP_AWAKE_STATUS", "{}")["humanPowerCommands"], QJsonArray{"stop"});
    EXPECT_EQ(recovery->phase(), power::NativePowerRecoveryController::Phase::review);
    EXPECT_FALSE(recovery->hasOperation());
    ASSERT_TRUE(bench.ownership().owner);
    EXPECT_EQ(bench.ownership().owner->id, killedOwner.id);

    // The sheet: a fresh review confirmed with the uncertain consent.
    state.refreshPowerRecovery();
    ASSERT_TRUE(recovery->review());
    state.confirmPowerRecovery(recovery->review()->id, false, true);
    EXPECT_TRUE(pumped([&] { return recovery->phase() == power::NativePowerRecoveryController::Phase::complete; }))
        << power::toString(recovery->phase()) << "\n" << ::testing::PrintToString(logs.lines());
    ASSERT_TRUE(bench.sleepHead());
    EXPECT_TRUE(bench.sleepHead()->closed());
    EXPECT_FALSE(bench.ownership().owner);

    const auto set = request("KEEP_AWAKE_SET", R"({"durationMinutes":10})");
    EXPECT_EQ(set["active"], true) << QJsonDocument(set).toJson().toStdString();
    EXPECT_TRUE(session->isActive());
    EXPECT_EQ(request("KEEP_AWAKE_STOP", "{}"), (QJsonObject{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
    EXPECT_EQ(registry->liveCount(), 0u);

    coordinator->shutdown();
}

TEST_F(CoordinatorPowerDevplane, AfterAStopKilledMidwayTheStopGoesThroughAndTheReviewWaitsForTheSheet) {
    afterAStopKilledMidway(devplane, false);
}

TEST_F(CoordinatorPowerDevplane, AfterACloudSessionKilledMidwayTheStopGoesThroughAndTheReviewWaitsForTheSheet) {
    afterAStopKilledMidway(devplane, true);
}

}  // namespace
}  // namespace vantorel::testing
