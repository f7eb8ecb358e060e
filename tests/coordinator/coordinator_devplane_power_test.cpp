// Keep-awake requests from devplane's signalling server reach the real keep-awake session through
// the coordinator and the application state: a set starts a session whose assertions exist, the
// status reports it, a stop releases everything. The session runs on the keep-awake tests' fake
// system table (an in-process assertion registry on virtual time), the rest on the Qt event loop.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../power/keepawake_test_support.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "power/keepawake/vuzeduvu_vovavav.h"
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
    keepawake::FakeCaffeineSystem system;
    auto owner = std::make_shared<keepawake::FakeHumanOwner>(system.temp.path());
    auto session = std::make_shared<power::keepawake::VuzeduvuVovavav>(
        system.io(), std::make_shared<keepawake::FakePmsetProvider>(system.scheduler, system.temp.path() / "pmset"),
        owner);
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
    coordinator->signIn(account::AuthProvider::google);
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

}  // namespace
}  // namespace vantorel::testing
