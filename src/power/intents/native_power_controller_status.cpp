#include "power/intents/native_power_controller_status.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/iso8601.h"

namespace vantorel::power {

std::string_view toString(NativePowerSessionPhase phase) {
    switch (phase) {
        case NativePowerSessionPhase::starting: return "starting";
        case NativePowerSessionPhase::active: return "active";
        case NativePowerSessionPhase::stopping: return "stopping";
        case NativePowerSessionPhase::recoveryRequired: return "recoveryRequired";
    }
    return "starting";
}

std::int64_t nativePowerRemainingSeconds(const authority::NativePowerIntentRecord& record, double uptime,
                                         std::int64_t wall) {
    const double byUptime = record.deadlineUptime ? *record.deadlineUptime - uptime : 0.0;
    const double byWall = record.expiresAt ? static_cast<double>(*record.expiresAt - wall) / 1000.0 : 0.0;
    const double m = std::min(byUptime, byWall);
    if (!std::isfinite(m) || wall < record.createdAt || !(uptime >= record.createdUptime)) return 0;
    return static_cast<std::int64_t>(std::clamp(m, 0.0, 28'800.0));
}

protocol::KeepAwakeStatusResult nativePowerStatus(const NativePowerSessionState& session, bool pmsetSupported,
                                                  double uptime, std::int64_t wall) {
    const auto& record = session.record;
    const auto& settings = record.settings;
    const std::int64_t remaining = nativePowerRemainingSeconds(record, uptime, wall);
    const bool active = session.phase == NativePowerSessionPhase::active;

    protocol::KeepAwakeStatusResult status;
    status.active = session.valid && remaining > 0 && active;
    status.startedAt = core::formatIso8601Seconds(record.createdAt);
    if (record.expiresAt) status.expiresAt = core::formatIso8601Seconds(*record.expiresAt);
    status.remainingSeconds = remaining;
    status.clamshellRequested = settings.clamshell;
    status.clamshellEffective = session.clamshellEffective;
    status.pmsetSupported = pmsetSupported;
    // "clamshell_enabled" follows what was asked for, not what took effect.
    status.mode = active ? (settings.clamshell ? "clamshell_enabled" : "idle_only") : std::string(toString(session.phase));
    status.preventDisplaySleep = session.valid && settings.preventDisplaySleep;
    status.powerTransitionPending =
        session.phase == NativePowerSessionPhase::starting || session.phase == NativePowerSessionPhase::stopping;
    status.powerRecoveryRequired = session.phase == NativePowerSessionPhase::recoveryRequired;
    status.dimWhenIdleEnabled = settings.dimWhenIdle;
    status.dimIdleThresholdSeconds = settings.dimIdleThresholdSeconds;
    status.dimModeActive = session.dimmed;
    return status;
}

NativePowerDimDecision nativePowerDimDecision(const authority::NativePowerSettings& settings, double createdUptime,
                                              std::optional<bool> audioRunning, std::optional<double> idleSeconds,
                                              double uptime) {
    const auto threshold = static_cast<double>(settings.dimIdleThresholdSeconds);
    const bool idleKnown = idleSeconds && std::isfinite(*idleSeconds);
    if (audioRunning && !*audioRunning && idleKnown && *idleSeconds >= threshold && uptime - createdUptime >= threshold)
        return {true, "active"};
    if (!audioRunning || !idleSeconds) return {false, "unavailable"};
    if (*audioRunning) return {false, "paused_audio"};
    return {false, "waiting_for_idle"};
}

}  // namespace vantorel::power
