#include "protocol/status_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const KeepAwakeStatusResult& v) {
    j = Json::object();
    j["active"] = v.active;
    put(j, "startedAt", v.startedAt);
    put(j, "expiresAt", v.expiresAt);
    put(j, "remainingSeconds", v.remainingSeconds);
    j["clamshellRequested"] = v.clamshellRequested;
    j["clamshellEffective"] = v.clamshellEffective;
    j["pmsetSupported"] = v.pmsetSupported;
    j["mode"] = v.mode;
    j["preventDisplaySleep"] = v.preventDisplaySleep;
    put(j, "prefClamshell", v.prefClamshell);
    put(j, "prefPreventDisplaySleep", v.prefPreventDisplaySleep);
    put(j, "powerTransitionPending", v.powerTransitionPending);
    put(j, "powerRecoveryRequired", v.powerRecoveryRequired);
    put(j, "humanPowerVersion", v.humanPowerVersion);
    put(j, "humanPowerCommands", v.humanPowerCommands);
    put(j, "dimWhenIdleEnabled", v.dimWhenIdleEnabled);
    put(j, "dimIdleThresholdSeconds", v.dimIdleThresholdSeconds);
    put(j, "dimModeActive", v.dimModeActive);
    put(j, "screenBrightness", v.screenBrightness);
}
void from_json(const Json& j, KeepAwakeStatusResult& v) {
    ObjectReader r(j);
    v.active = r.boolean("active");
    v.startedAt = r.optString("startedAt");
    v.expiresAt = r.optString("expiresAt");
    v.remainingSeconds = r.optInt64("remainingSeconds");
    v.clamshellRequested = r.boolean("clamshellRequested");
    v.clamshellEffective = r.boolean("clamshellEffective");
    v.pmsetSupported = r.boolean("pmsetSupported");
    v.mode = r.string("mode");
    v.preventDisplaySleep = r.boolean("preventDisplaySleep");
    v.prefClamshell = r.optBoolean("prefClamshell");
    v.prefPreventDisplaySleep = r.optBoolean("prefPreventDisplaySleep");
    v.powerTransitionPending = r.optBoolean("powerTransitionPending");
    v.powerRecoveryRequired = r.optBoolean("powerRecoveryRequired");
    v.humanPowerVersion = r.optString("humanPowerVersion");
    v.humanPowerCommands = r.optStringList("humanPowerCommands");
    v.dimWhenIdleEnabled = r.optBoolean("dimWhenIdleEnabled");
    v.dimIdleThresholdSeconds = r.optInt64("dimIdleThresholdSeconds");
    v.dimModeActive = r.optBoolean("dimModeActive");
    v.screenBrightness = r.optNumber("screenBrightness");
}

void to_json(Json& j, const BatteryInfo& v) {
    j = Json::object();
    j["hasBattery"] = v.hasBattery;
    put(j, "level", v.level);
    put(j, "isCharging", v.isCharging);
    put(j, "isPluggedIn", v.isPluggedIn);
    j["powerSource"] = v.powerSource;
    put(j, "timeToEmpty", v.timeToEmpty);
    put(j, "timeToFull", v.timeToFull);
}
void from_json(const Json& j, BatteryInfo& v) {
    ObjectReader r(j);
    v.hasBattery = r.boolean("hasBattery");
    v.level = r.optInt64("level");
    v.isCharging = r.optBoolean("isCharging");
    v.isPluggedIn = r.optBoolean("isPluggedIn");
    v.powerSource = r.string("powerSource");
    v.timeToEmpty = r.optInt64("timeToEmpty");
    v.timeToFull = r.optInt64("timeToFull");
}

void to_json(Json& j, const SystemStatusPayload& v) {
    j = Json::object();
    j["screenLocked"] = v.screenLocked;
    j["battery"] = v.battery;
    j["thermalState"] = v.thermalState;
    j["idleSeconds"] = v.idleSeconds;
    j["keepAwake"] = v.keepAwake;
    j["uptime"] = v.uptime;
    j["timestamp"] = v.timestamp;
    j["volume"] = v.volume;
    j["isMuted"] = v.isMuted;
    j["hasAdminPermission"] = v.hasAdminPermission;
    j["isLaptop"] = v.isLaptop;
    j["permissions"] = v.permissions;
}
void from_json(const Json& j, SystemStatusPayload& v) {
    ObjectReader r(j);
    v.screenLocked = r.boolean("screenLocked");
    v.battery = r.record<BatteryInfo>("battery");
    v.thermalState = r.string("thermalState");
    v.idleSeconds = r.number("idleSeconds");
    v.keepAwake = r.record<KeepAwakeStatusResult>("keepAwake");
    v.uptime = r.number("uptime");
    v.timestamp = r.string("timestamp");
    v.volume = r.int64("volume");
    v.isMuted = r.boolean("isMuted");
    v.hasAdminPermission = r.boolean("hasAdminPermission");
    v.isLaptop = r.boolean("isLaptop");
    v.permissions = r.record<PermissionsSnapshot>("permissions");
}

void to_json(Json& j, const VolumeMutePayload& v) {
    j = Json::object();
    j["mute"] = v.mute;
}
void from_json(const Json& j, VolumeMutePayload& v) {
    ObjectReader r(j);
    v.mute = r.boolean("mute");
}

void to_json(Json& j, const VolumeSetPayload& v) {
    j = Json::object();
    j["volume"] = v.volume;
}
void from_json(const Json& j, VolumeSetPayload& v) {
    ObjectReader r(j);
    v.volume = r.int64("volume");
}

void to_json(Json& j, const VolumeAdjustPayload& v) {
    j = Json::object();
    j["delta"] = v.delta;
}
void from_json(const Json& j, VolumeAdjustPayload& v) {
    ObjectReader r(j);
    v.delta = r.int64("delta");
}

void to_json(Json& j, const VolumeMuteResult& v) {
    j = Json::object();
    j["isMuted"] = v.isMuted;
    j["volume"] = v.volume;
}
void from_json(const Json& j, VolumeMuteResult& v) {
    ObjectReader r(j);
    v.isMuted = r.boolean("isMuted");
    v.volume = r.int64("volume");
}

void to_json(Json& j, const VolumeAdjustResult& v) {
    j = Json::object();
    j["previousVolume"] = v.previousVolume;
    j["newVolume"] = v.newVolume;
    j["muted"] = v.muted;
}
void from_json(const Json& j, VolumeAdjustResult& v) {
    ObjectReader r(j);
    v.previousVolume = r.int64("previousVolume");
    v.newVolume = r.int64("newVolume");
    v.muted = r.boolean("muted");
}

void to_json(Json& j, const KeepAwakeSetPayload& v) {
    j = Json::object();
    put(j, "durationMinutes", v.durationMinutes);
    put(j, "mode", v.mode);
    put(j, "clamshell", v.clamshell);
    put(j, "preventDisplaySleep", v.preventDisplaySleep);
    put(j, "preferenceOnly", v.preferenceOnly);
    put(j, "dimWhenIdle", v.dimWhenIdle);
    put(j, "dimIdleThreshold", v.dimIdleThreshold);
}
void from_json(const Json& j, KeepAwakeSetPayload& v) {
    ObjectReader r(j);
    v.durationMinutes = r.optInt64("durationMinutes");
    v.mode = r.optString("mode");
    v.clamshell = r.optBoolean("clamshell");
    v.preventDisplaySleep = r.optBoolean("preventDisplaySleep");
    v.preferenceOnly = r.optBoolean("preferenceOnly");
    v.dimWhenIdle = r.optBoolean("dimWhenIdle");
    v.dimIdleThreshold = r.optInt64("dimIdleThreshold");
}

void to_json(Json& j, const CursorPositionPayload& v) {
    j = Json::object();
    j["x"] = v.x;
    j["y"] = v.y;
}
void from_json(const Json& j, CursorPositionPayload& v) {
    ObjectReader r(j);
    v.x = r.number("x");
    v.y = r.number("y");
}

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
