#pragma once
// WorkflowSupervisionService: supervises every ordinary running application of the owner. One
// MonitoredSession per application (keyed by its session identifier); a repeating timer runs one
// cycle every 15 s (keep-awake on and something computing) or 60 s: discovery of new and
// relaunched applications, one reading of the process table, per session its process group, its
// windows and window contexts, an evidence with rates since the previous cycle, a score, the next
// workflow state, and the rows of the local activity database. Sessions of applications still
// running survive a restart of the agent. Main thread only; the timer and every callback hold the
// service weakly.
//
// Linux: applications are the running applications of the window system (a desktop id is the
// bundle identifier), windows its client windows, the accessibility pass the application's normal
// and dialog clients on the current desktop, the frontmost application the owner of the active
// window, processes this user's /proc entries.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "operations/native_effect_fence.h"
#include "operations/native_workflow_configuration.h"
#include "platform/process_table.h"
#include "platform/running_applications.h"
#include "platform/window_system.h"
#include "protocol/activity_records.h"
#include "storage/local_database.h"
#include "supervision/activity_conversions.h"
#include "supervision/process_sampler.h"

namespace vantorel::platform {
class AccessibilityTrust;
}

namespace vantorel::supervision {

// What the service reaches of the system. A missing window system or application list means no
// discovery, no windows and nothing in front.
struct SupervisionPlatform {
    std::shared_ptr<platform::ProcessTable> processes;
    platform::WindowSystem* windows = nullptr;
    platform::RunningApplications* applications = nullptr;
    // None: the accessibility pass always runs.
    platform::AccessibilityTrust* accessibility = nullptr;
};

struct MonitoredSession {
    std::string sessionId;
    std::int32_t anchorPid = 0;
    std::optional<std::string> anchorBundleId;
    std::string anchorAppName;
    std::set<std::string> processNamePatterns;
    std::int64_t startedAt = 0;  // wall milliseconds
    std::optional<MonitorKind> monitorKind;
    std::optional<std::string> monitorLabel;
    // Every pid ever seen in the group; only grows.
    std::set<std::int32_t> knownPids;
    std::optional<ProcessGroupSample> lastSample;
    std::optional<std::string> anchorWindowTitle;
    std::optional<std::string> lastWindowTitle;
    ActivityState state = ActivityState::unknown;
    std::int64_t stateChangedAt = 0;      // wall milliseconds, as reported and stored
    std::int64_t stateChangedUptime = 0;  // uptime milliseconds, for the pruning of exited sessions
    std::int64_t consecutiveIdleCycles = 0;
    std::vector<ActivityEvidence> evidenceRing;  // oldest first, at most 10
    bool track = false;
    std::optional<bool> userTrackOverride;
    std::optional<std::string> workflowDescription;
    std::optional<std::string> workflowName;
    std::int64_t scoreSum = 0;
    std::int64_t tickCount = 0;
};

class WorkflowSupervisionService {
public:
    static constexpr double kFastInterval = 15.0;  // seconds
    static constexpr double kSlowInterval = 60.0;
    static constexpr std::int64_t kExitedSessionLifetimeMs = 300'000;
    static constexpr std::int64_t kEvidenceRowLimit = 100;
    static constexpr std::int64_t kMinimumSampleIntervalMs = 500;
    // Never supervised (exact comparison).
    static const std::set<std::string, std::less<>>& excludedBundleIds();

    struct ActiveWindowInfo {
        std::string title;
        std::string normalizedTitle;
        std::string fingerprint;  // session identifier + "|" + normalised title
        std::optional<std::int64_t> windowId;
        bool operator==(const ActiveWindowInfo&) const = default;
    };
    struct SessionMetadata {
        std::optional<std::string> kind;   // the kind's raw value
        std::optional<std::string> label;  // the label, else the workflow name
    };
    // Answers of the plain metadata command.
    enum class MetadataOutcome { updated, sessionUnavailable, windowUnavailable };

    using StateTransition = std::function<void(const std::string& sessionId, const std::string& appName,
                                               ActivityState from, ActivityState to, const ActivityEvidence& evidence)>;

    // Restores the sessions of the previous run, starts a network refresh and the timer, and runs
    // the first cycle (which reports to nobody: no hook is installed yet).
    WorkflowSupervisionService(core::Scheduler& scheduler, storage::LocalDatabase& database,
                               SupervisionPlatform platform);
    ~WorkflowSupervisionService();
    WorkflowSupervisionService(const WorkflowSupervisionService&) = delete;
    WorkflowSupervisionService& operator=(const WorkflowSupervisionService&) = delete;

    // Creates and stores a session unless one with the application's identifier exists; answers
    // the identifier.
    std::string startMonitoring(std::int32_t pid, const std::optional<std::string>& bundleId,
                                const std::string& appName, std::optional<MonitorKind> kind,
                                std::optional<std::string> label);
    // The bundle identifier trimmed and lower-cased; without one, the trimmed name with "_" for
    // each blank, lower-cased.
    static std::string sessionIdentifier(const std::optional<std::string>& bundleId, std::string_view appName);
    // The name, the name + " Helper", and the last piece of the bundle identifier (its ".desktop"
    // dropped first) unless it is the name in another case.
    static std::set<std::string> deriveProcessNamePatterns(const std::string& appName,
                                                           const std::optional<std::string>& bundleId);

    std::map<std::int32_t, AppActivityInfo> getActivityByPid();
    // None when nothing is supervised.
    std::optional<std::vector<MonitoredAppSummary>> getMonitoredAppSummaries();
    bool hasComputingSessions() const;
    SessionMetadata getSessionMetadata(const std::string& sessionId) const;
    // Forgets every session and empties the local activity database.
    void clearAllSessions();
    const std::map<std::string, MonitoredSession>& sessions() const { return sessions_; }

    bool keepAwakeActive() const { return keepAwakeActive_; }
    // A new value adjusts the polling speed.
    void setKeepAwakeActive(bool active);
    // The running timer's interval in seconds; none while stopped.
    std::optional<double> timerInterval() const;

    // ---- the owner's commands ----
    // False (nothing changes) when the session is not supervised; otherwise runs a cycle at once.
    bool setTrackWorkflow(const std::string& sessionId, bool track);
    // A non-empty fingerprint names a window context, else the session is meant.
    MetadataOutcome updateWorkflowMetadata(const std::string& sessionId,
                                           const std::optional<std::string>& windowFingerprint,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& description,
                                           std::optional<MonitorKind> kind);

    // ---- typed configuration operations; each throws NativeDispatchFailure ----
    operations::NativeWorkflowConfiguration nativeWorkflowConfiguration(const std::string& sessionId) const;
    operations::NativeWorkflowConfiguration applyNativeWorkflowChange(
        const operations::NativeWorkflowConfiguration& expected, const operations::NativeWorkflowChange& change,
        operations::NativeEffectFence& fence);
    operations::NativeWorkflowWindowConfiguration nativeWorkflowWindowConfiguration(const std::string& sessionId,
                                                                                    const std::string& fingerprint);
    operations::NativeWorkflowWindowConfiguration applyNativeWorkflowWindowChange(
        const operations::NativeWorkflowWindowConfiguration& expected, const std::optional<std::string>& name,
        const std::optional<std::string>& description, const std::optional<std::string>& kind,
        operations::NativeEffectFence& fence);

    // Installed by the connection's owner: every state change of a cycle, and every change of
    // what the service reports.
    StateTransition onStateTransition;
    std::function<void()> onActivityChanged;

private:
    // What one cycle reads of the window system, once for all sessions.
    struct WindowReading {
        std::optional<platform::WindowSnapshot> snapshot;
        std::map<std::int32_t, platform::RunningApplication> applications;
    };

    void tick();
    void discoverRunningApps(const WindowReading& reading);
    WindowReading readWindows() const;
    void restoreActiveSessions();
    void ensureTimerRunning();
    void adjustPollingSpeed();
    void stopTimer();
    void scheduleTimer(double interval);
    double wantedInterval() const;
    void activityChanged();

    AppActivityInfo buildActivityInfo(const MonitoredSession& session);
    operations::NativeWorkflowConfiguration workflowConfiguration(const MonitoredSession& session) const;
    std::vector<ActiveWindowInfo> getActiveWindows(std::int32_t anchorPid, const std::optional<std::string>& bundleId,
                                                   const std::set<std::int32_t>& knownPids,
                                                   const std::string& sessionId, const WindowReading& reading) const;
    // Stores the windows' contexts, deactivates the others and updates the titles; answers the
    // evidence's title flag.
    bool recordWindows(MonitoredSession& session, const std::vector<ActiveWindowInfo>& windows,
                       std::int64_t sampledAt);
    void saveNewSessionRow(const MonitoredSession& session);
    void updateSessionRow(const MonitoredSession& session, std::int64_t now);
    void requireMainThread() const;

    core::Scheduler& scheduler_;
    const core::Clock& clock_;
    storage::LocalDatabase& database_;
    SupervisionPlatform platform_;
    ProcessSampler sampler_;
    std::map<std::string, MonitoredSession> sessions_;
    core::TimerHandle timer_;
    std::optional<double> interval_;
    bool keepAwakeActive_ = false;
    core::Liveness liveness_;
};

}  // namespace vantorel::supervision
