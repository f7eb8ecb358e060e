#pragma once
// AgentState: the one observable object holding what the whole agent shows and shares: the
// connection, the device's identity, the owner's sign-in, the permissions and capabilities, cached
// system values, the owner's power preferences and the projection of the power services. A write is
// announced to observers only when it changes the value; `capabilities` is announced on every
// write. Main thread only. The power services are reached through the interfaces of
// power_ports.h; the human power changes, recovery hooks and chat power changes live in
// agent_state_power.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/native_supervised_job_record.h"
#include "chat/chat_action_request.h"
#include "config/agent_capabilities.h"
#include "config/config.h"
#include "core/async.h"
#include "input/native_input_recovery.h"
#include "power/keepawake/keepawake_review.h"
#include "protocol/session_payloads.h"
#include "state/power_ports.h"
#include "supervision/scheduled_task_service.h"

namespace vantorel::core {
class UserDefaults;
class Scheduler;
}  // namespace vantorel::core

namespace vantorel::power {
class NativeHumanPowerCommands;
struct NativeHumanPowerCommandIO;
struct NativeHumanPowerPreferenceChange;
}  // namespace vantorel::power

namespace vantorel::supervision {
class WorkflowSupervisionService;
}

namespace vantorel::state {

enum class ConnectionStatus : std::uint8_t { disconnected, connecting, reconnecting, connected, sleeping };
// "Disconnected", "Connecting", "Reconnecting", "Connected", "Sleeping".
std::string_view rawValue(ConnectionStatus status);
std::optional<ConnectionStatus> connectionStatusFromRaw(std::string_view text);

// A chat's power change as the chat action reader decoded it.
using ChatPowerChange = chat::ChatPowerChange;

class AgentState {
public:
    // Every tracked field, in declaration order.
    enum class Field : std::uint8_t {
        connectionStatus,
        sessionId,
        lastKnownSessionId,
        reconnectAttemptCount,
        autoReconnectEnabled,
        deviceAlias,
        screenRecordingPermission,
        accessibilityPermission,
        fullDiskAccessPermission,
        capabilities,
        authError,
        isSignedIn,
        userEmail,
        userDisplayName,
        isDeviceRegistered,
        prefClamshell,
        prefPreventDisplaySleep,
        cachedVolume,
        cachedIsMuted,
        prefDimWhenIdle,
        prefDimIdleThreshold,
        powerManagedByAgent,
        executingHumanPowerAction,
        powerTransitionPending,
        powerRecoveryRequired,
        caffeineActive,
        caffeineClamshell,
        caffeineClamshellRequested,
        caffeineExpiresAt,
        caffeineTimeRemaining,
        humanPowerPreferencesRevision,
        dimWhenIdleStatus,
        dimModeActive,
        dimPausedByAudio,
        audioPlaying,
        caffeineCountdownTimer,
        scheduledTasks,
        supervisedJobs,
        supervisedJobInfos,
        supervisedJobsTruncated,
        supervisedJobsError,
    };
    // The owner's dim-threshold choices, in menu order; the value is seconds.
    enum class DimThreshold : std::int64_t { off = 0, sec30 = 30, min1 = 60, min3 = 180, min5 = 300 };
    static std::optional<DimThreshold> dimThresholdFromRaw(std::int64_t seconds);
    // The localisation key of a choice ("caffeine.dim_5m").
    static std::string_view labelKey(DimThreshold threshold);
    // The choice's text in the current language.
    static std::string label(DimThreshold threshold);
    // "" when inactive, "∞" without an expiry, else "%02d:%02d" below an hour and "%d:%02d:%02d" from it.
    static std::string countdownText(bool active, bool hasExpiry, double remainingSeconds);
    using Observer = std::function<void(Field)>;

    static constexpr const char* kPrefClamshell = "vt_prefClamshell";
    static constexpr const char* kPrefPreventDisplaySleep = "vt_prefPreventDisplaySleep";
    static constexpr const char* kPrefDimWhenIdle = "vt_prefDimWhenIdle";
    static constexpr const char* kPrefDimIdleThreshold = "vt_prefDimIdleThreshold";

    // The power services, built in the order of construction by the composition root; any may be
    // null. The scheduler runs re-projections, the countdown and the waits of power changes.
    struct PowerServices {
        core::Scheduler* scheduler = nullptr;
        std::shared_ptr<DimWhenIdleService> dim;
        std::shared_ptr<KeepAwakeSession> keepAwake;
        std::shared_ptr<PowerController> controller;
        std::shared_ptr<PowerRecovery> recovery;
        // Completes the state's half of the command functions with the session's and the
        // controller's and builds the commands; none where they cannot be built.
        std::function<std::shared_ptr<power::NativeHumanPowerCommands>(power::NativeHumanPowerCommandIO)>
            makeHumanPowerCommands;
    };

    struct Dependencies {
        config::Config config;
        std::string deviceId;
        std::string machineName;
        config::AgentCapabilities capabilities;
        core::UserDefaults* defaults = nullptr;  // none: every preference takes its default
        // The host's addresses in the system's order (localIPv4).
        std::function<std::vector<std::string>()> hostAddresses;
        // Whether the password-free sleep switch rule file exists.
        std::function<bool()> sudoersRuleExists;
        bool isLaptop = false;
        PowerServices power;
        // What input recovery reaches of the system; none: no input recovery controller.
        std::optional<input::NativeInputRecoveryIO::SystemParts> inputRecovery = std::nullopt;
        // Builds the one workflow supervision service (it restores its sessions and runs its first
        // cycle at once); unset: no supervision.
        std::function<std::shared_ptr<supervision::WorkflowSupervisionService>()> makeWorkflowSupervision = {};
    };

    explicit AgentState(Dependencies dependencies);
    ~AgentState();
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    // Observers are called after the value changed, in registration order.
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

    // ---- connection ----
    ConnectionStatus connectionStatus() const { return connectionStatus_; }
    // Logs "[AgentState] Connection status → <raw value>" on every write.
    void setConnectionStatus(ConnectionStatus status);
    // The same without the log line (the connection worker logged it already).
    void mirrorConnectionStatus(ConnectionStatus status) { assign(connectionStatus_, status, Field::connectionStatus); }
    const std::optional<std::string>& sessionId() const { return sessionId_; }
    void setSessionId(std::optional<std::string> id) { assign(sessionId_, std::move(id), Field::sessionId); }
    const std::optional<std::string>& lastKnownSessionId() const { return lastKnownSessionId_; }
    void setLastKnownSessionId(std::optional<std::string> id) {
        assign(lastKnownSessionId_, std::move(id), Field::lastKnownSessionId);
    }
    std::int64_t reconnectAttemptCount() const { return reconnectAttemptCount_; }
    void setReconnectAttemptCount(std::int64_t n) { assign(reconnectAttemptCount_, n, Field::reconnectAttemptCount); }
    bool autoReconnectEnabled() const { return autoReconnectEnabled_; }
    void setAutoReconnectEnabled(bool on) { assign(autoReconnectEnabled_, on, Field::autoReconnectEnabled); }

    // ---- identity ----
    const std::string& deviceId() const { return deviceId_; }
    const std::string& machineName() const { return machineName_; }
    const std::string& deviceAlias() const { return deviceAlias_; }
    void setDeviceAlias(std::string alias) { assign(deviceAlias_, std::move(alias), Field::deviceAlias); }

    // ---- permissions and capabilities ----
    protocol::PermissionState screenRecordingPermission() const { return screenRecordingPermission_; }
    protocol::PermissionState accessibilityPermission() const { return accessibilityPermission_; }
    protocol::PermissionState fullDiskAccessPermission() const { return fullDiskAccessPermission_; }
    // Assigns the three in that order, then logs "[AgentState] Permissions → screen: …, ax: …, fda: …".
    void updatePermissions(protocol::PermissionState screenRecording, protocol::PermissionState accessibility,
                           protocol::PermissionState fullDiskAccess);
    const config::AgentCapabilities& capabilities() const { return capabilities_; }
    void setCapabilities(config::AgentCapabilities capabilities);

    // ---- sign-in ----
    const std::optional<std::string>& authError() const { return authError_; }
    void setAuthError(std::optional<std::string> text) { assign(authError_, std::move(text), Field::authError); }
    bool isSignedIn() const { return isSignedIn_; }
    void setIsSignedIn(bool on) { assign(isSignedIn_, on, Field::isSignedIn); }
    const std::optional<std::string>& userEmail() const { return userEmail_; }
    void setUserEmail(std::optional<std::string> text) { assign(userEmail_, std::move(text), Field::userEmail); }
    const std::optional<std::string>& userDisplayName() const { return userDisplayName_; }
    void setUserDisplayName(std::optional<std::string> text) {
        assign(userDisplayName_, std::move(text), Field::userDisplayName);
    }
    bool isDeviceRegistered() const { return isDeviceRegistered_; }
    void setIsDeviceRegistered(bool on) { assign(isDeviceRegistered_, on, Field::isDeviceRegistered); }

    // ---- input recovery hooks (installed once by the coordinator) ----
    std::function<void()> withdrawInputForRecovery;
    std::function<bool()> inputRecoveryReady;
    std::function<void()> finishInputRecovery;
    // Made at start with the system hooks and refreshed with the device identifier; it reaches the
    // three hooks above through the state, each doing nothing (the query: false) while unset or
    // once the state is gone. Null without Dependencies::inputRecovery.
    const std::shared_ptr<input::NativeInputRecoveryController>& inputRecoveryController() const {
        return inputRecoveryController_;
    }
    // Asks for an early presence and telemetry update; installed by the connection worker's owner.
    std::function<void()> onPresenceSyncNeeded;

    // ---- supervision and reminders ----
    // Built with the state and kept for its life; null without supervision.
    const std::shared_ptr<supervision::WorkflowSupervisionService>& workflowSupervisionService() const {
        return workflowSupervision_;
    }
    // The scheduled reminders, earliest first. Every write is announced, changed or not, and then
    // asks for a presence update.
    const std::vector<supervision::ScheduledTask>& scheduledTasks() const { return scheduledTasks_; }
    void setScheduledTasks(std::vector<supervision::ScheduledTask> tasks);
    // The supervised jobs of the journal's current page, and their task-list rows (remaining
    // seconds 0). A change of the rows asks for a presence update.
    const std::vector<authority::NativeSupervisedJobRecord>& supervisedJobs() const { return supervisedJobs_; }
    void setSupervisedJobs(std::vector<authority::NativeSupervisedJobRecord> jobs) {
        assign(supervisedJobs_, std::move(jobs), Field::supervisedJobs);
    }
    const std::vector<protocol::ScheduledTaskInfo>& supervisedJobInfos() const { return supervisedJobInfos_; }
    void setSupervisedJobInfos(std::vector<protocol::ScheduledTaskInfo> infos);
    bool supervisedJobsTruncated() const { return supervisedJobsTruncated_; }
    void setSupervisedJobsTruncated(bool truncated) {
        assign(supervisedJobsTruncated_, truncated, Field::supervisedJobsTruncated);
    }
    // The task list's error text; none while the journal reads.
    const std::optional<std::string>& supervisedJobsError() const { return supervisedJobsError_; }
    void setSupervisedJobsError(std::optional<std::string> error) {
        assign(supervisedJobsError_, std::move(error), Field::supervisedJobsError);
    }

    // ---- preferences and cached values ----
    bool prefClamshell() const { return prefClamshell_; }
    // Every write of a preference runs its change handling, also when the value is unchanged.
    void setPrefClamshell(bool on);
    bool prefPreventDisplaySleep() const { return prefPreventDisplaySleep_; }
    void setPrefPreventDisplaySleep(bool on);
    std::int64_t cachedVolume() const { return cachedVolume_; }
    void setCachedVolume(std::int64_t v) { assign(cachedVolume_, v, Field::cachedVolume); }
    bool cachedIsMuted() const { return cachedIsMuted_; }
    void setCachedIsMuted(bool on) { assign(cachedIsMuted_, on, Field::cachedIsMuted); }
    bool prefDimWhenIdle() const { return prefDimWhenIdle_; }
    void setPrefDimWhenIdle(bool on);
    std::int64_t prefDimIdleThreshold() const { return prefDimIdleThreshold_; }
    void setPrefDimIdleThreshold(std::int64_t seconds);
    bool isLaptop() const { return isLaptop_; }
    // Whether the password-free sleep switch rule file exists, asked afresh.
    bool hasAdminPermission() const { return sudoersRuleExists_ && sudoersRuleExists_(); }
    const std::shared_ptr<DimWhenIdleService>& dimWhenIdleService() const { return dimWhenIdle_; }
    const std::shared_ptr<KeepAwakeSession>& keepAwakeService() const { return keepAwake_; }
    const std::shared_ptr<PowerController>& nativePowerController() const { return controller_; }
    const std::shared_ptr<PowerRecovery>& powerRecoveryController() const { return recovery_; }

    // ---- power projection ----
    bool powerManagedByAgent() const { return powerManagedByAgent_; }
    bool executingHumanPowerAction() const { return executingHumanPowerAction_; }
    bool powerTransitionPending() const { return powerTransitionPending_; }
    bool powerRecoveryRequired() const { return powerRecoveryRequired_; }
    bool caffeineActive() const { return caffeineActive_; }
    bool caffeineClamshell() const { return caffeineClamshell_; }
    bool caffeineClamshellRequested() const { return caffeineClamshellRequested_; }
    // Wall-clock milliseconds since 1970.
    std::optional<std::int64_t> caffeineExpiresAt() const { return caffeineExpiresAt_; }
    double caffeineTimeRemaining() const { return caffeineTimeRemaining_; }
    bool caffeineCountdownRunning() const { return countdownTimer_.has_value(); }
    const std::string& humanPowerPreferencesRevision() const { return humanPowerPreferencesRevision_; }
    const std::string& dimWhenIdleStatus() const { return dimWhenIdleStatus_; }
    bool dimModeActive() const { return dimModeActive_; }
    bool dimPausedByAudio() const { return dimPausedByAudio_; }
    bool audioPlaying() const { return audioPlaying_; }
    void projectPowerState();
    power::keepawake::NativeHumanPowerPreferences humanPowerPreferences() const;
    DimThreshold currentDimThreshold() const;
    void setCurrentDimThreshold(DimThreshold threshold);
    std::string caffeineCountdownString() const;
    // True while a recovery task runs or the recovery controller has an operation or is busy.
    bool powerRecoveryInProgress() const;

    // ---- human power changes ----
    using PowerCompletion = std::function<void(const std::optional<std::string>& code)>;
    // Runs `change` inside a human hand-off and answers its code (none: done). A stop while a
    // restore is owed first runs that restore (recoverBeforeStop); a start where nothing keeps the
    // machine awake is answered POWER_UNAVAILABLE before the hand-off.
    void requestHumanPowerChange(std::function<bool()> stillCurrent, bool stopping,
                                 std::function<std::optional<std::string>()> change, PowerCompletion completion);
    // 0 minutes: no end.
    void startCaffeineSession(std::int64_t minutes, bool clamshell, bool preventDisplaySleep);
    void extendCaffeineSession(std::int64_t minutes);
    void stopCaffeineSession();
    // Built on first use; none without a power controller.
    std::shared_ptr<power::NativeHumanPowerCommands> humanPowerCommands();
    // Stores one preference through the defaults and reads it back; throws
    // NativeHumanPowerCommandFailure (busy, persistenceFailed). The commands' persist function.
    power::keepawake::NativeHumanPowerPreferences persistHumanPowerPreference(
        const power::NativeHumanPowerPreferenceChange& change);
    // The power controller's legacy-idle test: no recovery, no power of the keep-awake session's
    // own, no unfinished brightness record.
    bool legacyIdleAllowed() const;
    // Whether the keep-awake session may change now (the session's canChangeSession hook).
    bool canChangeKeepAwakeSession() const;

    // ---- recovery and quit ----
    void refreshPowerRecovery();
    void confirmPowerRecovery(const std::string& reviewId, bool legacyConsent, bool uncertainConsent);
    void resumePowerRecovery();
    void cancelPowerRecovery();
    bool powerRecoveryTaskRunning() const { return powerRecoveryTaskRunning_; }
    QCoro::Task<bool> stopAllPowerBeforeTermination();

    // ---- chat ----
    // Throws NativeHumanPowerCommandFailure.
    QCoro::Task<void> applyChatPower(ChatPowerChange change, std::function<bool()> stillCurrent);

    // ---- session addresses ----
    // Sets sessionId, then logs the local address ("nil" without one) and the network address.
    void updateSession(std::optional<std::string> id);
    std::optional<std::string> localSessionURL() const;
    std::optional<std::string> networkSessionURL() const;

private:
    std::optional<std::string> localIPv4() const;
    void installPowerHooks();
    void startInputRecovery(input::NativeInputRecoveryIO::SystemParts parts);
    void queueProjection();
    // The hand-off and the change of requestHumanPowerChange, once its arrival checks passed.
    void handOffHumanPowerChange(std::function<bool()> stillCurrent, bool stopping,
                                 std::function<std::optional<std::string>()> change, PowerCompletion completion);
    // The owner's stop while a restore is owed: the restore first (a retry of a confirmed one, or the
    // confirmation of a fresh review that needs no consent of the sheet), then `next`. False when no
    // restore could be started.
    bool recoverBeforeStop(std::function<void()> next);
    // Starts the recovery task; `ended` runs when it has ended, while the state exists.
    void startRecoveryTask(std::function<void()> ended);
    // The change handling of one preference after the new value is stored.
    void preferenceChanged(bool changed, const std::function<void()>& passOn);
    void writePreference(const char* key, std::int64_t value, bool isBool);
    void startCountdown();
    void updateRemaining();
    void stopCountdown();
    bool cloudSessionCurrent() const { return controller_ && controller_->hasSession(); }
    bool dimCleanupPending() const { return dimWhenIdle_ && dimWhenIdle_->hasPendingSnapshot(); }
    static QCoro::Task<void> humanChange(AgentState* self, core::LivenessToken alive, std::string token,
                                         std::function<bool()> stillCurrent, bool stopping,
                                         std::function<std::optional<std::string>()> change,
                                         PowerCompletion completion);
    static QCoro::Task<void> recoveryTask(AgentState* self, core::LivenessToken alive, std::string id,
                                          std::shared_ptr<PowerRecovery> recovery, std::function<void()> ended);
    QCoro::Task<bool> releaseLocalPower(bool quitting);
    void announce(Field field);
    template <typename T, typename U>
    void assign(T& member, U&& value, Field field) {
        if (member == value) return;
        member = std::forward<U>(value);
        announce(field);
    }

    const config::Config config_;
    std::function<std::vector<std::string>()> hostAddresses_;
    core::UserDefaults* defaults_ = nullptr;
    core::Scheduler* scheduler_ = nullptr;
    std::shared_ptr<DimWhenIdleService> dimWhenIdle_;
    std::shared_ptr<KeepAwakeSession> keepAwake_;
    std::shared_ptr<PowerController> controller_;
    std::shared_ptr<PowerRecovery> recovery_;
    std::function<std::shared_ptr<power::NativeHumanPowerCommands>(power::NativeHumanPowerCommandIO)>
        makeHumanPowerCommands_;
    std::shared_ptr<power::NativeHumanPowerCommands> humanPowerCommandService_;
    std::shared_ptr<input::NativeInputRecoveryController> inputRecoveryController_;
    std::shared_ptr<supervision::WorkflowSupervisionService> workflowSupervision_;
    std::vector<Observer> observers_;
    std::vector<supervision::ScheduledTask> scheduledTasks_;
    std::vector<authority::NativeSupervisedJobRecord> supervisedJobs_;
    std::vector<protocol::ScheduledTaskInfo> supervisedJobInfos_;
    bool supervisedJobsTruncated_ = false;
    std::optional<std::string> supervisedJobsError_;

    ConnectionStatus connectionStatus_ = ConnectionStatus::disconnected;
    std::optional<std::string> sessionId_;
    std::optional<std::string> lastKnownSessionId_;
    std::int64_t reconnectAttemptCount_ = 0;
    bool autoReconnectEnabled_ = false;
    std::string deviceId_;
    std::string machineName_;
    std::string deviceAlias_;
    protocol::PermissionState screenRecordingPermission_ = protocol::PermissionState::missing;
    protocol::PermissionState accessibilityPermission_ = protocol::PermissionState::missing;
    protocol::PermissionState fullDiskAccessPermission_ = protocol::PermissionState::missing;
    config::AgentCapabilities capabilities_;
    std::optional<std::string> authError_;
    bool isSignedIn_ = false;
    std::optional<std::string> userEmail_;
    std::optional<std::string> userDisplayName_;
    bool isDeviceRegistered_ = false;
    bool prefClamshell_ = false;
    bool prefPreventDisplaySleep_ = true;
    std::int64_t cachedVolume_ = 50;
    bool cachedIsMuted_ = false;
    bool prefDimWhenIdle_ = false;
    std::int64_t prefDimIdleThreshold_ = 300;
    bool isLaptop_ = false;
    std::function<bool()> sudoersRuleExists_;

    bool powerManagedByAgent_ = false;
    bool executingHumanPowerAction_ = false;
    bool projectingHumanPowerPreferences_ = false;
    bool powerTransitionPending_ = false;
    bool powerRecoveryRequired_ = false;
    bool caffeineActive_ = false;
    bool caffeineClamshell_ = false;
    bool caffeineClamshellRequested_ = false;
    std::optional<std::int64_t> caffeineExpiresAt_;
    double caffeineTimeRemaining_ = 0;
    std::string humanPowerPreferencesRevision_;
    std::string dimWhenIdleStatus_ = "inactive";
    bool dimModeActive_ = false;
    bool dimPausedByAudio_ = false;
    bool audioPlaying_ = false;
    std::optional<core::TimerHandle> countdownTimer_;
    bool powerRecoveryTaskRunning_ = false;
    std::string powerRecoveryTaskId_;
    // Last: its tokens die first.
    core::Liveness liveness_;
};

}  // namespace vantorel::state
