#include "supervision/scheduled_task_service.h"

#include <algorithm>

#include "core/iso8601.h"
#include "core/log.h"
#include "core/uuid.h"

namespace vantorel::supervision {

namespace {

constexpr const char* kTag = "ScheduledTask";

}  // namespace

std::string_view wireName(TaskStatus status) {
    switch (status) {
        case TaskStatus::scheduled: return "scheduled";
        case TaskStatus::fired: return "fired";
        case TaskStatus::cancelled: return "cancelled";
    }
    return "scheduled";
}

std::optional<TaskStatus> taskStatusFromWire(std::string_view text) {
    for (const auto status : {TaskStatus::scheduled, TaskStatus::fired, TaskStatus::cancelled})
        if (wireName(status) == text) return status;
    return std::nullopt;
}

std::string taskTimeText(std::int64_t millis) { return core::formatIso8601Seconds(millis).value_or(""); }

protocol::ScheduledTaskInfo telemetryInfo(const ScheduledTask& task) {
    protocol::ScheduledTaskInfo info;
    info.taskId = task.taskId;
    info.status = std::string(wireName(task.status));
    info.firesAt = taskTimeText(task.firesAt);
    info.remainingSeconds = 0;
    info.hint = task.hint;
    info.appName = task.appName;
    info.uid = task.uid;
    info.chatRoomId = task.chatRoomId;
    info.client = task.client;
    return info;
}

ScheduledTaskService::ScheduledTaskService(core::Scheduler& scheduler, std::shared_ptr<platform::SleepWakeMonitor> wake)
    : scheduler_(scheduler), wake_(std::move(wake)) {
    if (wake_)
        wake_->setHandler([this, alive = liveness_.token()](bool goingToSleep) {
            if (alive && !goingToSleep) systemDidWake();
        });
}

ScheduledTaskService::~ScheduledTaskService() {
    if (wake_) wake_->setHandler({});
    for (auto& [id, entry] : tasks_) entry.timer.cancel();
}

bool ScheduledTaskService::belongsToAccount(const ScheduledTask& task) const {
    if (!currentAccount) return true;
    const auto account = currentAccount();
    return account && *account == task.uid;
}

std::vector<const ScheduledTaskService::Entry*> ScheduledTaskService::ordered() const {
    std::vector<const Entry*> entries;
    for (const auto& [id, entry] : tasks_) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
        return a->task.firesAt != b->task.firesAt ? a->task.firesAt < b->task.firesAt : a->order < b->order;
    });
    return entries;
}

core::Expected<protocol::ScheduleTaskResult, TaskError> ScheduledTaskService::schedule(
    const protocol::ScheduleTaskPayload& payload, const std::string& deviceId) {
    if (payload.delayMinutes < kMinDelayMinutes || payload.delayMinutes > kMaxDelayMinutes)
        return core::unexpected(TaskError{"INVALID_DELAY: must be 5-60 minutes"});
    if (currentAccount) {
        const auto account = currentAccount();
        if (!account || *account != payload.uid) return core::unexpected(TaskError{"TASK_ACCOUNT_MISMATCH"});
    }
    const auto waiting = std::count_if(tasks_.begin(), tasks_.end(), [&](const auto& item) {
        return item.second.task.status == TaskStatus::scheduled && belongsToAccount(item.second.task);
    });
    if (static_cast<std::size_t>(waiting) >= kMaxScheduled)
        return core::unexpected(TaskError{"MAX_TASKS_REACHED: limit is 5 concurrent tasks"});

    ScheduledTask task;
    task.taskId = core::uuidUpper();
    task.createdAt = scheduler_.clock().wallMillis();
    task.delayMinutes = payload.delayMinutes;
    task.firesAt = task.createdAt + payload.delayMinutes * 60'000;
    task.uid = payload.uid;
    task.deviceId = deviceId;
    task.hint = payload.hint;
    task.appName = payload.appName;
    task.chatRoomId = payload.chatRoomId;
    task.client = payload.client;
    const std::string id = task.taskId;
    Entry& entry = tasks_[id];
    entry.task = task;
    entry.order = nextOrder_++;
    arm(entry);
    const std::string firesAt = taskTimeText(task.firesAt);
    core::log(kTag, "Created task " + id + " — fires in " + std::to_string(task.delayMinutes) + "min at " + firesAt);
    notifyTasksChanged();
    cleanupOldTasks();
    return protocol::ScheduleTaskResult{id, firesAt, task.delayMinutes};
}

void ScheduledTaskService::arm(Entry& entry) {
    entry.timer.cancel();
    const std::int64_t whole = entry.task.delayMinutes * 60'000;
    const std::int64_t left = std::clamp<std::int64_t>(entry.task.firesAt - scheduler_.clock().wallMillis(), 0, whole);
    entry.timer = scheduler_.callAfter(std::chrono::milliseconds(left),
                                       [this, alive = liveness_.token(), id = entry.task.taskId] {
                                           if (alive) onTimerFired(id);
                                       });
}

void ScheduledTaskService::systemDidWake() {
    const std::int64_t now = scheduler_.clock().wallMillis();
    std::vector<std::string> due;
    for (const Entry* entry : ordered()) {
        if (entry->task.status != TaskStatus::scheduled) continue;
        if (entry->task.firesAt <= now)
            due.push_back(entry->task.taskId);
        else
            arm(tasks_.at(entry->task.taskId));
    }
    // Earliest first; a firing's cleanup may remove entries, so each is looked up again.
    for (const auto& id : due) {
        const auto found = tasks_.find(id);
        if (found == tasks_.end() || found->second.task.status != TaskStatus::scheduled) continue;
        found->second.timer.cancel();
        onTimerFired(id);
    }
}

void ScheduledTaskService::onTimerFired(const std::string& taskId) {
    const auto found = tasks_.find(taskId);
    if (found == tasks_.end() || found->second.task.status != TaskStatus::scheduled) {
        core::log(kTag, "Timer fired for " + taskId + " but task is not scheduled — ignoring");
        return;
    }
    if (!belongsToAccount(found->second.task)) {
        // Another account's reminder never goes out on this one's connection.
        core::log(kTag, "Timer fired for " + taskId + " of another account — dropped");
        tasks_.erase(found);
        notifyTasksChanged();
        return;
    }
    ScheduledTask& task = found->second.task;
    task.status = TaskStatus::fired;
    protocol::ScheduledTaskTriggeredPayload payload;
    payload.taskId = task.taskId;
    payload.uid = task.uid;
    payload.hint = task.hint;
    payload.appName = task.appName;
    payload.deviceId = task.deviceId;
    payload.scheduledAt = taskTimeText(task.createdAt);
    payload.firedAt = taskTimeText(scheduler_.clock().wallMillis());
    payload.chatRoomId = task.chatRoomId;
    payload.client = task.client;
    core::log(kTag, "🔔 Timer fired for task " + taskId + " — notifying server");
    // Earlier notices that still wait go first.
    undelivered_.push_back(std::move(payload));
    if (undelivered_.size() > kMaxFinished) undelivered_.erase(undelivered_.begin());
    connectionReady();
    notifyTasksChanged();
    cleanupOldTasks();
}

void ScheduledTaskService::connectionReady() {
    if (!onTaskFired) return;
    std::size_t sent = 0;
    while (sent < undelivered_.size()) {
        const auto& payload = undelivered_[sent];
        // A notice of an account no longer signed in is not sent to this one.
        if (currentAccount && currentAccount() != payload.uid) {
            ++sent;
            continue;
        }
        if (!onTaskFired(payload)) break;
        ++sent;
    }
    undelivered_.erase(undelivered_.begin(), undelivered_.begin() + static_cast<std::ptrdiff_t>(sent));
}

core::Expected<std::string, TaskError> ScheduledTaskService::cancel(const std::string& taskId) {
    const auto found = tasks_.find(taskId);
    if (found == tasks_.end() || !belongsToAccount(found->second.task)) return core::unexpected(TaskError{"TASK_NOT_FOUND"});
    ScheduledTask& task = found->second.task;
    if (task.status != TaskStatus::scheduled)
        return core::unexpected(TaskError{"TASK_NOT_ACTIVE: status is " + std::string(wireName(task.status))});
    task.status = TaskStatus::cancelled;
    found->second.timer.cancel();
    core::log(kTag, "Cancelled task " + taskId);
    notifyTasksChanged();
    cleanupOldTasks();
    return std::string("CANCELLED");
}

protocol::ScheduledTaskListResult ScheduledTaskService::listTasks() {
    const std::int64_t now = scheduler_.clock().wallMillis();
    protocol::ScheduledTaskListResult result;
    for (const Entry* entry : ordered()) {
        const ScheduledTask& task = entry->task;
        if (!belongsToAccount(task)) continue;
        protocol::ScheduledTaskInfo info = telemetryInfo(task);
        info.remainingSeconds = task.firesAt > now ? (task.firesAt - now) / 1000 : 0;
        result.tasks.push_back(std::move(info));
    }
    return result;
}

void ScheduledTaskService::notifyTasksChanged() {
    if (!onTasksChanged) return;
    std::vector<ScheduledTask> waiting;
    for (const Entry* entry : ordered())
        if (entry->task.status == TaskStatus::scheduled && belongsToAccount(entry->task)) waiting.push_back(entry->task);
    onTasksChanged(std::move(waiting));
}

void ScheduledTaskService::cleanupOldTasks() {
    const std::int64_t limit = scheduler_.clock().wallMillis() - kStaleAfterMs;
    std::vector<std::string> removed;
    std::vector<const Entry*> finished;
    for (const Entry* entry : ordered()) {
        if (entry->task.status == TaskStatus::scheduled) continue;
        if (entry->task.firesAt < limit) removed.push_back(entry->task.taskId);
        else finished.push_back(entry);
    }
    // At most kMaxFinished finished reminders stay, the earliest go first.
    if (finished.size() > kMaxFinished) {
        for (std::size_t i = 0; i < finished.size() - kMaxFinished; ++i) removed.push_back(finished[i]->task.taskId);
    }
    for (const auto& id : removed) {
        tasks_.erase(id);
        core::log(kTag, "Cleaned up stale task " + id);
    }
    if (!removed.empty()) notifyTasksChanged();
}

void ScheduledTaskService::dropAll() {
    for (auto& [id, entry] : tasks_) entry.timer.cancel();
    const bool had = !tasks_.empty();
    tasks_.clear();
    undelivered_.clear();
    if (had) notifyTasksChanged();
}

}  // namespace vantorel::supervision
