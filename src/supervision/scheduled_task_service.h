#pragma once
// ScheduledTaskService: the owner's reminders, in memory only. A reminder fires once on a one-shot
// timer after 5 to 60 minutes and goes out as "SCHEDULED_TASK_TRIGGERED"; at most five wait at
// once. Reminders belong to the account that asked for them: only the signed-in account's are
// accepted, listed, fired and sent, and a reminder that fires while the connection is down waits,
// in firing order, until the next session. Finished reminders are dropped 600 s after their time,
// and no more than 100 are kept. Main thread only; the timers hold the service weakly.
// A reminder is due at its wall-clock time: the timers run on the uptime clock, which stops while
// the machine sleeps, so at every wake the due reminders fire and the others are re-armed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/expected.h"
#include "core/scheduler.h"
#include "platform/system_presence.h"
#include "protocol/task_payloads.h"

namespace vantorel::supervision {

enum class TaskStatus : std::uint8_t { scheduled, fired, cancelled };
std::string_view wireName(TaskStatus status);
std::optional<TaskStatus> taskStatusFromWire(std::string_view text);

struct TaskError {
    std::string message;
    bool operator==(const TaskError&) const = default;
};

struct ScheduledTask {
    std::string taskId;       // upper-case UUID text
    std::int64_t createdAt = 0;  // wall milliseconds
    std::int64_t firesAt = 0;    // createdAt + delayMinutes × 60 s
    std::int64_t delayMinutes = 0;
    std::string uid;
    std::string deviceId;
    std::string hint;
    std::optional<std::string> appName;
    std::optional<std::string> chatRoomId;
    std::optional<std::string> client;
    TaskStatus status = TaskStatus::scheduled;
    bool operator==(const ScheduledTask&) const = default;
};

// Whole seconds with "Z", no fraction.
std::string taskTimeText(std::int64_t millis);
// A reminder's row as telemetry carries it: remainingSeconds 0, no execution mode.
protocol::ScheduledTaskInfo telemetryInfo(const ScheduledTask& task);

class ScheduledTaskService {
public:
    static constexpr std::int64_t kMinDelayMinutes = 5;
    static constexpr std::int64_t kMaxDelayMinutes = 60;
    static constexpr std::size_t kMaxScheduled = 5;
    static constexpr std::int64_t kStaleAfterMs = 600'000;
    static constexpr std::size_t kMaxFinished = 100;

    // `wake`, when given, is this service's own monitor: its handler is the service's.
    explicit ScheduledTaskService(core::Scheduler& scheduler, std::shared_ptr<platform::SleepWakeMonitor> wake = {});
    ~ScheduledTaskService();
    ScheduledTaskService(const ScheduledTaskService&) = delete;
    ScheduledTaskService& operator=(const ScheduledTaskService&) = delete;

    core::Expected<protocol::ScheduleTaskResult, TaskError> schedule(const protocol::ScheduleTaskPayload& payload,
                                                                     const std::string& deviceId);
    // Success: "CANCELLED".
    core::Expected<std::string, TaskError> cancel(const std::string& taskId);
    // Every kept reminder of the account, earliest first; `truncated` absent.
    protocol::ScheduledTaskListResult listTasks();
    // Sign-out: every reminder, timer and undelivered notice is forgotten.
    void dropAll();
    // A session was created: the notices that waited go out, in firing order, while they can.
    void connectionReady();

    // The signed-in account; unset: every reminder is the account's. With it set, a reminder of
    // another account is refused, not listed, not fired.
    std::function<std::optional<std::string>()> currentAccount;
    // Sends one fired reminder; answers whether it went out (false: it waits for connectionReady).
    std::function<bool(const protocol::ScheduledTaskTriggeredPayload&)> onTaskFired;
    // The account's scheduled reminders, earliest first, after every change.
    std::function<void(std::vector<ScheduledTask>)> onTasksChanged;

    // Tests: the reminders kept, and the notices waiting.
    std::size_t keptCount() const { return tasks_.size(); }
    std::size_t undeliveredCount() const { return undelivered_.size(); }

private:
    struct Entry {
        ScheduledTask task;
        std::uint64_t order = 0;
        core::TimerHandle timer;
    };

    void onTimerFired(const std::string& taskId);
    // Starts the entry's timer for what is left until its firesAt (at most its whole delay).
    void arm(Entry& entry);
    void systemDidWake();
    void notifyTasksChanged();
    void cleanupOldTasks();
    bool belongsToAccount(const ScheduledTask& task) const;
    // Kept entries, earliest firesAt first (ties in scheduling order).
    std::vector<const Entry*> ordered() const;

    core::Scheduler& scheduler_;
    std::shared_ptr<platform::SleepWakeMonitor> wake_;
    std::map<std::string, Entry> tasks_;
    std::vector<protocol::ScheduledTaskTriggeredPayload> undelivered_;
    std::uint64_t nextOrder_ = 0;
    core::Liveness liveness_;
};

}  // namespace vantorel::supervision
