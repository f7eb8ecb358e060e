// Reminders on virtual time: validation, the limit, cancelling, firing, listing, cleanup, delivery
// after a lost connection and the account they belong to.
#include <gtest/gtest.h>

#include "core/iso8601.h"
#include "core/log.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "supervision/scheduled_task_service.h"

namespace scheduled_task_tests {

using namespace vantorel;
using namespace std::chrono_literals;
using supervision::ScheduledTaskService;
using supervision::TaskStatus;

class ScheduledTasks : public ::testing::Test {
protected:
    ScheduledTasks() {
        service.currentAccount = [this] { return account; };
        service.onTaskFired = [this](const protocol::ScheduledTaskTriggeredPayload& p) {
            if (!online) return false;
            fired.push_back(p);
            return true;
        };
        service.onTasksChanged = [this](std::vector<supervision::ScheduledTask> tasks) { changes.push_back(tasks); };
    }

    protocol::ScheduleTaskPayload payload(std::int64_t minutes, std::string hint = "check the build",
                                          std::string uid = "owner-A") {
        return {minutes, std::move(uid), std::move(hint), std::nullopt, std::nullopt, std::nullopt};
    }
    std::string schedule(std::int64_t minutes, std::string hint = "check the build") {
        auto result = service.schedule(payload(minutes, std::move(hint)), "DEV-1");
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? result->taskId : "";
    }
    std::string error(const core::Expected<protocol::ScheduleTaskResult, supervision::TaskError>& r) {
        return r ? "" : r.error().message;
    }

    core::LogCapture logs;
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::FakeSleepWakeMonitor> wake = std::make_shared<platform::FakeSleepWakeMonitor>();
    ScheduledTaskService service{scheduler, wake};
    std::optional<std::string> account = std::string("owner-A");
    bool online = true;
    std::vector<protocol::ScheduledTaskTriggeredPayload> fired;
    std::vector<std::vector<supervision::ScheduledTask>> changes;
};

TEST_F(ScheduledTasks, DelayAndLimit) {
    for (const std::int64_t minutes : {4, 61, 0, -5})
        EXPECT_EQ(error(service.schedule(payload(minutes), "DEV-1")), "INVALID_DELAY: must be 5-60 minutes") << minutes;
    const auto first = schedule(5);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first, QString::fromStdString(first).toUpper().toStdString());
    for (int i = 0; i < 3; ++i) schedule(30);
    const auto last = service.schedule(payload(60), "DEV-1");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->firesAt, *core::formatIso8601Seconds(clock.wallMillis() + 3'600'000));
    EXPECT_EQ(last->delayMinutes, 60);
    EXPECT_EQ(error(service.schedule(payload(10), "DEV-1")), "MAX_TASKS_REACHED: limit is 5 concurrent tasks");
    EXPECT_EQ(error(service.schedule(payload(2), "DEV-1")), "INVALID_DELAY: must be 5-60 minutes") << "checked first";
    EXPECT_TRUE(logs.contains("[ScheduledTask] Created task " + first + " — fires in 5min at "));

    // A finished reminder frees its place while it stays listed.
    ASSERT_TRUE(service.cancel(first));
    EXPECT_TRUE(service.schedule(payload(10), "DEV-1"));
    EXPECT_EQ(service.listTasks().tasks.size(), 6u);
}

TEST_F(ScheduledTasks, CancelOnceAndOnlyWhileScheduled) {
    const auto id = schedule(10);
    EXPECT_EQ(*service.cancel(id), "CANCELLED");
    EXPECT_EQ(service.cancel(id).error().message, "TASK_NOT_ACTIVE: status is cancelled");
    EXPECT_EQ(service.cancel("NOPE").error().message, "TASK_NOT_FOUND");
    scheduler.advance(10min);
    EXPECT_TRUE(fired.empty()) << "a cancelled reminder never fires";

    const auto other = schedule(5);
    scheduler.advance(5min);
    EXPECT_EQ(service.cancel(other).error().message, "TASK_NOT_ACTIVE: status is fired");
    // Cancelled 10 minutes early: listed with its time still to come.
    const auto early = schedule(20);
    scheduler.advance(10min);
    ASSERT_TRUE(service.cancel(early));
    scheduler.advance(1min);
    const auto list = service.listTasks();
    const auto row = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const auto& t) { return t.taskId == early; });
    ASSERT_NE(row, list.tasks.end());
    EXPECT_EQ(row->status, "cancelled");
    EXPECT_EQ(row->remainingSeconds, 540);
}

TEST_F(ScheduledTasks, FiringSendsThePayloadAndKeepsTheReminderListed) {
    protocol::ScheduleTaskPayload p = payload(5, "look at the deploy");
    p.appName = "Terminal";
    p.chatRoomId = "room-1";
    p.client = "chat";
    const auto id = service.schedule(p, "DEV-1")->taskId;
    const auto bare = schedule(7, "no extras");
    scheduler.advance(5min);
    ASSERT_EQ(fired.size(), 1u);
    const auto& f = fired[0];
    EXPECT_EQ(f.taskId, id);
    EXPECT_EQ(f.uid, "owner-A");
    EXPECT_EQ(f.deviceId, "DEV-1");
    EXPECT_EQ(f.appName, "Terminal");
    EXPECT_EQ(f.chatRoomId, "room-1");
    const auto scheduledAt = core::parseIso8601Seconds(f.scheduledAt);
    const auto firedAt = core::parseIso8601Seconds(f.firedAt);
    ASSERT_TRUE(scheduledAt && firedAt) << "whole seconds with Z";
    EXPECT_EQ(*firedAt - *scheduledAt, 300'000);
    EXPECT_EQ(f.firedAt.back(), 'Z');
    EXPECT_TRUE(logs.contains("[ScheduledTask] 🔔 Timer fired for task " + id + " — notifying server"));

    const auto list = service.listTasks();
    ASSERT_EQ(list.tasks.size(), 2u);
    EXPECT_EQ(list.tasks[0].taskId, id) << "earliest first";
    EXPECT_EQ(list.tasks[0].status, "fired");
    EXPECT_EQ(list.tasks[0].remainingSeconds, 0);
    EXPECT_EQ(list.tasks[1].remainingSeconds, 120);
    EXPECT_FALSE(list.truncated);
    // The hook sees only the scheduled ones.
    ASSERT_EQ(changes.back().size(), 1u);
    EXPECT_EQ(changes.back()[0].taskId, bare);

    // Without extras the records leave their keys out.
    scheduler.advance(2min);
    const auto json = core::encodeRecord(fired[1]).value_or("");
    EXPECT_EQ(json.find("appName"), std::string::npos);
    EXPECT_EQ(json.find("chatRoomId"), std::string::npos);
    const auto rowJson = core::encodeRecord(service.listTasks().tasks[1]).value_or("");
    EXPECT_EQ(rowJson.find("executionMode"), std::string::npos);
    EXPECT_EQ(rowJson.find("client"), std::string::npos);
    EXPECT_EQ(core::encodeRecord(protocol::ScheduledTaskListResult{}), R"({"tasks":[]})");
}

TEST_F(ScheduledTasks, FinishedRemindersAreCleanedUpAndCapped) {
    // A timer that fires long after its time still sends, and its own cleanup removes it.
    const auto late = schedule(5);
    clock.setWall(clock.wallMillis() + 11 * 60'000);  // the machine slept: only the wall clock moved
    scheduler.advance(5min);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_TRUE(logs.contains("[ScheduledTask] Cleaned up stale task " + late));
    EXPECT_TRUE(service.listTasks().tasks.empty());

    // 101 reminders scheduled and cancelled: 100 stay, the earliest goes.
    std::vector<std::string> ids;
    for (int i = 0; i < 101; ++i) {
        ids.push_back(schedule(5));
        ASSERT_TRUE(service.cancel(ids.back()));
        clock.advance(1000);
    }
    const auto list = service.listTasks();
    ASSERT_EQ(list.tasks.size(), 100u);
    EXPECT_EQ(list.tasks.front().taskId, ids[1]);
    EXPECT_TRUE(logs.contains("[ScheduledTask] Cleaned up stale task " + ids[0]));
}

TEST_F(ScheduledTasks, RemindersComeDueOnTheWallClockThroughSleep) {
    // Sleep moves the wall clock only; the timers' uptime clock stands still meanwhile.
    const auto sleepFor = [this](std::int64_t minutes) {
        wake->emitPrepareForSleep(true);
        clock.setWall(clock.wallMillis() + minutes * 60'000);
        wake->emitPrepareForSleep(false);
    };
    const auto early = schedule(15);
    const auto hourly = schedule(60);
    scheduler.advance(5min);
    sleepFor(60);
    // Both are due at wake, earliest first; the first is 50 minutes late, so the cleanup at the end
    // of its own firing removes it from the list at once.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].taskId, early);
    EXPECT_EQ(fired[1].taskId, hourly);
    EXPECT_EQ(core::parseIso8601Seconds(fired[0].firedAt), clock.wallMillis() / 1000 * 1000);
    EXPECT_TRUE(logs.contains("[ScheduledTask] Cleaned up stale task " + early));
    auto list = service.listTasks();
    ASSERT_EQ(list.tasks.size(), 1u);
    EXPECT_EQ(list.tasks[0].taskId, hourly);
    EXPECT_EQ(list.tasks[0].status, "fired");
    scheduler.advance(2h);
    EXPECT_EQ(fired.size(), 2u) << "each fires once: the uptime timers went with the firing";
    EXPECT_FALSE(logs.contains("but task is not scheduled"));

    // One not yet due at wake fires at its wall-clock time, not after its whole delay on the uptime clock.
    const auto later = schedule(30);
    scheduler.advance(5min);
    sleepFor(20);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_EQ(service.listTasks().tasks.back().remainingSeconds, 5 * 60);
    scheduler.advance(5min - 1ms);
    EXPECT_EQ(fired.size(), 2u);
    scheduler.advance(1ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[2].taskId, later);
    scheduler.advance(30min);
    EXPECT_EQ(fired.size(), 3u);
}

TEST_F(ScheduledTasks, RemindersFiredWhileOfflineGoOutInOrderWhenTheConnectionIsBack) {
    const auto a = schedule(5);
    const auto b = schedule(6);
    online = false;
    scheduler.advance(6min);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(service.undeliveredCount(), 2u);
    EXPECT_EQ(service.listTasks().tasks[0].status, "fired");
    service.connectionReady();
    EXPECT_TRUE(fired.empty()) << "still down";
    online = true;
    service.connectionReady();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].taskId, a);
    EXPECT_EQ(fired[1].taskId, b);
    EXPECT_EQ(service.undeliveredCount(), 0u);
    service.connectionReady();
    EXPECT_EQ(fired.size(), 2u) << "each goes out once";
}

TEST_F(ScheduledTasks, RemindersBelongToTheirAccount) {
    EXPECT_EQ(error(service.schedule(payload(5, "x", "owner-B"), "DEV-1")), "TASK_ACCOUNT_MISMATCH");
    const auto mine = schedule(5);
    online = false;
    const auto waiting = schedule(6);
    scheduler.advance(6min);
    ASSERT_EQ(service.undeliveredCount(), 2u);
    // Another account now: A's reminders are neither listed nor cancelled nor sent.
    account = std::string("owner-B");
    online = true;
    EXPECT_TRUE(service.listTasks().tasks.empty());
    EXPECT_EQ(service.cancel(mine).error().message, "TASK_NOT_FOUND");
    service.connectionReady();
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(error(service.schedule(payload(8), "DEV-1")), "TASK_ACCOUNT_MISMATCH") << "A's uid while B is signed in";

    // Scheduled as A, signed in as B when it comes due: it never fires.
    account = std::string("owner-A");
    const auto later = schedule(10);
    account = std::string("owner-B");
    scheduler.advance(10min);
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(logs.contains("[ScheduledTask] Timer fired for " + later + " of another account — dropped"));

    // Sign-out drops everything, timers included.
    account = std::string("owner-A");
    const auto dropped = schedule(5);
    service.dropAll();
    EXPECT_EQ(service.keptCount(), 0u);
    scheduler.advance(5min);
    EXPECT_TRUE(fired.empty());
    EXPECT_FALSE(logs.contains("Timer fired for " + dropped));
    (void)waiting;
}

}  // namespace scheduled_task_tests
