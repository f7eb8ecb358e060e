// The supervision family: the connection worker's supervision services, the workflow and reminder
// requests, and the supervised jobs' view.
#include "coordinator/coordinator_supervision.h"

#include "account/auth_service.h"
#include "authority/capability_lease_persistence.h"
#include "config/config.h"
#include "coordinator/coordinator_session.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "i18n/i18n.h"
#include "signaling/agent_worker.h"
#include "state/agent_state.h"
#include "storage/native_errors.h"
#include "supervision/notification_emitter.h"
#include "supervision/scheduled_task_service.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

constexpr const char* kSessionUnavailable = "Workflow session unavailable";
constexpr const char* kWindowUnavailable = "Window context unavailable";

// The first `count` characters (code points) of UTF-8 text.
std::string prefixOf(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

constexpr std::string_view kSupervisedPrefix = "supervised:";

std::string tasksUnavailable() { return i18n::I18n::shared().t("tasks.unavailable").toStdString(); }

// A supervised job as a task-list row; the remaining seconds only when asked for (else 0).
protocol::ScheduledTaskInfo jobRow(const authority::NativeSupervisedJobRecord& job, std::int64_t now,
                                   bool withRemaining) {
    protocol::ScheduledTaskInfo info;
    info.taskId = core::canonicalUuidOr(job.id);
    info.status = job.status == authority::NativeSupervisedJobRecord::Status::cancelled ? "cancelled"
                  : now < job.firesAt                                                   ? "scheduled"
                                                                                        : "ready";
    info.firesAt = core::formatIso8601Seconds(job.firesAt).value_or("");
    // Truncated toward zero; a time already past counts as 0.
    const std::int64_t remaining = job.firesAt - now;
    info.remainingSeconds = withRemaining && remaining > 0 ? remaining / 1000 : 0;
    info.hint = job.hint;
    info.appName = job.appName;
    info.uid = job.binding.accountId;
    info.client = "mcp-external-agent";
    info.executionMode = "external_agent";
    return info;
}

void reply(const signaling::Request& r, protocol::ActionResultPayload payload) {
    CoordinatorSession::reply(r, std::move(payload));
}

}  // namespace

CoordinatorSupervision::CoordinatorSupervision(CoordinatorSession& session) : session_(session) {}

CoordinatorSupervision::~CoordinatorSupervision() { supervisedJobViewTimer_.cancel(); }

void CoordinatorSupervision::wire(signaling::AgentWorkerServices& services, WorkflowTransition transition) {
    const std::weak_ptr<CoordinatorSupervision> weak = weak_from_this();
    const auto& supervision = session_.state.workflowSupervisionService();

    supervision::NotificationPorts ports;
    ports.deviceId = session_.state.deviceId();
    ports.deviceName = session_.state.machineName();
    ports.isConnected = [weak] {
        auto self = weak.lock();
        return self && self->session_.state.connectionStatus() == state::ConnectionStatus::connected;
    };
    ports.uid = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->session_.signaling->uid() : std::nullopt;
    };
    ports.send = [weak](const protocol::DeviceNotificationPayload& payload) {
        if (auto self = weak.lock()) self->session_.signaling->send(MessageType::deviceNotification, payload);
    };
    ports.hasKnownSession = [weak] {
        auto self = weak.lock();
        return self && self->session_.state.lastKnownSessionId().has_value();
    };
    ports.sessionLink = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->session_.state.networkSessionURL() : std::nullopt;
    };
    ports.keepAwakeHoldsSession = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        const auto& keepAwake = self->session_.state.keepAwakeService();
        return keepAwake && keepAwake->holdsIdleSleep() && keepAwake->holdsDisplaySleep() && !keepAwake->stopping();
    };
    emitter_ = std::make_unique<supervision::NotificationEmitter>(session_.clock, std::move(ports), supervision);

    services.evaluateNotifications = [weak](const protocol::DeviceSystemInfo& info) {
        auto self = weak.lock();
        if (self && self->emitter_) self->emitter_->evaluate(info);
    };
    services.emitActivityTransition = [weak](const std::string& sessionId, const std::string& appName,
                                             protocol::ActivityState from, protocol::ActivityState to,
                                             const protocol::ActivityEvidence& evidence) {
        auto self = weak.lock();
        if (self && self->emitter_) self->emitter_->emitActivityTransition(sessionId, appName, from, to, evidence);
    };
    services.supervisedStates = [weak] {
        std::vector<std::string> states;
        auto self = weak.lock();
        if (!self) return states;
        if (const auto& service = self->session_.state.workflowSupervisionService())
            for (const auto& [id, session] : service->sessions()) states.emplace_back(protocol::wireName(session.state));
        return states;
    };
    if (supervision) {
        // Each transition: the notification, a "workflow_" device event and a forced presence sync.
        supervision->onStateTransition = std::move(transition);
    }
}

void CoordinatorSupervision::fillSupervisionInfo(protocol::DeviceSystemInfo& info) {
    info.monitoredApps.reset();
    if (const auto& supervision = session_.state.workflowSupervisionService())
        info.monitoredApps = supervision->getMonitoredAppSummaries();
    info.scheduledTasks.emplace();
    for (const auto& task : session_.state.scheduledTasks()) info.scheduledTasks->push_back(supervision::telemetryInfo(task));
    for (const auto& job : session_.state.supervisedJobInfos()) info.scheduledTasks->push_back(job);
}

// ---- reminders ----

supervision::ScheduledTaskService& CoordinatorSupervision::scheduledTaskService() {
    if (scheduledTasks_) return *scheduledTasks_;
    scheduledTasks_ = std::make_unique<supervision::ScheduledTaskService>(
        reminderScheduler_ ? *reminderScheduler_ : session_.scheduler, reminderWake_);
    const std::weak_ptr<CoordinatorSupervision> weak = weak_from_this();
    scheduledTasks_->currentAccount = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->session_.auth()->uid() : std::nullopt;
    };
    // Sent only on a connection with a session; otherwise it waits for the next session.
    scheduledTasks_->onTaskFired = [weak](const protocol::ScheduledTaskTriggeredPayload& payload) {
        auto self = weak.lock();
        if (!self || !self->session_.signaling->isConnected() || !self->session_.signaling->readContext().sessionId) return false;
        coordinatorLog("🔔 Scheduled task fired — sending SCHEDULED_TASK_TRIGGERED to server");
        self->session_.signaling->send(MessageType::scheduledTaskTriggered, payload);
        return true;
    };
    scheduledTasks_->onTasksChanged = [weak](std::vector<supervision::ScheduledTask> tasks) {
        auto self = weak.lock();
        if (!self) return;
        self->session_.scheduler.post([weak, tasks = std::move(tasks)]() mutable {
            if (auto self = weak.lock()) self->session_.state.setScheduledTasks(std::move(tasks));
        });
    };
    return *scheduledTasks_;
}

void CoordinatorSupervision::scheduleTask(const protocol::ScheduleTaskPayload& p, const signaling::Request& r) {
    coordinatorLog("SCHEDULE_TASK received — delay: " + std::to_string(p.delayMinutes) + "min, hint: \"" +
                   prefixOf(p.hint, 60) + "\", client: " + p.client.value_or("unknown") +
                   ", chatRoom: " + p.chatRoomId.value_or("none"));
    auto result = scheduledTaskService().schedule(p, session_.state.deviceId());
    if (result) r.answer(MessageType::actionResult, std::move(result).value());
    else reply(r, protocol::ActionResultPayload::failed("SCHEDULE_TASK", result.error().message));
}

void CoordinatorSupervision::cancelTask(const protocol::CancelTaskPayload& p, const signaling::Request& r) {
    coordinatorLog("CANCEL_TASK received — taskId: " + p.taskId);
    const auto result = scheduledTaskService().cancel(p.taskId);
    if (result) reply(r, protocol::ActionResultPayload::succeeded("CANCEL_TASK"));
    else reply(r, protocol::ActionResultPayload::failed("CANCEL_TASK", result.error().message));
}

// ---- workflows ----

void CoordinatorSupervision::trackWorkflow(const protocol::TrackWorkflowPayload& p, const signaling::Request& r) {
    coordinatorLog("TRACK_WORKFLOW received — sessionId: " + p.sessionId);
    setTracked(p.sessionId, true, r);
}

void CoordinatorSupervision::untrackWorkflow(const protocol::UntrackWorkflowPayload& p, const signaling::Request& r) {
    coordinatorLog("UNTRACK_WORKFLOW received — sessionId: " + p.sessionId);
    setTracked(p.sessionId, false, r);
}

void CoordinatorSupervision::setTracked(const std::string& sessionId, bool track, const signaling::Request& r) {
    const auto& supervision = session_.state.workflowSupervisionService();
    const std::string command(protocol::wireName(r.type()));
    // An unknown session changes nothing and is said so; without supervision no session is known.
    if (supervision && supervision->setTrackWorkflow(sessionId, track)) reply(r, protocol::ActionResultPayload::succeeded(command));
    else reply(r, protocol::ActionResultPayload::failed(command, kSessionUnavailable));
}

void CoordinatorSupervision::updateWorkflow(const protocol::UpdateWorkflowPayload& p, const signaling::Request& r) {
    coordinatorLog("UPDATE_WORKFLOW received — sessionId: " + p.sessionId);
    const auto& supervision = session_.state.workflowSupervisionService();
    if (!supervision) return reply(r, protocol::ActionResultPayload::failed("UPDATE_WORKFLOW", kSessionUnavailable));
    using Outcome = supervision::WorkflowSupervisionService::MetadataOutcome;
    switch (supervision->updateWorkflowMetadata(p.sessionId, p.windowFingerprint, p.name, p.description,
                                                p.kindValue())) {
        case Outcome::updated: return reply(r, protocol::ActionResultPayload::succeeded("UPDATE_WORKFLOW"));
        case Outcome::sessionUnavailable:
            return reply(r, protocol::ActionResultPayload::failed("UPDATE_WORKFLOW", kSessionUnavailable));
        case Outcome::windowUnavailable:
            return reply(r, protocol::ActionResultPayload::failed("UPDATE_WORKFLOW", kWindowUnavailable));
    }
}

void CoordinatorSupervision::clearSessions() {
    if (const auto& supervision = session_.state.workflowSupervisionService()) supervision->clearAllSessions();
}

void CoordinatorSupervision::connectionReady() {
    if (scheduledTasks_) scheduledTasks_->connectionReady();
}

void CoordinatorSupervision::dropReminders() {
    if (scheduledTasks_) scheduledTasks_->dropAll();
}

// ---- supervised jobs ----

std::shared_ptr<authority::CapabilityLeasePersistence> CoordinatorSupervision::currentSupervisedJobStore() {
    const auto uid = session_.auth()->isSignedIn() ? session_.auth()->uid() : std::nullopt;
    if (!uid || uid->empty()) throw storage::NativeDispatchFailure(storage::NativeDispatchError::invalidCommand);
    const std::string projectId = session_.config.firebaseProjectId();
    const std::string deviceId = session_.state.deviceId();
    const std::string scope = authority::CapabilityLeasePersistence::scope(projectId, *uid, deviceId);
    if (supervisedJobViewStore_ && supervisedJobViewScope_ == scope) return supervisedJobViewStore_;
    auto store = session_.authority->openLeaseStore(projectId, *uid, deviceId);
    if (!store) throw storage::NativeDispatchFailure(storage::NativeDispatchError::effectFailed);
    supervisedJobViewStore_ = store;
    supervisedJobViewScope_ = scope;
    return store;
}

void CoordinatorSupervision::forgetSupervisedJobView() {
    supervisedJobViewStore_.reset();
    supervisedJobViewScope_.reset();
    session_.state.setSupervisedJobs({});
    session_.state.setSupervisedJobInfos({});
    session_.state.setSupervisedJobsError(std::nullopt);
    session_.state.setSupervisedJobsTruncated(false);
}

void CoordinatorSupervision::startJobViewTick(std::function<void()> afterRefresh) {
    refreshSupervisedJobs();
    supervisedJobViewTimer_.cancel();
    const std::weak_ptr<CoordinatorSupervision> weak = weak_from_this();
    // One repeating timer: re-arming a fresh one per tick cost the idle process a timer and a wake-up.
    supervisedJobViewTimer_ =
        session_.scheduler.callEvery(kSupervisedJobTick, [weak, afterRefresh = std::move(afterRefresh)] {
            const auto self = weak.lock();
            if (!self) return;
            self->refreshSupervisedJobs();
            if (afterRefresh) afterRefresh();
        });
}

void CoordinatorSupervision::refreshSupervisedJobs() {
    const auto uid = session_.auth()->isSignedIn() ? session_.auth()->uid() : std::nullopt;
    if (!uid || uid->empty()) {
        forgetSupervisedJobView();
        return;
    }
    try {
        const auto store = currentSupervisedJobStore();
        const std::int64_t now = session_.clock.wallMillis();
        auto page = store->supervisedJobs(now);
        std::vector<protocol::ScheduledTaskInfo> rows;
        rows.reserve(page.records.size());
        for (const auto& job : page.records) rows.push_back(jobRow(job, now, false));
        session_.state.setSupervisedJobs(std::move(page.records));
        session_.state.setSupervisedJobInfos(std::move(rows));
        session_.state.setSupervisedJobsTruncated(page.truncated);
        session_.state.setSupervisedJobsError(std::nullopt);
    } catch (const std::exception& e) {
        coordinatorLog(std::string("Supervised jobs unavailable: ") + e.what());
        session_.state.setSupervisedJobs({});
        session_.state.setSupervisedJobInfos({});
        session_.state.setSupervisedJobsTruncated(false);
        session_.state.setSupervisedJobsError(tasksUnavailable());
    }
}

void CoordinatorSupervision::cancelScheduledTask(const std::string& taskId) {
    const std::string_view id(taskId);
    if (id.starts_with(kSupervisedPrefix) && core::isUuid(id.substr(kSupervisedPrefix.size()))) {
        const std::string jobId(id.substr(kSupervisedPrefix.size()));
        try {
            const auto uid = session_.auth()->isSignedIn() ? session_.auth()->uid() : std::nullopt;
            if (!uid || uid->empty())
                throw storage::NativeDispatchFailure(storage::NativeDispatchError::invalidCommand);
            const auto store = currentSupervisedJobStore();
            const std::int64_t now = session_.clock.wallMillis();
            if (now < 1 || now > authority::NativeSupervisedJobRecord::kMaxTimestamp)
                throw storage::NativeDispatchFailure(storage::NativeDispatchError::invalidArguments);
            store->cancelSupervisedJobFromOwner(jobId, *uid, session_.state.deviceId(), now);
            refreshSupervisedJobs();
        } catch (const std::exception& e) {
            coordinatorLog("Failed to cancel supervised job " + jobId + ": " + e.what());
            session_.state.setSupervisedJobsError(tasksUnavailable());
        }
        return;
    }
    const auto result = scheduledTaskService().cancel(taskId);
    if (result) coordinatorLog("Task " + taskId + " cancelled from UI");
    else coordinatorLog("Failed to cancel task " + taskId + " from UI: " + result.error().message);
}

void CoordinatorSupervision::listTasks(const signaling::Request& r) {
    coordinatorLog("LIST_TASKS received");
    protocol::ScheduledTaskListResult result;
    try {
        const auto store = currentSupervisedJobStore();
        const auto page = store->supervisedJobs(session_.clock.wallMillis());
        const std::int64_t now = session_.clock.wallMillis();
        for (const auto& job : page.records) result.tasks.push_back(jobRow(job, now, true));
        result.truncated = page.truncated;
    } catch (const std::exception& e) {
        coordinatorLog(std::string("LIST_TASKS — task storage unavailable: ") + e.what());
        return reply(r, protocol::ActionResultPayload::failed("LIST_TASKS", "TASK_STORAGE_UNAVAILABLE"));
    }
    for (auto& task : scheduledTaskService().listTasks().tasks) result.tasks.push_back(std::move(task));
    r.answer(MessageType::actionResult, std::move(result));
}

}  // namespace vantorel::coordinator
