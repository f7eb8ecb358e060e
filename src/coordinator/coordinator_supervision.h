#pragma once
// The supervision family: activity supervision's device notifications and transitions, the
// workflow requests ("TRACK_WORKFLOW", "UNTRACK_WORKFLOW", "UPDATE_WORKFLOW"), the reminders
// ("SCHEDULE_TASK", "CANCEL_TASK", "LIST_TASKS") and the view of the owner's supervised jobs with
// the 5-second tick that refreshes it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/scheduler.h"
#include "protocol/activity_records.h"
#include "protocol/task_payloads.h"
#include "protocol/telemetry_payloads.h"

namespace vantorel::authority {
class CapabilityLeasePersistence;
}
namespace vantorel::platform {
class SleepWakeMonitor;
}
namespace vantorel::signaling {
class Request;
struct AgentWorkerServices;
}  // namespace vantorel::signaling
namespace vantorel::supervision {
class NotificationEmitter;
class ScheduledTaskService;
}  // namespace vantorel::supervision

namespace vantorel::coordinator {

class CoordinatorSession;

class CoordinatorSupervision : public std::enable_shared_from_this<CoordinatorSupervision> {
public:
    static constexpr std::chrono::milliseconds kSupervisedJobTick{5'000};

    // A supervised session's transition, handed on to the connection worker.
    using WorkflowTransition =
        std::function<void(const std::string& sessionId, const std::string& appName, protocol::ActivityState from,
                           protocol::ActivityState to, const protocol::ActivityEvidence& evidence)>;

    explicit CoordinatorSupervision(CoordinatorSession& session);
    ~CoordinatorSupervision();

    // The scheduler the reminders' timers run on; the session's own unless set before the first
    // reminder request.
    void setReminderScheduler(core::Scheduler& scheduler) { reminderScheduler_ = &scheduler; }
    // The reminders' own sleep/wake monitor (due reminders fire at wake); set before the first
    // reminder request.
    void setReminderWake(std::shared_ptr<platform::SleepWakeMonitor> wake) { reminderWake_ = std::move(wake); }

    // The worker's supervision services, and where a supervised session's transitions go.
    void wire(signaling::AgentWorkerServices& services, WorkflowTransition transition);
    // The supervision parts of the telemetry snapshot: the supervised applications and the reminders.
    void fillSupervisionInfo(protocol::DeviceSystemInfo& info);
    // A session is there: reminders that fired without one go out now.
    void connectionReady();
    // The signed-out account's reminders and their timers end with it.
    void dropReminders();
    // Every supervised session is forgotten.
    void clearSessions();

    // The reminders, made on first use.
    supervision::ScheduledTaskService& scheduledTaskService();
    // Null before wire().
    supervision::NotificationEmitter* notificationEmitter() { return emitter_.get(); }
    // The store of the signed-in owner's scope (where the connection authority's lease store opener
    // opens it), reused while the scope stays the same. Throws
    // NativeDispatchFailure(invalidCommand) when no owner is signed in, and the store's failures.
    std::shared_ptr<authority::CapabilityLeasePersistence> currentSupervisedJobStore();
    // Mirrors the journal's current page of supervised jobs into the application state.
    void refreshSupervisedJobs();
    // Refreshes the view now, then every 5 s on one repeating timer (a later call replaces it);
    // each tick runs `afterRefresh` next (the account's hook poll).
    void startJobViewTick(std::function<void()> afterRefresh);
    // Empties the job lists and forgets the store and its scope.
    void forgetSupervisedJobView();
    // The task list's cancel: "supervised:" + a job's UUID cancels that job as its owner; any other
    // id is a reminder's.
    void cancelScheduledTask(const std::string& taskId);

    void scheduleTask(const protocol::ScheduleTaskPayload& p, const signaling::Request& r);
    void cancelTask(const protocol::CancelTaskPayload& p, const signaling::Request& r);
    void listTasks(const signaling::Request& r);
    void trackWorkflow(const protocol::TrackWorkflowPayload& p, const signaling::Request& r);
    void untrackWorkflow(const protocol::UntrackWorkflowPayload& p, const signaling::Request& r);
    void updateWorkflow(const protocol::UpdateWorkflowPayload& p, const signaling::Request& r);

private:
    void setTracked(const std::string& sessionId, bool track, const signaling::Request& r);
    CoordinatorSession& session_;
    std::unique_ptr<supervision::NotificationEmitter> emitter_;
    core::Scheduler* reminderScheduler_ = nullptr;
    std::shared_ptr<platform::SleepWakeMonitor> reminderWake_;
    std::unique_ptr<supervision::ScheduledTaskService> scheduledTasks_;
    std::shared_ptr<authority::CapabilityLeasePersistence> supervisedJobViewStore_;
    std::optional<std::string> supervisedJobViewScope_;
    core::TimerHandle supervisedJobViewTimer_;
};

}  // namespace vantorel::coordinator
