#include "protocol/telemetry_payloads.h"

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(DeviceSystemInfo,
                VT_FIELD(DeviceSystemInfo, batteryLevel),
                VT_FIELD(DeviceSystemInfo, isPluggedIn),
                VT_FIELD(DeviceSystemInfo, isCharging),
                VT_FIELD(DeviceSystemInfo, screenLocked),
                VT_FIELD(DeviceSystemInfo, caffeineActive),
                VT_FIELD(DeviceSystemInfo, caffeineExpiresAt),
                VT_FIELD(DeviceSystemInfo, caffeineClamshell),
                VT_FIELD(DeviceSystemInfo, caffeineClamshellRequested),
                VT_FIELD(DeviceSystemInfo, caffeinePreventDisplaySleep),
                VT_FIELD(DeviceSystemInfo, volume),
                VT_FIELD(DeviceSystemInfo, isMuted),
                VT_FIELD(DeviceSystemInfo, hasAdminPermission),
                VT_FIELD(DeviceSystemInfo, screenRecordingPermission),
                VT_FIELD(DeviceSystemInfo, accessibilityPermission),
                VT_FIELD(DeviceSystemInfo, fullDiskAccessPermission),
                VT_FIELD(DeviceSystemInfo, scheduledTasks),
                VT_FIELD(DeviceSystemInfo, timezone),
                VT_FIELD(DeviceSystemInfo, utcOffset),
                VT_FIELD(DeviceSystemInfo, localTime),
                VT_FIELD(DeviceSystemInfo, isLaptop),
                VT_FIELD(DeviceSystemInfo, bookmarkedFolders),
                VT_FIELD(DeviceSystemInfo, dimWhenIdleEnabled),
                VT_FIELD(DeviceSystemInfo, dimWhenIdleStatus),
                VT_FIELD(DeviceSystemInfo, dimModeActive),
                VT_FIELD(DeviceSystemInfo, dimPausedByAudio),
                VT_FIELD(DeviceSystemInfo, audioPlaying),
                VT_FIELD(DeviceSystemInfo, dimIdleThresholdSeconds),
                VT_FIELD(DeviceSystemInfo, screenBrightness),
                VT_FIELD(DeviceSystemInfo, thermalState),
                VT_FIELD(DeviceSystemInfo, monitoredApps),
                VT_FIELD(DeviceSystemInfo, mcpActivityRevision))

VT_RECORD_TABLE(DeviceTelemetryPayload,
                VT_FIELD(DeviceTelemetryPayload, deviceId),
                VT_FIELD(DeviceTelemetryPayload, status),
                VT_FIELD(DeviceTelemetryPayload, systemInfo))

VT_RECORD_TABLE(DeviceEventPayload,
                VT_FIELD(DeviceEventPayload, deviceId),
                VT_FIELD(DeviceEventPayload, event),
                VT_FIELD(DeviceEventPayload, timestamp),
                VT_FIELD(DeviceEventPayload, data))

VT_RECORD_TABLE(DeviceNotificationPayload,
                VT_FIELD(DeviceNotificationPayload, key),
                VT_FIELD(DeviceNotificationPayload, dedupeKey),
                VT_FIELD(DeviceNotificationPayload, deviceId),
                VT_FIELD(DeviceNotificationPayload, uid),
                VT_FIELD(DeviceNotificationPayload, data),
                VT_FIELD(DeviceNotificationPayload, priority))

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
