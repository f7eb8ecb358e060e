// The coordinator's power and status requests: keep-awake, the screen lock, the system status and
// volume, and the application state's part of the telemetry snapshot.
#include "coordinator/agent_coordinator.h"

#include <algorithm>
#include <cmath>

#include "core/iso8601.h"
#include "core/log.h"
#include "desktop/system_status_service.h"
#include "power/ownership/native_human_power_commands.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

constexpr const char* kNoVolumeControl = "Volume control unavailable";

}  // namespace

void AgentCoordinator::fillStateInfo(protocol::DeviceSystemInfo& info) {
    const bool active = state_.caffeineActive();
    info.caffeineActive = active;
    info.caffeineExpiresAt.reset();
    if (const auto expires = state_.caffeineExpiresAt()) info.caffeineExpiresAt = core::formatIso8601Seconds(*expires);
    info.caffeineClamshell = active ? state_.caffeineClamshell() : state_.prefClamshell();
    info.caffeineClamshellRequested = active ? state_.caffeineClamshellRequested() : state_.prefClamshell();
    const auto& keepAwake = state_.keepAwakeService();
    info.caffeinePreventDisplaySleep =
        active ? keepAwake && keepAwake->getStatus().preventDisplaySleep : state_.prefPreventDisplaySleep();
    info.volume = state_.cachedVolume();
    info.isMuted = state_.cachedIsMuted();
    info.hasAdminPermission = state_.hasAdminPermission();
    info.screenRecordingPermission = std::string(protocol::telemetryPermission(state_.screenRecordingPermission()));
    info.accessibilityPermission = std::string(protocol::telemetryPermission(state_.accessibilityPermission()));
    info.fullDiskAccessPermission = std::string(protocol::telemetryPermission(state_.fullDiskAccessPermission()));
    info.isLaptop = state_.isLaptop();

    // Dimming from the cloud intent being applied, else the dim service while keep-awake runs,
    // else the owner's preferences.
    const auto& controller = state_.nativePowerController();
    const auto& dim = state_.dimWhenIdleService();
    const auto intent = controller && controller->hasSession() ? controller->getStatus() : std::nullopt;
    if (intent && intent->dimWhenIdleEnabled && intent->dimIdleThresholdSeconds) {
        info.dimWhenIdleEnabled = *intent->dimWhenIdleEnabled;
        info.dimIdleThresholdSeconds = *intent->dimIdleThresholdSeconds;
    } else if (active && dim) {
        const double idle = dim->idleThresholdSeconds();
        info.dimWhenIdleEnabled = dim->dimEnabled();
        info.dimIdleThresholdSeconds =
            std::isfinite(idle) && idle >= 0 && idle <= 9007199254740991.0 ? static_cast<std::int64_t>(idle) : -1;
    } else {
        info.dimWhenIdleEnabled = state_.prefDimWhenIdle();
        info.dimIdleThresholdSeconds = state_.prefDimIdleThreshold();
    }
    static constexpr std::string_view kDimStatuses[] = {"inactive", "waiting_for_idle", "active", "paused_audio",
                                                        "unavailable"};
    const std::string& dimStatus = state_.dimWhenIdleStatus();
    info.dimWhenIdleStatus =
        std::find(std::begin(kDimStatuses), std::end(kDimStatuses), dimStatus) != std::end(kDimStatuses) ? dimStatus
                                                                                                         : "inactive";
    info.dimModeActive = state_.dimModeActive();
    info.dimPausedByAudio = state_.dimPausedByAudio();
    info.audioPlaying = state_.audioPlaying();
    info.screenBrightness = screenBrightness_ ? screenBrightness_() : std::nullopt;
    fillSupervisionInfo(info);
}

protocol::KeepAwakeStatusResult AgentCoordinator::currentPowerStatus() {
    const auto& keepAwake = state_.keepAwakeService();
    protocol::KeepAwakeStatusResult status;
    if (keepAwake) status = keepAwake->getStatus();
    else status.mode = "off";
    status.prefClamshell = state_.prefClamshell();
    status.prefPreventDisplaySleep = state_.prefPreventDisplaySleep();
    const auto& controller = state_.nativePowerController();
    if (!controller || !controller->hasSession()) {
        const auto& dim = state_.dimWhenIdleService();
        if (status.active && dim) {
            const double idle = dim->idleThresholdSeconds();
            status.dimWhenIdleEnabled = dim->dimEnabled();
            status.dimIdleThresholdSeconds =
                std::isfinite(idle) && idle >= 0 && idle <= 9007199254740991.0 ? static_cast<std::int64_t>(idle) : -1;
        } else {
            status.dimWhenIdleEnabled = state_.prefDimWhenIdle();
            status.dimIdleThresholdSeconds = state_.prefDimIdleThreshold();
        }
        status.dimModeActive = dim && dim->status() == state::DimWhenIdleService::Status::active;
        status.screenBrightness = screenBrightness_ ? screenBrightness_() : std::nullopt;
    }
    status.humanPowerVersion.reset();
    status.humanPowerCommands.reset();
    if (const auto commands = state_.humanPowerCommands()) {
        if (const auto review = commands->review()) {
            status.humanPowerVersion = review->version;
            status.humanPowerCommands = review->commands;
        }
    }
    return status;
}

std::int64_t AgentCoordinator::keepAwakeMinutes(const protocol::KeepAwakeSetPayload& p, bool continuing,
                                                const protocol::KeepAwakeStatusResult& status) {
    if (p.durationMinutes) return *p.durationMinutes;
    if (continuing && status.remainingSeconds) {
        const auto remaining = *status.remainingSeconds;
        return remaining > 59 ? remaining / 60 : 1;
    }
    // A running session without an end stays without one (0 minutes: no end).
    if (continuing && status.active && !status.expiresAt) return 0;
    return 120;
}

void AgentCoordinator::keepAwakeFailed(const std::string& command, const Request& r, const std::string& code) {
    protocol::ActionResultPayload payload;
    payload.success = false;
    payload.command = command;
    payload.error = code;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveKeepAwakeStop(S& s, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::keepAwakeStop, id);
    const auto stillCurrent = [weak = weak_from_this(), r] { return !weak.expired() && r.isCurrent(); };
    if (!stillCurrent()) return;
    // A recovery under way is refused by the state; a restore still owed runs before the stop there.
    if (!state_.nativePowerController() || !state_.keepAwakeService())
        return keepAwakeFailed("KEEP_AWAKE_STOP", r, "POWER_UNAVAILABLE");
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    state_.requestHumanPowerChange(
        stillCurrent, true,
        [weak]() -> std::optional<std::string> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            const auto& keepAwake = self->state_.keepAwakeService();
            if (self->state_.canChangeKeepAwakeSession()) keepAwake->stopOwnedSession(false);
            else keepAwake->setLastPowerError(std::string("POWER_CONTROLLED"));
            return std::nullopt;
        },
        [weak, r](const std::optional<std::string>& code) {
            if (weak.expired()) return;
            protocol::ActionResultPayload payload;
            payload.success = !code;
            payload.command = "KEEP_AWAKE_STOP";
            payload.error = code;
            reply(r, std::move(payload));
        });
}

void AgentCoordinator::didReceiveLockScreen(S& s, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::lockScreen, id);
    coordinatorLog("LOCK_SCREEN received");
    if (!lockScreen_) return reply(r, protocol::ActionResultPayload::failed("LOCK_SCREEN", "Screen lock unavailable"));
    lockScreenTask(weak_from_this(), r);
}

QCoro::Task<void> AgentCoordinator::lockScreenTask(std::weak_ptr<AgentCoordinator> weak, Request r) {
    QCoro::Task<LockResult> locking = [&] {
        const auto self = weak.lock();
        return self->lockScreen_("tool_api/requestId:" + r.id().value_or("none"));
    }();
    const LockResult result = co_await std::move(locking);
    const auto self = weak.lock();
    if (!self) co_return;
    protocol::ActionResultPayload payload;
    payload.success = result.success;
    payload.command = "LOCK_SCREEN";
    payload.error = result.error;
    payload.durationMs = static_cast<double>(std::max<std::int64_t>(0, result.completedAtMs - result.requestedAtMs));
    reply(r, std::move(payload));
    // The telemetry reports the lock at once and again as it settles.
    self->presenceSync();
    for (const auto delay : {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)})
        self->deps_.scheduler.callAfter(delay, [weak] {
            if (const auto later = weak.lock()) later->presenceSync();
        });
}

void AgentCoordinator::storeVolume(std::int64_t volume, bool muted) {
    state_.setCachedVolume(volume);
    state_.setCachedIsMuted(muted);
}

void AgentCoordinator::didReceiveSystemStatus(S& s, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::systemStatus, id);
    coordinatorLog("SYSTEM_STATUS received");
    if (!systemStatus_)
        return reply(r, protocol::ActionResultPayload::failed("SYSTEM_STATUS", "System status unavailable"));
    r.answer(MessageType::actionResult, systemStatus_->getStatus(currentPowerStatus()));
}

void AgentCoordinator::didReceiveKeepAwakeSet(S& s, const protocol::KeepAwakeSetPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::keepAwakeSet, id);
    // Only the owner's threshold choices are stored: any other number would stay for good. "Off"
    // is the dim switch, not a threshold.
    if (p.dimIdleThreshold) {
        const auto choice = state::AgentState::dimThresholdFromRaw(*p.dimIdleThreshold);
        if (!choice || *choice == state::AgentState::DimThreshold::off)
            return keepAwakeFailed("KEEP_AWAKE_SET", r, "INVALID_DIM_THRESHOLD");
    }
    // The preferences stay stored whatever happens to the session change.
    if (p.clamshell) state_.setPrefClamshell(*p.clamshell);
    if (p.preventDisplaySleep) state_.setPrefPreventDisplaySleep(*p.preventDisplaySleep);
    if (p.dimWhenIdle) state_.setPrefDimWhenIdle(*p.dimWhenIdle);
    if (p.dimIdleThreshold) state_.setPrefDimIdleThreshold(*p.dimIdleThreshold);
    if (p.preferenceOnly.value_or(false)) return (void)r.answer(MessageType::actionResult, currentPowerStatus());

    const auto& keepAwake = state_.keepAwakeService();
    const bool continuing = keepAwake && keepAwake->holdsIdleSleep() && !keepAwake->stopping();
    const auto status = keepAwake ? keepAwake->getStatus() : protocol::KeepAwakeStatusResult{};
    const bool clamshell = p.clamshell.value_or(continuing ? status.clamshellRequested : state_.prefClamshell());
    const bool preventDisplaySleep =
        p.preventDisplaySleep.value_or(continuing ? status.preventDisplaySleep : state_.prefPreventDisplaySleep());
    const std::int64_t minutes = keepAwakeMinutes(p, continuing, status);
    const std::string mode = p.mode.value_or("replace");

    const auto stillCurrent = [weak = weak_from_this(), r] { return !weak.expired() && r.isCurrent(); };
    if (!stillCurrent()) return;
    if (state_.powerRecoveryInProgress()) return keepAwakeFailed("KEEP_AWAKE_SET", r, "POWER_RECOVERY_PENDING");
    if (!state_.nativePowerController() || !keepAwake)
        return keepAwakeFailed("KEEP_AWAKE_SET", r, "POWER_UNAVAILABLE");
    // Remote minutes are bounded before anything multiplies them.
    if (minutes < 0 || minutes > power::NativeHumanPowerDeadline::kMaxExtensionMinutes)
        return keepAwakeFailed("KEEP_AWAKE_SET", r, "INVALID_DURATION");
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    state_.requestHumanPowerChange(
        stillCurrent, false,
        [weak, minutes, mode, clamshell, preventDisplaySleep]() -> std::optional<std::string> {
            const auto self = weak.lock();
            if (!self) return std::string("POWER_UNAVAILABLE");
            return self->state_.keepAwakeService()->setSessionMinutes(minutes, mode, clamshell, preventDisplaySleep);
        },
        [weak, r](const std::optional<std::string>& code) {
            const auto self = weak.lock();
            if (!self) return;
            if (code) return keepAwakeFailed("KEEP_AWAKE_SET", r, *code);
            r.answer(MessageType::actionResult, self->currentPowerStatus());
        });
}
void AgentCoordinator::didReceiveVolumeMute(S& s, const protocol::VolumeMutePayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::volumeMute, id);
    coordinatorLog(std::string("VOLUME_MUTE received — mute: ") + (p.mute ? "true" : "false"));
    if (!systemStatus_) return reply(r, protocol::ActionResultPayload::failed("VOLUME_MUTE", kNoVolumeControl));
    systemStatus_->runAppleScript(p.mute ? desktop::SystemStatusService::kMute : desktop::SystemStatusService::kUnmute);
    const auto back = systemStatus_->getVolume();
    coordinatorLog(std::string("Volume state — isMuted: ") + (back.isMuted ? "true" : "false") +
                   ", volume: " + std::to_string(back.volume));
    storeVolume(back.volume, back.isMuted);
    r.answer(MessageType::actionResult, protocol::VolumeMuteResult{back.isMuted, back.volume});
    presenceSync();
}
void AgentCoordinator::didReceiveVolumeSet(S& s, const protocol::VolumeSetPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::volumeSet, id);
    coordinatorLog("VOLUME_SET received — volume: " + std::to_string(p.volume));
    if (!systemStatus_) return reply(r, protocol::ActionResultPayload::failed("VOLUME_SET", kNoVolumeControl));
    const auto back = systemStatus_->setVolume(p.volume);
    storeVolume(back.volume, back.isMuted);
    r.answer(MessageType::actionResult, back);
    presenceSync();
}
void AgentCoordinator::didReceiveVolumeAdjust(S& s, const protocol::VolumeAdjustPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::volumeAdjust, id);
    if (!systemStatus_) {
        coordinatorLog("VOLUME_ADJUST received — delta: " + std::to_string(p.delta));
        return reply(r, protocol::ActionResultPayload::failed("VOLUME_ADJUST", kNoVolumeControl));
    }
    const auto current = systemStatus_->getVolume();
    // Any delta, the largest included: the sum is taken wide, then clamped.
    const __int128 sum = static_cast<__int128>(current.volume) + p.delta;
    const std::int64_t target = sum < 1 ? 0 : sum > 100 ? 100 : static_cast<std::int64_t>(sum);
    coordinatorLog("VOLUME_ADJUST received — delta: " + std::to_string(p.delta) + ", " +
                   std::to_string(current.volume) + " → " + std::to_string(target));
    const auto back = systemStatus_->setVolume(target);
    storeVolume(back.volume, back.isMuted);
    r.answer(MessageType::actionResult, protocol::VolumeAdjustResult{current.volume, back.volume, back.isMuted});
    presenceSync();
}

}  // namespace vantorel::coordinator
