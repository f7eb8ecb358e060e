#include "protocol/telemetry_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const DeviceSystemInfo& v) {
    j = Json::object();
    put(j, "batteryLevel", v.batteryLevel);
    put(j, "isPluggedIn", v.isPluggedIn);
    put(j, "isCharging", v.isCharging);
    j["screenLocked"] = v.screenLocked;
    j["caffeineActive"] = v.caffeineActive;
    put(j, "caffeineExpiresAt", v.caffeineExpiresAt);
    j["caffeineClamshell"] = v.caffeineClamshell;
    put(j, "caffeineClamshellRequested", v.caffeineClamshellRequested);
    j["caffeinePreventDisplaySleep"] = v.caffeinePreventDisplaySleep;
    j["volume"] = v.volume;
    j["isMuted"] = v.isMuted;
    j["hasAdminPermission"] = v.hasAdminPermission;
    j["screenRecordingPermission"] = v.screenRecordingPermission;
    j["accessibilityPermission"] = v.accessibilityPermission;
    j["fullDiskAccessPermission"] = v.fullDiskAccessPermission;
    put(j, "scheduledTasks", v.scheduledTasks);
    put(j, "timezone", v.timezone);
    put(j, "utcOffset", v.utcOffset);
    put(j, "localTime", v.localTime);
    j["isLaptop"] = v.isLaptop;
    j["bookmarkedFolders"] = v.bookmarkedFolders;
    j["dimWhenIdleEnabled"] = v.dimWhenIdleEnabled;
    j["dimWhenIdleStatus"] = v.dimWhenIdleStatus;
    j["dimModeActive"] = v.dimModeActive;
    j["dimPausedByAudio"] = v.dimPausedByAudio;
    j["audioPlaying"] = v.audioPlaying;
    j["dimIdleThresholdSeconds"] = v.dimIdleThresholdSeconds;
    put(j, "screenBrightness", v.screenBrightness);
    j["thermalState"] = v.thermalState;
    put(j, "monitoredApps", v.monitoredApps);
    put(j, "mcpActivityRevision", v.mcpActivityRevision);
}
void from_json(const Json& j, DeviceSystemInfo& v) {
    ObjectReader r(j);
    v.batteryLevel = r.optInt64("batteryLevel");
    v.isPluggedIn = r.optBoolean("isPluggedIn");
    v.isCharging = r.optBoolean("isCharging");
    v.screenLocked = r.boolean("screenLocked");
    v.caffeineActive = r.boolean("caffeineActive");
    v.caffeineExpiresAt = r.optString("caffeineExpiresAt");
    v.caffeineClamshell = r.boolean("caffeineClamshell");
    v.caffeineClamshellRequested = r.optBoolean("caffeineClamshellRequested");
    v.caffeinePreventDisplaySleep = r.boolean("caffeinePreventDisplaySleep");
    v.volume = r.int64("volume");
    v.isMuted = r.boolean("isMuted");
    v.hasAdminPermission = r.boolean("hasAdminPermission");
    v.screenRecordingPermission = r.string("screenRecordingPermission");
    v.accessibilityPermission = r.string("accessibilityPermission");
    v.fullDiskAccessPermission = r.string("fullDiskAccessPermission");
    v.scheduledTasks = r.optList<ScheduledTaskInfo>("scheduledTasks");
    v.timezone = r.optString("timezone");
    v.utcOffset = r.optInt64("utcOffset");
    v.localTime = r.optString("localTime");
    v.isLaptop = r.boolean("isLaptop");
    v.bookmarkedFolders = r.stringList("bookmarkedFolders");
    v.dimWhenIdleEnabled = r.boolean("dimWhenIdleEnabled");
    v.dimWhenIdleStatus = r.string("dimWhenIdleStatus");
    v.dimModeActive = r.boolean("dimModeActive");
    v.dimPausedByAudio = r.boolean("dimPausedByAudio");
    v.audioPlaying = r.boolean("audioPlaying");
    v.dimIdleThresholdSeconds = r.int64("dimIdleThresholdSeconds");
    v.screenBrightness = r.optNumber("screenBrightness");
    v.thermalState = r.string("thermalState");
    v.monitoredApps = r.optList<MonitoredAppSummary>("monitoredApps");
    v.mcpActivityRevision = r.optString("mcpActivityRevision");
}

void to_json(Json& j, const DeviceTelemetryPayload& v) {
    j = Json::object();
    j["deviceId"] = v.deviceId;
    j["status"] = v.status;
    put(j, "systemInfo", v.systemInfo);
}
void from_json(const Json& j, DeviceTelemetryPayload& v) {
    ObjectReader r(j);
    v.deviceId = r.string("deviceId");
    v.status = r.string("status");
    v.systemInfo = r.optRecord<DeviceSystemInfo>("systemInfo");
}

void to_json(Json& j, const DeviceEventPayload& v) {
    j = Json::object();
    j["deviceId"] = v.deviceId;
    j["event"] = v.event;
    j["timestamp"] = v.timestamp;
    j["data"] = v.data;
}
void from_json(const Json& j, DeviceEventPayload& v) {
    ObjectReader r(j);
    v.deviceId = r.string("deviceId");
    v.event = r.string("event");
    v.timestamp = r.string("timestamp");
    v.data = r.stringMap("data");
}

void to_json(Json& j, const DeviceNotificationPayload& v) {
    j = Json::object();
    j["key"] = v.key;
    j["dedupeKey"] = v.dedupeKey;
    j["deviceId"] = v.deviceId;
    j["uid"] = v.uid;
    j["data"] = v.data;
    j["priority"] = v.priority;
}
void from_json(const Json& j, DeviceNotificationPayload& v) {
    ObjectReader r(j);
    v.key = r.string("key");
    v.dedupeKey = r.string("dedupeKey");
    v.deviceId = r.string("deviceId");
    v.uid = r.string("uid");
    v.data = r.stringMap("data");
    v.priority = r.string("priority");
}

std::string_view telemetryPermission(PermissionState state) {
    return state == PermissionState::granted ? "granted" : "missing";
}

std::string DeviceEventPayload::workflowEventName(ActivityState newState) {
    return "workflow_" + std::string(wireName(newState));
}

DeviceNotificationPayload DeviceNotificationPayload::make(std::string key, std::string deviceId, std::string uid,
                                                          std::map<std::string, std::string> data,
                                                          std::string priority) {
    DeviceNotificationPayload p;
    p.dedupeKey = key + ":" + deviceId;
    p.key = std::move(key);
    p.deviceId = std::move(deviceId);
    p.uid = std::move(uid);
    p.data = std::move(data);
    p.priority = std::move(priority);
    return p;
}

}  // namespace vantorel::protocol
