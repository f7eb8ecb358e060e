// The coordinator's supervision side on fakes and virtual time: the workflow requests, reminders
// with their delivery after a lost connection and their account, the inventory's activity, the
// telemetry fields and clearing the local data.
#include "../supervision/supervision_fixture.h"
#include "coordinator_fixture.h"
#include "core/iso8601.h"
#include "desktop/window_service.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/window_elements.h"
#include "supervision/notification_emitter.h"
#include "supervision/scheduled_task_service.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct CoordinatorSupervisionTest : CoordinatorFixture {
    CoordinatorSupervisionTest() {
        google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");
        rig.launch(100, "Editor", std::string("org.example.Editor.desktop"), "notes.txt - Editor");
        makeSupervision = [this] {
            return std::make_shared<supervision::WorkflowSupervisionService>(
                scheduler, *rig.database, supervision::SupervisionPlatform{rig.table, &rig.windows, &rig.applications,
                                                                           nullptr});
        };
    }
    std::shared_ptr<coordinator::AgentCoordinator> make() {
        auto c = build();
        c->supervision().setReminderScheduler(reminders);
        // The fake socket answers no ping: keep the watchdog out of the minutes these tests wait.
        c->signalingService().setWatchdogTiming(15s, 24h);
        return c;
    }
    std::vector<json> ofType(const std::string& type) const {
        std::vector<json> out;
        for (auto& j : sent())
            if (j.at("type") == type) out.push_back(j);
        return out;
    }
    json replyTo(const std::string& requestId) const {
        for (auto& j : ofType("ACTION_RESULT"))
            if (j.value("requestId", "") == requestId) return j.at("payload");
        return nullptr;
    }
    void sessionCreated(FakeSignalingSocket& socket, const std::string& id) {
        const json frame{{"type", "SESSION_CREATED"},
                         {"sessionId", id},
                         {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())},
                         {"protocolVersion", "0.1.0"},
                         {"sourceRole", "server"},
                         {"payload", json{{"agentId", "device-1"}, {"clientId", "owner-1"}}}};
        socket.deliver(signaling::socket_event::Text{frame.dump()});
        scheduler.runPending();
    }

    SupervisionRig rig;
    platform::ClientWindowElements elements{rig.windows};
    platform::FakeDesktopEntries entries;
    core::ManualClock reminderClock;
    core::ManualScheduler reminders{reminderClock};
    const std::string editor = "org.example.editor.desktop";
};

TEST_F(CoordinatorSupervisionTest, WithoutSupervisionNoWorkflowSessionIsKnown) {
    makeSupervision = nullptr;
    auto c = make();
    sessionCreated(connectSocket(*c), "S1");
    auto& s = c->signalingService();
    c->supervision().trackWorkflow({editor}, bound(s, protocol::MessageType::trackWorkflow, "t"));
    c->supervision().untrackWorkflow({editor}, bound(s, protocol::MessageType::untrackWorkflow, "u"));
    c->supervision().updateWorkflow({editor, std::string("Deploy"), std::nullopt, std::nullopt, std::nullopt},
                                    bound(s, protocol::MessageType::updateWorkflow, "m"));
    scheduler.runPending();
    for (const auto& [id, command] : {std::pair{"t", "TRACK_WORKFLOW"}, {"u", "UNTRACK_WORKFLOW"}, {"m", "UPDATE_WORKFLOW"}})
        EXPECT_EQ(replyTo(id), (json{{"success", false}, {"command", command}, {"error", "Workflow session unavailable"}}))
            << id;
}

TEST_F(CoordinatorSupervisionTest, WorkflowRequestsSayWhenNothingWasThere) {
    auto c = make();
    auto& socket = connectSocket(*c);
    sessionCreated(socket, "S1");
    auto& s = c->signalingService();
    c->supervision().trackWorkflow({editor}, bound(s, protocol::MessageType::trackWorkflow, "t1"));
    c->supervision().trackWorkflow({"no.such.app"}, bound(s, protocol::MessageType::trackWorkflow, "t2"));
    c->supervision().untrackWorkflow({editor}, bound(s, protocol::MessageType::untrackWorkflow, "t3"));
    c->supervision().untrackWorkflow({"no.such.app"}, bound(s, protocol::MessageType::untrackWorkflow, "t4"));
    protocol::UpdateWorkflowPayload update{editor, std::string("Deploy"), std::nullopt, std::string("ai_agent"), std::nullopt};
    c->supervision().updateWorkflow(update, bound(s, protocol::MessageType::updateWorkflow, "u1"));
    update.windowFingerprint = "missing|window";
    c->supervision().updateWorkflow(update, bound(s, protocol::MessageType::updateWorkflow, "u2"));
    update.sessionId = "no.such.app";
    update.windowFingerprint.reset();
    c->supervision().updateWorkflow(update, bound(s, protocol::MessageType::updateWorkflow, "u3"));
    scheduler.runPending();

    EXPECT_EQ(replyTo("t1"), (json{{"success", true}, {"command", "TRACK_WORKFLOW"}}));
    EXPECT_EQ(replyTo("t2"),
              (json{{"success", false}, {"command", "TRACK_WORKFLOW"}, {"error", "Workflow session unavailable"}}));
    EXPECT_EQ(replyTo("t3"), (json{{"success", true}, {"command", "UNTRACK_WORKFLOW"}}));
    EXPECT_EQ(replyTo("t4")["error"], "Workflow session unavailable");
    EXPECT_EQ(replyTo("u1"), (json{{"success", true}, {"command", "UPDATE_WORKFLOW"}}));
    EXPECT_EQ(replyTo("u2")["error"], "Window context unavailable");
    EXPECT_EQ(replyTo("u3")["error"], "Workflow session unavailable");
    EXPECT_EQ(state->workflowSupervisionService()->sessions().at(editor).monitorKind, protocol::MonitorKind::aiAgent);
    EXPECT_TRUE(logs.contains("[Coordinator] UNTRACK_WORKFLOW received — sessionId: " + editor));

    // A state change reaches the worker: a "workflow_" event and the notification of a tracked session.
    c->supervision().trackWorkflow({editor}, bound(s, protocol::MessageType::trackWorkflow, "t5"));
    rig.quit(100);
    scheduler.advance(60s);
    const auto events = ofType("DEVICE_EVENT");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["payload"]["event"], "workflow_process_exited");
    EXPECT_EQ(events.back()["payload"]["data"]["sessionId"], editor);
    const auto notices = ofType("DEVICE_NOTIFICATION");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["payload"]["key"], "app_process_exited");
    EXPECT_EQ(notices[0]["payload"]["uid"], "owner-1");
    EXPECT_EQ(notices[0]["payload"]["dedupeKey"], "app_process_exited:device-1");
    EXPECT_EQ(notices[0]["payload"]["data"]["workflowName"], "Deploy");
    EXPECT_EQ(notices[0]["payload"]["data"]["workflowType"], "ai_agent");
}

TEST_F(CoordinatorSupervisionTest, ApplicationsCarryTheirActivity) {
    auto windowService = std::make_shared<desktop::WindowService>(
        desktop::DesktopPlatform{scheduler, rig.windows, rig.applications, elements, entries, displayList, nullptr},
        clock, nullptr);
    auto c = make();
    c->desktop().setWindowService(windowService);
    connectSocket(*c);
    c->desktop().getWindows(bound(*c, protocol::MessageType::getWindows, std::string("inv")));
    scheduler.runPending();
    const auto inventory = ofType("APPS_UPDATED");
    ASSERT_EQ(inventory.size(), 1u);
    bool found = false;
    for (const auto& app : inventory[0]["payload"]["apps"]) {
        if (app["pid"] != 100) continue;
        found = true;
        EXPECT_EQ(app["activity"]["state"], "idle_observed");
        EXPECT_EQ(app["activity"]["windowContexts"][0]["normalizedTitle"], "notes");
    }
    EXPECT_TRUE(found) << inventory[0].dump();
}

TEST_F(CoordinatorSupervisionTest, RemindersScheduledCancelledAndFired) {
    auto c = make();
    auto& socket = connectSocket(*c);
    sessionCreated(socket, "S1");
    auto& s = c->signalingService();
    protocol::ScheduleTaskPayload p{5, "owner-1", std::string(200, 'h'), std::string("Terminal"), std::nullopt,
                                    std::nullopt};
    c->supervision().scheduleTask(p, bound(s, protocol::MessageType::scheduleTask, "s1"));
    p.uid = "someone-else";
    c->supervision().scheduleTask(p, bound(s, protocol::MessageType::scheduleTask, "s2"));
    p.uid = "owner-1";
    p.delayMinutes = 4;
    c->supervision().scheduleTask(p, bound(s, protocol::MessageType::scheduleTask, "s3"));
    scheduler.runPending();
    const auto scheduled = replyTo("s1");
    ASSERT_TRUE(scheduled.contains("taskId")) << scheduled.dump();
    EXPECT_EQ(scheduled["delayMinutes"], 5);
    EXPECT_EQ(replyTo("s2"),
              (json{{"success", false}, {"command", "SCHEDULE_TASK"}, {"error", "TASK_ACCOUNT_MISMATCH"}}));
    EXPECT_EQ(replyTo("s3")["error"], "INVALID_DELAY: must be 5-60 minutes");
    EXPECT_TRUE(logs.contains("[Coordinator] SCHEDULE_TASK received — delay: 5min, hint: \"" + std::string(60, 'h') +
                              "\", client: unknown, chatRoom: none"));
    ASSERT_EQ(state->scheduledTasks().size(), 1u) << "handed over on the main queue";

    // The telemetry snapshot carries it, with no time left counted.
    const auto info = c->agentWorker().collectSystemInfo();
    ASSERT_TRUE(info.scheduledTasks && info.scheduledTasks->size() == 1);
    EXPECT_EQ(info.scheduledTasks->front().remainingSeconds, 0);
    EXPECT_EQ(info.scheduledTasks->front().status, "scheduled");
    ASSERT_TRUE(info.monitoredApps);
    EXPECT_EQ(info.monitoredApps->front().sessionId, editor);

    c->supervision().cancelTask({"NOPE"}, bound(s, protocol::MessageType::cancelTask, "c1"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("c1"), (json{{"success", false}, {"command", "CANCEL_TASK"}, {"error", "TASK_NOT_FOUND"}}));

    reminders.advance(5min);
    const auto triggered = ofType("SCHEDULED_TASK_TRIGGERED");
    ASSERT_EQ(triggered.size(), 1u);
    EXPECT_FALSE(triggered[0].contains("requestId"));
    EXPECT_EQ(triggered[0]["payload"]["taskId"], scheduled["taskId"]);
    EXPECT_EQ(triggered[0]["payload"]["deviceId"], "device-1");
    EXPECT_TRUE(logs.contains("[Coordinator] 🔔 Scheduled task fired — sending SCHEDULED_TASK_TRIGGERED to server"));
    scheduler.runPending();
    EXPECT_TRUE(state->scheduledTasks().empty());
    c->supervision().cancelTask({scheduled["taskId"].get<std::string>()},
                                bound(s, protocol::MessageType::cancelTask, "c2"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("c2")["error"], "TASK_NOT_ACTIVE: status is fired");
}

TEST_F(CoordinatorSupervisionTest, ARemindersNoticeWaitsForTheNextSession) {
    auto c = make();
    auto& socket = connectSocket(*c);
    sessionCreated(socket, "S1");
    auto& s = c->signalingService();
    c->supervision().scheduleTask({5, "owner-1", "first", std::nullopt, std::nullopt, std::nullopt},
                                  bound(s, protocol::MessageType::scheduleTask, "a"));
    c->supervision().scheduleTask({6, "owner-1", "second", std::nullopt, std::nullopt, std::nullopt},
                                  bound(s, protocol::MessageType::scheduleTask, "b"));
    scheduler.runPending();

    socket.deliver(signaling::socket_event::Disconnected{"gone", 1006});
    scheduler.runPending();
    reminders.advance(6min);
    EXPECT_TRUE(ofType("SCHEDULED_TASK_TRIGGERED").empty());
    EXPECT_EQ(c->supervision().scheduledTaskService().undeliveredCount(), 2u);

    auto& again = connectSocket(*c);
    scheduler.runPending();
    EXPECT_TRUE(ofType("SCHEDULED_TASK_TRIGGERED").empty()) << "not before the session";
    sessionCreated(again, "S2");
    const auto triggered = ofType("SCHEDULED_TASK_TRIGGERED");
    ASSERT_EQ(triggered.size(), 2u);
    EXPECT_EQ(triggered[0]["payload"]["hint"], "first");
    EXPECT_EQ(triggered[1]["payload"]["hint"], "second");
    EXPECT_EQ(triggered[0]["sessionId"], "S2");
}

TEST_F(CoordinatorSupervisionTest, SigningOutDropsTheAccountsReminders) {
    auto c = make();
    auto& socket = connectSocket(*c);
    sessionCreated(socket, "S1");
    c->supervision().scheduleTask({5, "owner-1", "x", std::nullopt, std::nullopt, std::nullopt},
                                  bound(*c, protocol::MessageType::scheduleTask, "a"));
    scheduler.runPending();
    ASSERT_EQ(state->scheduledTasks().size(), 1u);
    c->account().signOut();
    scheduler.runPending();
    EXPECT_TRUE(state->scheduledTasks().empty());
    EXPECT_EQ(c->supervision().scheduledTaskService().keptCount(), 0u);
    reminders.advance(5min);
    EXPECT_TRUE(ofType("SCHEDULED_TASK_TRIGGERED").empty());
}

TEST_F(CoordinatorSupervisionTest, ClearingLocalDataEmptiesSupervision) {
    auto c = make();
    int cleared = 0;
    c->clipboard().setHistoryCacheClearer([&] { ++cleared; });
    ASSERT_EQ(state->workflowSupervisionService()->sessions().size(), 1u);
    c->clearLocalData();
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(state->workflowSupervisionService()->sessions().empty());
    EXPECT_FALSE(rig.database->getSession(editor));
    EXPECT_TRUE(logs.contains("[Coordinator] Clearing local database and in-memory session/clipboard state..."));
}

}  // namespace
}  // namespace vantorel::testing
