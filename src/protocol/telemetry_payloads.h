#pragma once
// Device telemetry, events and notifications: the agent's unsolicited reports.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"
#include "protocol/activity_records.h"
#include "protocol/session_payloads.h"

namespace vantorel::protocol {

// The device snapshot carried in telemetry (31 keys). Compared field by field to notice that nothing
// changed.
struct DeviceSystemInfo {
    std::optional<std::int64_t> batteryLevel;
    std::optional<bool> isPluggedIn;
    std::optional<bool> isCharging;
    bool screenLocked = false;
    bool caffeineActive = false;
    std::optional<std::string> caffeineExpiresAt;
    bool caffeineClamshell = false;
    std::optional<bool> caffeineClamshellRequested;
    bool caffeinePreventDisplaySleep = false;
    std::int64_t volume = 0;
    bool isMuted = false;
    bool hasAdminPermission = false;
    std::string screenRecordingPermission;
    std::string accessibilityPermission;
    std::string fullDiskAccessPermission;
    std::optional<std::vector<ScheduledTaskInfo>> scheduledTasks;
    std::optional<std::string> timezone;
    std::optional<std::int64_t> utcOffset;
    std::optional<std::string> localTime;
    bool isLaptop = false;
    std::vector<std::string> bookmarkedFolders;
    bool dimWhenIdleEnabled = false;
    std::string dimWhenIdleStatus;
    bool dimModeActive = false;
    bool dimPausedByAudio = false;
    bool audioPlaying = false;
    std::int64_t dimIdleThresholdSeconds = 0;
    std::optional<double> screenBrightness;
    std::string thermalState;
    std::optional<std::vector<MonitoredAppSummary>> monitoredApps;
    std::optional<std::string> mcpActivityRevision;

    bool operator==(const DeviceSystemInfo&) const = default;
};
VT_RECORD(DeviceSystemInfo);

// "DEVICE_TELEMETRY". `status` is "offline", "connecting", "online" or "sleeping".
struct DeviceTelemetryPayload {
    std::string deviceId;
    std::string status;
    std::optional<DeviceSystemInfo> systemInfo;
};
VT_RECORD(DeviceTelemetryPayload);

// "DEVICE_EVENT": a discrete happening; `data` is an empty object when there are no details.
struct DeviceEventPayload {
    static constexpr std::string_view kDeviceShutdown = "device_shutdown";
    std::string deviceId;
    std::string event;
    std::string timestamp;
    std::map<std::string, std::string> data;


    // "workflow_" followed by the new state's raw value.
    static std::string workflowEventName(ActivityState newState);
};
VT_RECORD(DeviceEventPayload);

// "DEVICE_NOTIFICATION": asks the control plane to alert the owner.
struct DeviceNotificationPayload {
    std::string key;
    std::string dedupeKey;
    std::string deviceId;
    std::string uid;
    std::map<std::string, std::string> data;
    std::string priority;  // "critical" or "info"

    // `dedupeKey` is the key, ":" and the device id, so the same alert from the same device always shares it.
    static DeviceNotificationPayload make(std::string key, std::string deviceId, std::string uid,
                                          std::map<std::string, std::string> data, std::string priority);
};
VT_RECORD(DeviceNotificationPayload);

// Telemetry reports a permission as "granted" only when held; every other state reads "missing".
std::string_view telemetryPermission(PermissionState state);

}  // namespace vantorel::protocol
