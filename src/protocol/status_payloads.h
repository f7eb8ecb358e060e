#pragma once
// System status, volume, keep-awake and pointer records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"
#include "protocol/session_payloads.h"

namespace vantorel::protocol {

// The values read from the first power source's description. A value of another type counts as not reported.
struct PowerSourceDescription {
    std::optional<std::int64_t> currentCapacity;    // "Current Capacity"
    std::optional<std::int64_t> maxCapacity;        // "Max Capacity"
    std::optional<bool> isCharging;                 // "Is Charging"
    std::optional<std::string> powerSourceState;    // "Power Source State"
    std::optional<std::int64_t> timeToEmpty;        // "Time to Empty", minutes
    std::optional<std::int64_t> timeToFullCharge;   // "Time to Full Charge", minutes
};

// The keep-awake status: the payload of the keep-awake answers and the `keepAwake` member of the
// system status. Times are whole-second UTC texts.
struct KeepAwakeStatusResult {
    bool active = false;
    std::optional<std::string> startedAt;
    std::optional<std::string> expiresAt;
    std::optional<std::int64_t> remainingSeconds;
    bool clamshellRequested = false;
    bool clamshellEffective = false;
    bool pmsetSupported = false;
    std::string mode;
    bool preventDisplaySleep = false;
    std::optional<bool> prefClamshell;
    std::optional<bool> prefPreventDisplaySleep;
    std::optional<bool> powerTransitionPending;
    std::optional<bool> powerRecoveryRequired;
    std::optional<std::string> humanPowerVersion;
    std::optional<std::vector<std::string>> humanPowerCommands;
    std::optional<bool> dimWhenIdleEnabled;
    std::optional<std::int64_t> dimIdleThresholdSeconds;
    std::optional<bool> dimModeActive;
    std::optional<double> screenBrightness;
};
VT_RECORD(KeepAwakeStatusResult);

// The power source as the system status reports it.
struct BatteryInfo {
    static constexpr std::string_view kACPower = "AC Power";
    static constexpr std::string_view kBattery = "Battery";

    bool hasBattery = false;
    std::optional<std::int64_t> level;
    std::optional<bool> isCharging;
    std::optional<bool> isPluggedIn;
    std::string powerSource = "AC Power";
    std::optional<std::int64_t> timeToEmpty;
    std::optional<std::int64_t> timeToFull;

    // From the first power source's description; none when there is no readable power source.
    static BatteryInfo fromPowerSource(const std::optional<PowerSourceDescription>& source);
};
VT_RECORD(BatteryInfo);

// Answer to "SYSTEM_STATUS".
struct SystemStatusPayload {
    bool screenLocked = false;
    BatteryInfo battery;
    std::string thermalState;
    double idleSeconds = 0.0;
    KeepAwakeStatusResult keepAwake;
    double uptime = 0.0;
    std::string timestamp;
    std::int64_t volume = 0;
    bool isMuted = false;
    bool hasAdminPermission = false;
    bool isLaptop = false;
    PermissionsSnapshot permissions;
};
VT_RECORD(SystemStatusPayload);

// Request "VOLUME_MUTE".
struct VolumeMutePayload {
    bool mute = false;
};
VT_RECORD(VolumeMutePayload);

// Request "VOLUME_SET".
struct VolumeSetPayload {
    std::int64_t volume = 0;
};
VT_RECORD(VolumeSetPayload);

// Request "VOLUME_ADJUST".
struct VolumeAdjustPayload {
    std::int64_t delta = 0;
};
VT_RECORD(VolumeAdjustPayload);

// Answer to "VOLUME_MUTE" and "VOLUME_SET".
struct VolumeMuteResult {
    bool isMuted = false;
    std::int64_t volume = 0;
};
VT_RECORD(VolumeMuteResult);

// Answer to "VOLUME_ADJUST".
struct VolumeAdjustResult {
    std::int64_t previousVolume = 0;
    std::int64_t newVolume = 0;
    bool muted = false;
};
VT_RECORD(VolumeAdjustResult);

// Request "KEEP_AWAKE_SET"; every key optional.
struct KeepAwakeSetPayload {
    std::optional<std::int64_t> durationMinutes;
    std::optional<std::string> mode;
    std::optional<bool> clamshell;
    std::optional<bool> preventDisplaySleep;
    std::optional<bool> preferenceOnly;
    std::optional<bool> dimWhenIdle;
    std::optional<std::int64_t> dimIdleThreshold;
};
VT_RECORD(KeepAwakeSetPayload);

// "CURSOR_POSITION": fractions of the streamed display, 0 at its top-left corner.
struct CursorPositionPayload {
    double x = 0.0;
    double y = 0.0;
};
VT_RECORD(CursorPositionPayload);

}  // namespace vantorel::protocol
