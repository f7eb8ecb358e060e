// Presence and telemetry of the connection worker: the sync on every status change and on the
// heartbeat (5, 30 or 60 s while connected), the device snapshot, workflow events and the last
// report at shutdown.
#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "account/auth_service.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "platform/system_presence.h"
#include "signaling/agent_worker.h"

namespace vantorel::signaling {

namespace {

std::string statusText(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::disconnected: return "offline";
        case ConnectionStatus::connecting:
        case ConnectionStatus::reconnecting: return "connecting";
        case ConnectionStatus::connected: return "online";
        case ConnectionStatus::sleeping: return "sleeping";
    }
    return "offline";
}

// Internet date-time with milliseconds and the zone's offset, "Z" at offset zero (Qt writes
// "+00:00" for a zone that happens to sit at UTC).
std::string internetLocalTime(const QDateTime& local, std::int64_t offsetSeconds) {
    std::string text = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")).toStdString();
    const std::int64_t minutes = offsetSeconds / 60;
    if (minutes == 0) return text + "Z";
    const std::int64_t magnitude = minutes < 0 ? -minutes : minutes;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", minutes < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                  static_cast<int>(magnitude % 60));
    return text + zone;
}

// Blocks for `pause`, never longer than `limit`.
void boundedPause(std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(std::min(pause, limit));
}

}  // namespace

void AgentWorker::syncPresence(bool force) {
    if (!auth_.isSignedIn()) {
        scheduleNextTelemetry();
        return;
    }
    const std::string status = statusText(state_.connectionStatus);
    std::optional<std::string> sessionId;
    if (state_.connectionStatus != ConnectionStatus::disconnected &&
        state_.connectionStatus != ConnectionStatus::sleeping)
        sessionId = state_.lastKnownSessionId;
    protocol::DeviceSystemInfo info = collectSystemInfo();
    if (services_.evaluateNotifications) services_.evaluateNotifications(info);
    if (service_.isConnected())
        service_.send(protocol::MessageType::deviceTelemetry, protocol::DeviceTelemetryPayload{state_.deviceId, status, info});
    if (!force && lastSyncedStatus_ == status && lastSyncedSessionId_ == sessionId && lastSyncedSystemInfo_ &&
        *lastSyncedSystemInfo_ == info) {
        scheduleNextTelemetry();
        return;
    }
    lastSyncedStatus_ = status;
    lastSyncedSessionId_ = sessionId;
    lastSyncedSystemInfo_ = std::move(info);
    core::log("FirestoreService", "updatePresence skipped (telemetry migrated to Redis)");
    scheduleNextTelemetry();
}

void AgentWorker::scheduleNextTelemetry() {
    presenceHeartbeatTimer_.cancel();
    if (!service_.isConnected()) return;
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    const auto interval = std::chrono::milliseconds(static_cast<std::int64_t>(determineTelemetryInterval() * 1000));
    presenceHeartbeatTimer_ = scheduler_.callAfter(interval, [weak] {
        if (auto self = weak.lock()) self->syncPresence(false);
    });
}

double AgentWorker::determineTelemetryInterval() const {
    const std::vector<std::string> states = services_.supervisedStates ? services_.supervisedStates()
                                                                       : std::vector<std::string>{};
    if (states.empty()) return 60.0;
    for (const auto& s : states)
        if (s == "computing") return 5.0;
    for (const auto& s : states)
        if (s == "idle_observed") return 30.0;
    return 60.0;
}

protocol::DeviceSystemInfo AgentWorker::collectSystemInfo() const {
    protocol::DeviceSystemInfo info;
    // What holds until the application state fills its own fields: nothing granted, no tasks.
    info.screenRecordingPermission = info.accessibilityPermission = info.fullDiskAccessPermission = "missing";
    info.scheduledTasks.emplace();
    if (services_.fillStateInfo) services_.fillStateInfo(info);

    std::optional<platform::PowerSourceReading> source;
    if (platform_.powerSources) source = platform_.powerSources->firstPowerSource();
    info.batteryLevel.reset();
    info.isPluggedIn.reset();
    info.isCharging.reset();
    if (source) {
        if (source->currentCapacity) {
            const std::int64_t c = *source->currentCapacity;
            if (source->maxCapacity && *source->maxCapacity > 0)
                info.batteryLevel = static_cast<std::int64_t>(std::trunc(static_cast<double>(c) /
                                                                          static_cast<double>(*source->maxCapacity) * 100.0));
            else
                info.batteryLevel = c;
        }
        info.isPluggedIn = source->powerSourceState && *source->powerSourceState == "AC Power";
        info.isCharging = source->isCharging;
    }
    info.screenLocked = platform_.screenLock ? platform_.screenLock->isScreenLocked().value_or(false) : false;
    info.thermalState = std::string(
        platform::wireName(platform_.thermal ? platform_.thermal->thermalState() : platform::ThermalState::unknown));

    const std::int64_t now = scheduler_.clock().wallMillis();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(now, zone);
    info.timezone = QString::fromUtf8(zone.id()).toStdString();
    info.utcOffset = zone.offsetFromUtc(local);
    info.localTime = internetLocalTime(local, *info.utcOffset);

    info.mcpActivityRevision.reset();
    if (activityMarker_) {
        const auto uid = auth_.uid();
        if (uid && activityMarker_->owner == *uid && activityMarker_->device == state_.deviceId)
            info.mcpActivityRevision = activityMarker_->revision;
    }
    return info;
}

void AgentWorker::handleWorkflowTransition(const std::string& sessionId, const std::string& appName,
                                           protocol::ActivityState from, protocol::ActivityState to,
                                           const protocol::ActivityEvidence& evidence) {
    if (services_.emitActivityTransition) services_.emitActivityTransition(sessionId, appName, from, to, evidence);
    protocol::DeviceEventPayload event;
    event.deviceId = state_.deviceId;
    event.event = protocol::DeviceEventPayload::workflowEventName(to);
    event.timestamp = core::formatIso8601Seconds(scheduler_.clock().wallMillis()).value_or("");
    event.data = {{"sessionId", sessionId},
                  {"appName", appName},
                  {"fromState", std::string(protocol::wireName(from))},
                  {"toState", std::string(protocol::wireName(to))}};
    service_.send(protocol::MessageType::deviceEvent, std::move(event));
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    scheduler_.post([weak] {
        if (auto self = weak.lock()) self->syncPresence(true);
    });
}

void AgentWorker::sendShutdownTelemetry() {
    if (!service_.isConnected()) return;
    service_.send(protocol::MessageType::deviceTelemetry,
                  protocol::DeviceTelemetryPayload{state_.deviceId, "offline", collectSystemInfo()});
    protocol::DeviceEventPayload event;
    event.deviceId = state_.deviceId;
    event.event = std::string(protocol::DeviceEventPayload::kDeviceShutdown);
    event.timestamp = core::formatIso8601Seconds(scheduler_.clock().wallMillis()).value_or("");
    service_.send(protocol::MessageType::deviceEvent, std::move(event));
    // Out of the socket's buffer before the wait, so the pause is not what delivers them.
    service_.flush();
    if (pause_)
        pause_(kShutdownPause, kShutdownPauseLimit);
    else
        boundedPause(kShutdownPause, kShutdownPauseLimit);
}

}  // namespace vantorel::signaling
