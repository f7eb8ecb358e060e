// Supervision and reminders against devplane's signalling server: workflow requests and their
// answers, device notifications, and reminders that fire on time and after a dropped connection.
// The coordinator runs on the Qt event loop; the supervised applications and the reminders' timers
// run on virtual time, advanced by the test.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../authority/persistence_testing.h"
#include "../supervision/supervision_fixture.h"
#include "authority/capability_lease_authority.h"
#include "core/uuid.h"
#include "devplane_rig.h"
#include "supervised_job_row.h"
#include "platform/system_presence.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kSupervisionProject[] = "demo-coordinator-supervision";

// A five-minute supervised job of the owner, written into the agent's journal as the typed job
// operation writes it, through a second connection to the same file; its id as the listing shows it.
std::string seedSupervisedJob(const DevplaneRig& rig, const std::string& uid, const std::string& deviceId,
                              std::int64_t createdAt) {
    auto store = authority::CapabilityLeasePersistence::open(rig.folder.path() / "leases", kSupervisionProject, uid,
                                                             deviceId);
    return insertFiveMinuteJob(*store, uid, deviceId, "Review the release", createdAt);
}

class CoordinatorSupervisionDevplane : public DevplaneSuite<kSupervisionProject> {
protected:
    // Every message of a type devplane received from the agent, oldest first.
    static std::vector<QJsonObject> received(const char* type) {
        std::vector<QJsonObject> out;
        const auto answer = devplane->signalingReceived();
        for (const auto& m : QJsonDocument::fromJson(answer.body).object()["messages"].toArray()) {
            const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
            if (message["type"] == QLatin1String(type)) out.push_back(message);
        }
        return out;
    }
};

TEST_F(CoordinatorSupervisionDevplane, RequestsNotificationsAndReminders) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kSupervisionProject, clock, scheduler);
    platform::FakeThermalState thermal;
    rig.workerPlatform.thermal = &thermal;

    // The supervised applications and the reminders on virtual time.
    SupervisionRig apps;
    apps.launch(100, "Builder", std::string("org.example.Builder.desktop"));
    core::ManualClock reminderClock(clock.wallMillis());
    core::ManualScheduler reminders(reminderClock);

    state::AgentState::Dependencies d{rig.config, "COORD-SUPERVISION-1", "Studio", {}, &rig.defaults, {}, {}, false, {}};
    d.makeWorkflowSupervision = [&] {
        return std::make_shared<supervision::WorkflowSupervisionService>(
            apps.scheduler, *apps.database,
            supervision::SupervisionPlatform{apps.table, &apps.windows, &apps.applications, nullptr});
    };
    state::AgentState state(std::move(d));
    auto coordinator = rig.makeCoordinator(state);
    coordinator->supervision().setReminderScheduler(reminders);

    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    const auto connected = [&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    };
    ASSERT_TRUE(waitUntil(connected, 15000)) << devplane->output().toStdString();
    const std::string uid = *coordinator->activeAuthService().uid();
    const auto inject = [&](const char* type, const std::string& requestId, const std::string& payload) {
        return rig.inject(*devplane, *state.sessionId(), type, requestId, payload.c_str());
    };
    const auto replyTo = [&](const std::string& requestId) {
        std::optional<QJsonObject> reply;
        EXPECT_TRUE(waitUntil([&] { return (reply = DevplaneRig::replyTo(*devplane, requestId)).has_value(); }))
            << requestId;
        return reply.value_or(QJsonObject{});
    };

    // Workflow requests: an unknown session is said to be unavailable.
    EXPECT_EQ(inject("TRACK_WORKFLOW", "track-none", R"({"sessionId":"no.such.app"})"), 204);
    EXPECT_EQ(replyTo("track-none"), (QJsonObject{{"success", false},
                                                  {"command", "TRACK_WORKFLOW"},
                                                  {"error", "Workflow session unavailable"}}));
    EXPECT_EQ(inject("TRACK_WORKFLOW", "track", R"({"sessionId":"org.example.builder.desktop"})"), 204);
    EXPECT_EQ(replyTo("track"), (QJsonObject{{"success", true}, {"command", "TRACK_WORKFLOW"}}));

    // The tracked application quits: its notification reaches the server.
    apps.quit(100);
    apps.advance(60s);
    ASSERT_TRUE(waitUntil([&] { return !received("DEVICE_NOTIFICATION").empty(); })) << devplane->output().toStdString();
    auto notice = received("DEVICE_NOTIFICATION").front()["payload"].toObject();
    EXPECT_EQ(notice["key"], "app_process_exited");
    EXPECT_EQ(notice["uid"], QString::fromStdString(uid));
    EXPECT_EQ(notice["dedupeKey"], "app_process_exited:COORD-SUPERVISION-1");
    EXPECT_EQ(notice["data"].toObject()["deviceName"], "Studio");

    // The machine runs hot: noticed at the next presence update.
    thermal.state = platform::ThermalState::serious;
    state.onPresenceSyncNeeded();
    ASSERT_TRUE(waitUntil([&] { return received("DEVICE_NOTIFICATION").size() == 2; }));
    notice = received("DEVICE_NOTIFICATION").back()["payload"].toObject();
    EXPECT_EQ(notice["key"], "thermal_high");
    EXPECT_EQ(notice["priority"], "critical");

    // A reminder for another account is refused; one for the owner fires five minutes later.
    EXPECT_EQ(inject("SCHEDULE_TASK", "other", R"({"delayMinutes":5,"uid":"someone-else","hint":"x"})"), 204);
    EXPECT_EQ(replyTo("other")["error"], "TASK_ACCOUNT_MISMATCH");
    EXPECT_EQ(inject("SCHEDULE_TASK", "first", R"({"delayMinutes":5,"uid":")" + uid + R"(","hint":"check the build"})"),
              204);
    const auto first = replyTo("first");
    ASSERT_TRUE(first.contains("taskId")) << QJsonDocument(first).toJson().toStdString();
    EXPECT_EQ(inject("SCHEDULE_TASK", "second", R"({"delayMinutes":6,"uid":")" + uid + R"(","hint":"deploy"})"), 204);
    const auto second = replyTo("second");

    // The server's task listing: the supervised job first, then the two reminders in their order.
    const std::string jobId = seedSupervisedJob(rig, uid, state.deviceId(), clock.wallMillis());
    EXPECT_EQ(rig.inject(*devplane, *state.sessionId(), "LIST_TASKS", "list", "{}", "server"), 204);
    const auto listed = replyTo("list");
    const auto tasks = listed["tasks"].toArray();
    ASSERT_EQ(tasks.size(), 3) << QJsonDocument(listed).toJson().toStdString();
    EXPECT_EQ(listed["truncated"], false);
    const auto job = tasks[0].toObject();
    EXPECT_EQ(job["taskId"], QString::fromStdString(jobId));
    EXPECT_EQ(job["status"], "scheduled");
    EXPECT_EQ(job["hint"], "Review the release");
    EXPECT_EQ(job["uid"], QString::fromStdString(uid));
    EXPECT_EQ(job["client"], "mcp-external-agent");
    EXPECT_EQ(job["executionMode"], "external_agent");
    EXPECT_GT(job["remainingSeconds"].toInt(), 290);
    EXPECT_EQ(tasks[1].toObject()["taskId"], first["taskId"]);
    EXPECT_EQ(tasks[1].toObject()["hint"], "check the build");
    EXPECT_EQ(tasks[2].toObject()["taskId"], second["taskId"]);
    EXPECT_EQ(tasks[2].toObject()["hint"], "deploy");
    reminders.advance(5min);
    ASSERT_TRUE(waitUntil([&] { return received("SCHEDULED_TASK_TRIGGERED").size() == 1; }));
    const auto triggered = received("SCHEDULED_TASK_TRIGGERED").front();
    EXPECT_FALSE(triggered.contains("requestId"));
    EXPECT_EQ(triggered["payload"].toObject()["taskId"], first["taskId"]);
    EXPECT_EQ(triggered["payload"].toObject()["hint"], "check the build");

    // Dropped: the second reminder fires while there is no connection and goes out after the next session.
    const auto oldSession = *state.sessionId();
    ASSERT_EQ(devplane->dropSignaling().status, 204);
    ASSERT_TRUE(waitUntil([&] { return state.connectionStatus() != state::ConnectionStatus::connected; }));
    reminders.advance(1min);
    EXPECT_EQ(received("SCHEDULED_TASK_TRIGGERED").size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return received("SCHEDULED_TASK_TRIGGERED").size() == 2; }, 15000))
        << devplane->output().toStdString();
    const auto late = received("SCHEDULED_TASK_TRIGGERED").back();
    EXPECT_EQ(late["payload"].toObject()["taskId"], second["taskId"]);
    EXPECT_NE(late["sessionId"].toString().toStdString(), oldSession) << "sent in the new session";
    EXPECT_TRUE(connected());

    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
