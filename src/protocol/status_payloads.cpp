#include "protocol/status_payloads.h"

#include <limits>

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(KeepAwakeStatusResult,
                VT_FIELD(KeepAwakeStatusResult, active),
                VT_FIELD(KeepAwakeStatusResult, startedAt),
                VT_FIELD(KeepAwakeStatusResult, expiresAt),
                VT_FIELD(KeepAwakeStatusResult, remainingSeconds),
                VT_FIELD(KeepAwakeStatusResult, clamshellRequested),
                VT_FIELD(KeepAwakeStatusResult, clamshellEffective),
                VT_FIELD(KeepAwakeStatusResult, pmsetSupported),
                VT_FIELD(KeepAwakeStatusResult, mode),
                VT_FIELD(KeepAwakeStatusResult, preventDisplaySleep),
                VT_FIELD(KeepAwakeStatusResult, prefClamshell),
                VT_FIELD(KeepAwakeStatusResult, prefPreventDisplaySleep),
                VT_FIELD(KeepAwakeStatusResult, powerTransitionPending),
                VT_FIELD(KeepAwakeStatusResult, powerRecoveryRequired),
                VT_FIELD(KeepAwakeStatusResult, humanPowerVersion),
                VT_FIELD(KeepAwakeStatusResult, humanPowerCommands),
                VT_FIELD(KeepAwakeStatusResult, dimWhenIdleEnabled),
                VT_FIELD(KeepAwakeStatusResult, dimIdleThresholdSeconds),
                VT_FIELD(KeepAwakeStatusResult, dimModeActive),
                VT_FIELD(KeepAwakeStatusResult, screenBrightness))

VT_RECORD_TABLE(BatteryInfo,
                VT_FIELD(BatteryInfo, hasBattery),
                VT_FIELD(BatteryInfo, level),
                VT_FIELD(BatteryInfo, isCharging),
                VT_FIELD(BatteryInfo, isPluggedIn),
                VT_FIELD(BatteryInfo, powerSource),
                VT_FIELD(BatteryInfo, timeToEmpty),
                VT_FIELD(BatteryInfo, timeToFull))

VT_RECORD_TABLE(SystemStatusPayload,
                VT_FIELD(SystemStatusPayload, screenLocked),
                VT_FIELD(SystemStatusPayload, battery),
                VT_FIELD(SystemStatusPayload, thermalState),
                VT_FIELD(SystemStatusPayload, idleSeconds),
                VT_FIELD(SystemStatusPayload, keepAwake),
                VT_FIELD(SystemStatusPayload, uptime),
                VT_FIELD(SystemStatusPayload, timestamp),
                VT_FIELD(SystemStatusPayload, volume),
                VT_FIELD(SystemStatusPayload, isMuted),
                VT_FIELD(SystemStatusPayload, hasAdminPermission),
                VT_FIELD(SystemStatusPayload, isLaptop),
                VT_FIELD(SystemStatusPayload, permissions))

VT_RECORD_TABLE(VolumeMutePayload,
                VT_FIELD(VolumeMutePayload, mute))

VT_RECORD_TABLE(VolumeSetPayload,
                VT_FIELD(VolumeSetPayload, volume))

VT_RECORD_TABLE(VolumeAdjustPayload,
                VT_FIELD(VolumeAdjustPayload, delta))

VT_RECORD_TABLE(VolumeMuteResult,
                VT_FIELD(VolumeMuteResult, isMuted),
                VT_FIELD(VolumeMuteResult, volume))

VT_RECORD_TABLE(VolumeAdjustResult,
                VT_FIELD(VolumeAdjustResult, previousVolume),
                VT_FIELD(VolumeAdjustResult, newVolume),
                VT_FIELD(VolumeAdjustResult, muted))

VT_RECORD_TABLE(KeepAwakeSetPayload,
                VT_FIELD(KeepAwakeSetPayload, durationMinutes),
                VT_FIELD(KeepAwakeSetPayload, mode),
                VT_FIELD(KeepAwakeSetPayload, clamshell),
                VT_FIELD(KeepAwakeSetPayload, preventDisplaySleep),
                VT_FIELD(KeepAwakeSetPayload, preferenceOnly),
                VT_FIELD(KeepAwakeSetPayload, dimWhenIdle),
                VT_FIELD(KeepAwakeSetPayload, dimIdleThreshold))

VT_RECORD_TABLE(CursorPositionPayload,
                VT_FIELD(CursorPositionPayload, x),
                VT_FIELD(CursorPositionPayload, y))

BatteryInfo BatteryInfo::fromPowerSource(const std::optional<PowerSourceDescription>& source) {
    BatteryInfo info;
    if (!source) {
        info.hasBattery = false;
        info.powerSource = std::string(kACPower);
        return info;
    }
    info.hasBattery = true;
    if (source->currentCapacity) {
        const std::int64_t current = *source->currentCapacity;
        if (source->maxCapacity && *source->maxCapacity > 0) {
            // Exact integer arithmetic: 57 of 100 is 57, not 56 after a floating-point round trip.
            const __int128 percent = static_cast<__int128>(current) * 100 / *source->maxCapacity;
            constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
            constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
            info.level = percent > kMax ? kMax : percent < kMin ? kMin : static_cast<std::int64_t>(percent);
        } else {
            info.level = current;
        }
    }
    info.isCharging = source->isCharging;
    const bool onAC = source->powerSourceState && *source->powerSourceState == kACPower;
    info.isPluggedIn = onAC;
    info.powerSource = std::string(onAC ? kACPower : kBattery);
    // The system reports a negative time while it is still estimating.
    if (source->timeToEmpty && *source->timeToEmpty >= 1) info.timeToEmpty = source->timeToEmpty;
    if (source->timeToFullCharge && *source->timeToFullCharge >= 1) info.timeToFull = source->timeToFullCharge;
    return info;
}

}  // namespace vantorel::protocol
