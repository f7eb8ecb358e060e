#include "state/agent_state.h"

#include <array>
#include <utility>

#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "power/ownership/native_human_power_commands.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::state {

namespace {

constexpr std::array<std::string_view, 5> kRawValues = {"Disconnected", "Connecting", "Reconnecting", "Connected",
                                                        "Sleeping"};
constexpr const char* kLoopbackSessionBase = "http://127.0.0.1:3000/";

std::string_view word(bool value) { return value ? "true" : "false"; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view rawValue(ConnectionStatus status) { return kRawValues[static_cast<std::size_t>(status)]; }

std::optional<ConnectionStatus> connectionStatusFromRaw(std::string_view text) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == text) return static_cast<ConnectionStatus>(i);
    return std::nullopt;
}

AgentState::AgentState(Dependencies d)
    : config_(std::move(d.config)),
      hostAddresses_(std::move(d.hostAddresses)),
      defaults_(d.defaults),
      scheduler_(d.power.scheduler),
      dimWhenIdle_(std::move(d.power.dim)),
      keepAwake_(std::move(d.power.keepAwake)),
      controller_(std::move(d.power.controller)),
      recovery_(std::move(d.power.recovery)),
      makeHumanPowerCommands_(std::move(d.power.makeHumanPowerCommands)),
      deviceId_(std::move(d.deviceId)),
      machineName_(std::move(d.machineName)),
      capabilities_(d.capabilities),
      isLaptop_(d.isLaptop),
      sudoersRuleExists_(std::move(d.sudoersRuleExists)),
      humanPowerPreferencesRevision_(core::uuidUpper()),
      powerRecoveryTaskId_(core::uuidUpper()) {
    if (d.makeWorkflowSupervision) workflowSupervision_ = d.makeWorkflowSupervision();
    if (dimWhenIdle_) dimWhenIdle_->setDeviceId(deviceId_);
    if (keepAwake_) {
        keepAwake_->configure(deviceId_);
        powerRecoveryRequired_ = keepAwake_->powerRecoveryRequired();
    }
    installPowerHooks();
    if (recovery_) {
        recovery_->refresh(deviceId_);
        core::log("AgentState", "Power recovery review at start: " + recovery_->phaseName());
    }
    powerRecoveryRequired_ = (keepAwake_ && keepAwake_->powerRecoveryRequired()) ||
                             (recovery_ && recovery_->requiresReview());
    if (d.inputRecovery) startInputRecovery(std::move(*d.inputRecovery));
    if (workflowSupervision_) {
        // What supervision reports changed: an early presence update.
        workflowSupervision_->onActivityChanged = [this, alive = liveness_.token()] {
            if (alive && onPresenceSyncNeeded) onPresenceSyncNeeded();
        };
    }

    // Lid-closed mode is preferred only where the password-free sleep switch rule exists.
    const auto* defaults = d.defaults;
    const auto clamshell = defaults ? defaults->boolValue(kPrefClamshell) : std::nullopt;
    setPrefClamshell(clamshell == false ? false : hasAdminPermission());
    setPrefPreventDisplaySleep(defaults ? defaults->boolValue(kPrefPreventDisplaySleep).value_or(true) : true);
    setPrefDimWhenIdle(defaults ? defaults->boolValue(kPrefDimWhenIdle).value_or(false) : false);
    setPrefDimIdleThreshold(defaults ? defaults->integer(kPrefDimIdleThreshold).value_or(300) : 300);
    if (dimWhenIdle_) {
        dimWhenIdle_->setIdleThresholdSeconds(static_cast<double>(prefDimIdleThreshold_));
        dimWhenIdle_->setDimEnabled(prefDimWhenIdle_);
    }
    core::log("AgentState", "Initialized — machine: " + machineName_ + ", deviceId: " + deviceId_ +
                                ", prefClamshell: " + std::string(word(prefClamshell_)) +
                                ", prefPreventDisplaySleep: " + std::string(word(prefPreventDisplaySleep_)) +
                                ", prefDimWhenIdle: " + std::string(word(prefDimWhenIdle_)));
}

AgentState::~AgentState() { stopCountdown(); }

// Each hook holds the state weakly: once it is gone they do nothing and the query answers false.
void AgentState::startInputRecovery(input::NativeInputRecoveryIO::SystemParts parts) {
    const auto alive = liveness_.token();
    auto io = input::NativeInputRecoveryIO::system(
        std::move(parts),
        [this, alive](const std::string& device) { return alive && deviceId_ == device; },
        [this, alive] {
            if (alive && withdrawInputForRecovery) withdrawInputForRecovery();
        },
        [this, alive] {
            if (alive && finishInputRecovery) finishInputRecovery();
        },
        [this, alive] { return alive && inputRecoveryReady && inputRecoveryReady(); });
    inputRecoveryController_ = std::make_shared<input::NativeInputRecoveryController>(std::move(io));
    inputRecoveryController_->refresh(deviceId_);
}

void AgentState::announce(Field field) {
    // A copy: an observer may register another while being told.
    const auto observers = observers_;
    for (const auto& observer : observers) observer(field);
}

void AgentState::setScheduledTasks(std::vector<supervision::ScheduledTask> tasks) {
    scheduledTasks_ = std::move(tasks);
    announce(Field::scheduledTasks);
    if (onPresenceSyncNeeded) onPresenceSyncNeeded();
}

void AgentState::setSupervisedJobInfos(std::vector<protocol::ScheduledTaskInfo> infos) {
    if (supervisedJobInfos_ == infos) return;
    supervisedJobInfos_ = std::move(infos);
    announce(Field::supervisedJobInfos);
    if (onPresenceSyncNeeded) onPresenceSyncNeeded();
}

void AgentState::setConnectionStatus(ConnectionStatus status) {
    assign(connectionStatus_, status, Field::connectionStatus);
    core::log("AgentState", "Connection status → " + std::string(rawValue(status)));
}

void AgentState::updatePermissions(protocol::PermissionState screenRecording, protocol::PermissionState accessibility,
                                   protocol::PermissionState fullDiskAccess) {
    assign(screenRecordingPermission_, screenRecording, Field::screenRecordingPermission);
    assign(accessibilityPermission_, accessibility, Field::accessibilityPermission);
    assign(fullDiskAccessPermission_, fullDiskAccess, Field::fullDiskAccessPermission);
    core::log("AgentState", "Permissions → screen: " + std::string(protocol::wireName(screenRecording)) +
                                ", ax: " + std::string(protocol::wireName(accessibility)) +
                                ", fda: " + std::string(protocol::wireName(fullDiskAccess)));
}

void AgentState::setCapabilities(config::AgentCapabilities capabilities) {
    capabilities_ = capabilities;
    announce(Field::capabilities);
}

void AgentState::setPrefClamshell(bool on) {
    const bool changed = prefClamshell_ != on;
    assign(prefClamshell_, on, Field::prefClamshell);
    preferenceChanged(changed, [this] {
        writePreference(kPrefClamshell, prefClamshell_, true);
        if (caffeineActive_ && keepAwake_) keepAwake_->updateSession(prefClamshell_, prefPreventDisplaySleep_);
    });
}

void AgentState::setPrefPreventDisplaySleep(bool on) {
    const bool changed = prefPreventDisplaySleep_ != on;
    assign(prefPreventDisplaySleep_, on, Field::prefPreventDisplaySleep);
    preferenceChanged(changed, [this] {
        writePreference(kPrefPreventDisplaySleep, prefPreventDisplaySleep_, true);
        if (caffeineActive_ && keepAwake_) keepAwake_->updateSession(prefClamshell_, prefPreventDisplaySleep_);
    });
}

void AgentState::setPrefDimWhenIdle(bool on) {
    const bool changed = prefDimWhenIdle_ != on;
    assign(prefDimWhenIdle_, on, Field::prefDimWhenIdle);
    preferenceChanged(changed, [this] {
        writePreference(kPrefDimWhenIdle, prefDimWhenIdle_, true);
        if (dimWhenIdle_) dimWhenIdle_->setDimEnabled(prefDimWhenIdle_);
    });
}

void AgentState::setPrefDimIdleThreshold(std::int64_t seconds) {
    const bool changed = prefDimIdleThreshold_ != seconds;
    assign(prefDimIdleThreshold_, seconds, Field::prefDimIdleThreshold);
    preferenceChanged(changed, [this] {
        writePreference(kPrefDimIdleThreshold, prefDimIdleThreshold_, false);
        if (dimWhenIdle_) dimWhenIdle_->setIdleThresholdSeconds(static_cast<double>(prefDimIdleThreshold_));
    });
}

void AgentState::preferenceChanged(bool changed, const std::function<void()>& passOn) {
    // A reviewed preference write stores its own value and revision.
    if (projectingHumanPowerPreferences_) return;
    if (changed) assign(humanPowerPreferencesRevision_, core::uuidUpper(), Field::humanPowerPreferencesRevision);
    passOn();
    if (onPresenceSyncNeeded) onPresenceSyncNeeded();
}

void AgentState::writePreference(const char* key, std::int64_t value, bool isBool) {
    if (!defaults_) return;
    if (isBool) defaults_->set(key, value != 0);
    else defaults_->set(key, value);
}

void AgentState::updateSession(std::optional<std::string> id) {
    setSessionId(std::move(id));
    core::log("AgentState", "Session URL updated — local: " + localSessionURL().value_or("nil"));
    if (const auto network = networkSessionURL()) core::log("AgentState", "Network URL resolved — " + *network);
}

std::optional<std::string> AgentState::localSessionURL() const {
    if (!sessionId_) return std::nullopt;
    return config_.sessionBaseURL() + "/" + *sessionId_;
}

std::optional<std::string> AgentState::networkSessionURL() const {
    if (!sessionId_) return std::nullopt;
    if (config_.appEnv() != "local") return localSessionURL();
    if (const auto ip = localIPv4()) return "http://" + *ip + ":3000/" + *sessionId_;
    return kLoopbackSessionBase + *sessionId_;
}

std::optional<std::string> AgentState::localIPv4() const {
    if (!hostAddresses_) return std::nullopt;
    for (const auto& address : hostAddresses_()) {
        if (address.find(':') != std::string::npos) continue;
        if (startsWith(address, "192.168.") || startsWith(address, "10.") || startsWith(address, "172."))
            return address;
    }
    return std::nullopt;
}

}  // namespace vantorel::state
