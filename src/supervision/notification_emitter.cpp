#include "supervision/notification_emitter.h"

#include <cmath>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/text.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::supervision {

namespace {

constexpr const char* kTag = "NotificationEmitter";

bool isHot(const std::string& state) { return state == "serious" || state == "critical"; }

}  // namespace

const std::map<std::string, double, std::less<>>& NotificationEmitter::cooldownDurations() {
    static const std::map<std::string, double, std::less<>> durations = {
        {"battery_low_keepawake", 1800}, {"unplugged_keepawake", 3600},       {"keepawake_ending", 240},
        {"screen_locked_session", 1800}, {"screen_locked_display_off", 1800}, {"permission_screen_recording", 3600},
        {"permission_accessibility", 3600}, {"thermal_high", 1800},           {"thermal_recovered", 1800},
        {"activity_while_dimmed", 1800}, {"keepawake_stopped", 300},          {"app_appears_idle", 600},
        {"app_process_exited", 300}};
    return durations;
}

NotificationEmitter::NotificationEmitter(const core::Clock& clock, NotificationPorts ports,
                                         std::weak_ptr<WorkflowSupervisionService> supervision)
    : clock_(clock), ports_(std::move(ports)), supervision_(std::move(supervision)) {}

std::int64_t NotificationEmitter::remainingKeepAwakeMinutes(const protocol::DeviceSystemInfo& status) const {
    if (!status.caffeineExpiresAt) return std::numeric_limits<std::int64_t>::max();
    const auto expiry = core::parseIso8601Seconds(*status.caffeineExpiresAt);
    if (!expiry) return 0;
    const double seconds = static_cast<double>(*expiry - clock_.wallMillis()) / 1000.0;
    const double minutes = std::trunc(seconds / 60.0);
    return minutes < 1 ? 0 : static_cast<std::int64_t>(minutes);
}

bool NotificationEmitter::canSend(const std::string& key) const {
    const auto sent = cooldowns_.find(key);
    if (sent == cooldowns_.end()) return true;
    const auto duration = cooldownDurations().find(key);
    const double seconds = duration == cooldownDurations().end() ? kDefaultCooldown : duration->second;
    return static_cast<double>(clock_.uptimeMillis() - sent->second) >= seconds * 1000.0;
}

bool NotificationEmitter::emitNotice(const std::string& key, std::map<std::string, std::string> data,
                               const std::string& priority) {
    if (!ports_.isConnected || !ports_.isConnected()) return false;
    const auto uid = ports_.uid ? ports_.uid() : std::nullopt;
    if (!uid) {
        core::log(kTag, "No uid — cannot emit " + key);
        return false;
    }
    cooldowns_[key] = clock_.uptimeMillis();
    if (ports_.send)
        ports_.send(protocol::DeviceNotificationPayload::make(key, ports_.deviceId, *uid, std::move(data), priority));
    core::log(kTag, "🔔 Emitted " + key + " (priority: " + priority + ")");
    return true;
}

void NotificationEmitter::evaluate(const protocol::DeviceSystemInfo& current) {
    const std::string& device = ports_.deviceName;
    const bool keepAwake = current.caffeineActive;

    if (prevBatteryLevel_ && *prevBatteryLevel_ >= 16 && current.batteryLevel && *current.batteryLevel < 16 &&
        keepAwake && canSend("battery_low_keepawake"))
        emitNotice("battery_low_keepawake", {{"level", std::to_string(*current.batteryLevel)}, {"deviceName", device}},
             "critical");

    if (prevIsPluggedIn_ == true && current.isPluggedIn == false && keepAwake &&
        remainingKeepAwakeMinutes(current) >= 31 && canSend("unplugged_keepawake"))
        emitNotice("unplugged_keepawake", {{"deviceName", device}}, "critical");

    if (keepAwake && current.caffeineExpiresAt) {
        const std::int64_t minutes = remainingKeepAwakeMinutes(current);
        if (minutes > 5) {
            prevKeepAwakeMinBucket_.reset();
        } else {
            const std::int64_t milestone = minutes >= 2 ? 5 : 1;
            // A milestone held back by the cool-down is tried again at the next evaluation.
            if (prevKeepAwakeMinBucket_ != milestone && canSend("keepawake_ending")) {
                emitNotice("keepawake_ending", {{"deviceName", device}, {"remainingMin", std::to_string(minutes)}}, "info");
                prevKeepAwakeMinBucket_ = milestone;
            }
        }
    } else {
        prevKeepAwakeMinBucket_.reset();
    }

    if (!prevScreenLocked_ && current.screenLocked && ports_.hasKnownSession && ports_.hasKnownSession()) {
        const bool held = ports_.keepAwakeHoldsSession && ports_.keepAwakeHoldsSession();
        const std::string key = held ? "screen_locked_session" : "screen_locked_display_off";
        if (canSend(key)) {
            const auto link = ports_.sessionLink ? ports_.sessionLink() : std::nullopt;
            emitNotice(key, {{"deviceName", device}, {"controlUrl", link.value_or("")}}, "info");
        }
    }

    prevBatteryLevel_ = current.batteryLevel;
    prevIsPluggedIn_ = current.isPluggedIn;
    prevScreenLocked_ = current.screenLocked;

    if (prevDimStatus_ == "active" && current.dimWhenIdleStatus == "waiting_for_idle" && !current.screenLocked &&
        canSend("activity_while_dimmed"))
        emitNotice("activity_while_dimmed", {{"deviceName", device}}, "info");

    if (!isHot(prevThermalState_) && isHot(current.thermalState) && canSend("thermal_high"))
        emitNotice("thermal_high", {{"deviceName", device}, {"state", current.thermalState}}, "critical");
    if (isHot(prevThermalState_) && !isHot(current.thermalState) && canSend("thermal_recovered"))
        emitNotice("thermal_recovered", {{"deviceName", device}}, "info");

    prevDimStatus_ = current.dimWhenIdleStatus;
    prevThermalState_ = current.thermalState;
}

void NotificationEmitter::emitActivityTransition(const std::string& sessionId, const std::string& appName,
                                                 protocol::ActivityState, protocol::ActivityState to,
                                                 const protocol::ActivityEvidence& evidence) {
    std::string key;
    if (to == protocol::ActivityState::processExited) key = "app_process_exited";
    else if (to == protocol::ActivityState::likelyComplete) key = "app_appears_idle";
    else return;

    const auto supervision = supervision_.lock();
    const MonitoredSession* session = nullptr;
    if (supervision) {
        const auto found = supervision->sessions().find(sessionId);
        if (found != supervision->sessions().end()) session = &found->second;
    }
    if (!session || !session->track) {
        core::log(kTag, "Skipping " + key + " - session " + sessionId + " is not tracked");
        return;
    }
    if (!canSend(key)) return;
    const auto metadata = supervision->getSessionMetadata(sessionId);
    std::map<std::string, std::string> data{{"appName", appName},
                                            {"deviceName", ports_.deviceName},
                                            {"workflowType", metadata.kind.value_or("custom")},
                                            {"workflowName", metadata.label.value_or(appName)}};
    if (key == "app_appears_idle") {
        data["cpuPercent"] = core::fixedDecimal(evidence.cpuPercent, 1);
        data["netBytesPerSec"] = core::fixedDecimal(evidence.netReceivedBytesPerSec + evidence.netSentBytesPerSec, 0);
    }
    emitNotice(key, std::move(data), "info");
}

}  // namespace vantorel::supervision
