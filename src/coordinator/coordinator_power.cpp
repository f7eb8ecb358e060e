// The power family: keep-awake, the screen lock, the system status and volume, and the
// application state's part of the telemetry snapshot.
#include "coordinator/coordinator_power.h"

#include <algorithm>
#include <cmath>

#include "core/iso8601.h"
#include "coordinator/coordinator_power_link.h"
#include "coordinator/coordinator_session.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "desktop/system_status_service.h"
#include "power/ownership/native_human_power_commands.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

constexpr const char* kNoVolumeControl = "Volume control unavailable";

void reply(const signaling::Request& r, protocol::ActionResultPayload payload) {
    CoordinatorSession::reply(r, std::move(payload));
}

}  // namespace

CoordinatorPower::CoordinatorPower(CoordinatorSession& session, FillSupervisionInfo fillSupervisionInfo)
    : session_(session), fillSupervisionInfo_(std::move(fillSupervisionInfo)), volumeLane_(session.scheduler) {}

CoordinatorPower::~CoordinatorPower() = default;

void CoordinatorPower::setNativePowerController(std::shared_ptr<power::NativePowerController> controller) {
    powerLink_ = controller ? std::make_shared<CoordinatorPowerLink>(std::move(controller)) : nullptr;
    session_.authority->setNativePowerController(powerLink_);
}

void CoordinatorPower::readVolume() {
    if (!systemStatus_) return;
    onVolumeLane(
        [status = systemStatus_] { return status->getVolume(); },
        [weak = weak_from_this()](const desktop::SystemStatusService::VolumeState& volume) {
            if (const auto self = weak.lock()) self->storeVolume(volume.volume, volume.isMuted);
        });
}

void CoordinatorPower::fillStateInfo(protocol::DeviceSystemInfo& info) {
    const bool active = session_.state.caffeineActive();
    info.caffeineActive = active;
    info.caffeineExpiresAt.reset();
    if (const auto expires = session_.state.caffeineExpiresAt()) info.caffeineExpiresAt = core::formatIso8601Seconds(*expires);
    info.caffeineClamshell = active ? session_.state.caffeineClamshell() : session_.state.prefClamshell();
    info.caffeineClamshellRequested = active ? session_.state.caffeineClamshellRequested() : session_.state.prefClamshell();
    const auto& keepAwake = session_.state.keepAwakeService();
    info.caffeinePreventDisplaySleep =
        active ? keepAwake && keepAwake->getStatus().preventDisplaySleep : session_.state.prefPreventDisplaySleep();
    info.volume = session_.state.cachedVolume();
    info.isMuted = session_.state.cachedIsMuted();
    info.hasAdminPermission = session_.state.hasAdminPermission();
    info.screenRecordingPermission = std::string(protocol::telemetryPermission(session_.state.screenRecordingPermission()));
    info.accessibilityPermission = std::string(protocol::telemetryPermission(session_.state.accessibilityPermission()));
    info.fullDiskAccessPermission = std::string(protocol::telemetryPermission(session_.state.fullDiskAccessPermission()));
    info.isLaptop = session_.state.isLaptop();

    // Dimming from the cloud intent being applied, else the dim service while keep-awake runs,
    // else the owner's preferences.
    const auto& controller = session_.state.nativePowerController();
    const auto& dim = session_.state.dimWhenIdleService();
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
        info.dimWhenIdleEnabled = session_.state.prefDimWhenIdle();
        info.dimIdleThresholdSeconds = session_.state.prefDimIdleThreshold();
    }
    static constexpr std::string_view kDimStatuses[] = {"inactive", "waiting_for_idle", "active", "paused_audio",
                                                        "unavailable"};
    const std::string& dimStatus = session_.state.dimWhenIdleStatus();
    info.dimWhenIdleStatus =
        std::find(std::begin(kDimStatuses), std::end(kDimStatuses), dimStatus) != std::end(kDimStatuses) ? dimStatus
                                                                                                         : "inactive";
    info.dimModeActive = session_.state.dimModeActive();
    info.dimPausedByAudio = session_.state.dimPausedByAudio();
    info.audioPlaying = session_.state.audioPlaying();
    info.screenBrightness = screenBrightness_ ? screenBrightness_() : std::nullopt;
    if (fillSupervisionInfo_) fillSupervisionInfo_(info);
}

protocol::KeepAwakeStatusResult CoordinatorPower::currentPowerStatus() {
    const auto& keepAwake = session_.state.keepAwakeService();
    protocol::KeepAwakeStatusResult status;
    if (keepAwake) status = keepAwake->getStatus();
    else status.mode = "off";
    status.prefClamshell = session_.state.prefClamshell();
    status.prefPreventDisplaySleep = session_.state.prefPreventDisplaySleep();
    const auto& controller = session_.state.nativePowerController();
    if (!controller || !controller->hasSession()) {
        const auto& dim = session_.state.dimWhenIdleService();
        if (status.active && dim) {
            const double idle = dim->idleThresholdSeconds();
            status.dimWhenIdleEnabled = dim->dimEnabled();
            status.dimIdleThresholdSeconds =
                std::isfinite(idle) && idle >= 0 && idle <= 9007199254740991.0 ? static_cast<std::int64_t>(idle) : -1;
        } else {
            status.dimWhenIdleEnabled = session_.state.prefDimWhenIdle();
            status.dimIdleThresholdSeconds = session_.state.prefDimIdleThreshold();
        }
        status.dimModeActive = dim && dim->status() == state::DimWhenIdleService::Status::active;
        status.screenBrightness = screenBrightness_ ? screenBrightness_() : std::nullopt;
    }
    status.humanPowerVersion.reset();
    status.humanPowerCommands.reset();
    if (const auto commands = session_.state.humanPowerCommands()) {
        if (const auto review = commands->review()) {
            status.humanPowerVersion = review->version;
            status.humanPowerCommands = review->commands;
        }
    }
    return status;
}

std::int64_t CoordinatorPower::keepAwakeMinutes(const protocol::KeepAwakeSetPayload& p, bool continuing,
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

void CoordinatorPower::keepAwakeFailed(const std::string& command, const signaling::Request& r, const std::string& code) {
    protocol::ActionResultPayload payload;
    payload.success = false;
    payload.command = command;
    payload.error = code;
    reply(r, std::move(payload));
}

void CoordinatorPower::keepAwakeStop(const signaling::Request& r) {
    const auto stillCurrent = [weak = weak_from_this(), r] { return !weak.expired() && r.isCurrent(); };
    if (!stillCurrent()) return;
    // A recovery under way is refused by the state; a restore still owed runs before the stop there.
    if (!session_.state.nativePowerController() || !session_.state.keepAwakeService())
        return keepAwakeFailed("KEEP_AWAKE_STOP", r, "POWER_UNAVAILABLE");
    const std::weak_ptr<CoordinatorPower> weak = weak_from_this();
    session_.state.requestHumanPowerChange(
        stillCurrent, true,
        [weak]() -> std::optional<std::string> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            const auto& keepAwake = self->session_.state.keepAwakeService();
            if (self->session_.state.canChangeKeepAwakeSession()) keepAwake->stopOwnedSession(false);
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

void CoordinatorPower::lockScreen(const signaling::Request& r) {
    coordinatorLog("LOCK_SCREEN received");
    if (!lockScreen_) return reply(r, protocol::ActionResultPayload::failed("LOCK_SCREEN", "Screen lock unavailable"));
    lockScreenTask(weak_from_this(), r);
}

QCoro::Task<void> CoordinatorPower::lockScreenTask(std::weak_ptr<CoordinatorPower> weak, signaling::Request r) {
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
    self->session_.presenceSync();
    for (const auto delay : {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)})
        self->session_.scheduler.callAfter(delay, [weak] {
            if (const auto later = weak.lock()) later->session_.presenceSync();
        });
}

void CoordinatorPower::storeVolume(std::int64_t volume, bool muted) {
    session_.state.setCachedVolume(volume);
    session_.state.setCachedIsMuted(muted);
}

void CoordinatorPower::systemStatus(const signaling::Request& r) {
    coordinatorLog("SYSTEM_STATUS received");
    if (!systemStatus_)
        return reply(r, protocol::ActionResultPayload::failed("SYSTEM_STATUS", "System status unavailable"));
    // Requests that wait together are answered from one reading: a flood of them costs one pactl
    // run per reading, not one each.
    if (statusWaiting_ && volumeLane_.waiting() > 0) {
        statusWaiting_->push_back(r);
        return;
    }
    auto waiting = std::make_shared<std::vector<signaling::Request>>(1, r);
    volumeLane_.run([status = systemStatus_] { return status->getVolume(); },
                    [weak = weak_from_this(), waiting](const desktop::SystemStatusService::VolumeState& volume) {
                        const auto self = weak.lock();
                        if (!self) return;
                        if (self->statusWaiting_ == waiting) self->statusWaiting_.reset();
                        const auto status = self->systemStatus_->getStatus(self->currentPowerStatus(), volume);
                        for (const auto& request : *waiting) request.answer(MessageType::actionResult, status);
                    });
    statusWaiting_ = std::move(waiting);
}

void CoordinatorPower::keepAwakeStatus(const signaling::Request& r) {
    r.answer(MessageType::actionResult, currentPowerStatus());
}

void CoordinatorPower::keepAwakeSet(const protocol::KeepAwakeSetPayload& p, const signaling::Request& r) {
    // Only the owner's threshold choices are stored: any other number would stay for good. "Off"
    // is the dim switch, not a threshold.
    if (p.dimIdleThreshold) {
        const auto choice = state::AgentState::dimThresholdFromRaw(*p.dimIdleThreshold);
        if (!choice || *choice == state::AgentState::DimThreshold::off)
            return keepAwakeFailed("KEEP_AWAKE_SET", r, "INVALID_DIM_THRESHOLD");
    }
    // The preferences stay stored whatever happens to the session change.
    if (p.clamshell) session_.state.setPrefClamshell(*p.clamshell);
    if (p.preventDisplaySleep) session_.state.setPrefPreventDisplaySleep(*p.preventDisplaySleep);
    if (p.dimWhenIdle) session_.state.setPrefDimWhenIdle(*p.dimWhenIdle);
    if (p.dimIdleThreshold) session_.state.setPrefDimIdleThreshold(*p.dimIdleThreshold);
    if (p.preferenceOnly.value_or(false)) return (void)r.answer(MessageType::actionResult, currentPowerStatus());

    const auto& keepAwake = session_.state.keepAwakeService();
    const bool continuing = keepAwake && keepAwake->holdsIdleSleep() && !keepAwake->stopping();
    const auto status = keepAwake ? keepAwake->getStatus() : protocol::KeepAwakeStatusResult{};
    const bool clamshell = p.clamshell.value_or(continuing ? status.clamshellRequested : session_.state.prefClamshell());
    const bool preventDisplaySleep =
        p.preventDisplaySleep.value_or(continuing ? status.preventDisplaySleep : session_.state.prefPreventDisplaySleep());
    const std::int64_t minutes = keepAwakeMinutes(p, continuing, status);
    const std::string mode = p.mode.value_or("replace");

    const auto stillCurrent = [weak = weak_from_this(), r] { return !weak.expired() && r.isCurrent(); };
    if (!stillCurrent()) return;
    if (session_.state.powerRecoveryInProgress()) return keepAwakeFailed("KEEP_AWAKE_SET", r, "POWER_RECOVERY_PENDING");
    if (!session_.state.nativePowerController() || !keepAwake)
        return keepAwakeFailed("KEEP_AWAKE_SET", r, "POWER_UNAVAILABLE");
    // Remote minutes are bounded before anything multiplies them.
    if (minutes < 0 || minutes > power::NativeHumanPowerDeadline::kMaxExtensionMinutes)
        return keepAwakeFailed("KEEP_AWAKE_SET", r, "INVALID_DURATION");
    const std::weak_ptr<CoordinatorPower> weak = weak_from_this();
    session_.state.requestHumanPowerChange(
        stillCurrent, false,
        [weak, minutes, mode, clamshell, preventDisplaySleep]() -> std::optional<std::string> {
            const auto self = weak.lock();
            if (!self) return std::string("POWER_UNAVAILABLE");
            return self->session_.state.keepAwakeService()->setSessionMinutes(minutes, mode, clamshell, preventDisplaySleep);
        },
        [weak, r](const std::optional<std::string>& code) {
            const auto self = weak.lock();
            if (!self) return;
            if (code) return keepAwakeFailed("KEEP_AWAKE_SET", r, *code);
            r.answer(MessageType::actionResult, self->currentPowerStatus());
        });
}
void CoordinatorPower::volumeMute(const protocol::VolumeMutePayload& p, const signaling::Request& r) {
    coordinatorLog(std::string("VOLUME_MUTE received — mute: ") + (p.mute ? "true" : "false"));
    if (!systemStatus_) return reply(r, protocol::ActionResultPayload::failed("VOLUME_MUTE", kNoVolumeControl));
    onVolumeLane(
        [status = systemStatus_, mute = p.mute] {
            status->runAppleScript(mute ? desktop::SystemStatusService::kMute : desktop::SystemStatusService::kUnmute);
            return status->getVolume();
        },
        [weak = weak_from_this(), r](const desktop::SystemStatusService::VolumeState& back) {
            coordinatorLog(std::string("Volume state — isMuted: ") + (back.isMuted ? "true" : "false") +
                           ", volume: " + std::to_string(back.volume));
            const auto self = weak.lock();
            if (!self) return;
            self->answerVolume(r, back.volume, back.isMuted, protocol::VolumeMuteResult{back.isMuted, back.volume});
        });
}
void CoordinatorPower::volumeSet(const protocol::VolumeSetPayload& p, const signaling::Request& r) {
    coordinatorLog("VOLUME_SET received — volume: " + std::to_string(p.volume));
    if (!systemStatus_) return reply(r, protocol::ActionResultPayload::failed("VOLUME_SET", kNoVolumeControl));
    onVolumeLane([status = systemStatus_, volume = p.volume] { return status->setVolume(volume); },
                 [weak = weak_from_this(), r](const protocol::VolumeMuteResult& back) {
                     if (const auto self = weak.lock()) self->answerVolume(r, back.volume, back.isMuted, back);
                 });
}
void CoordinatorPower::volumeAdjust(const protocol::VolumeAdjustPayload& p, const signaling::Request& r) {
    if (!systemStatus_) {
        coordinatorLog("VOLUME_ADJUST received — delta: " + std::to_string(p.delta));
        return reply(r, protocol::ActionResultPayload::failed("VOLUME_ADJUST", kNoVolumeControl));
    }
    onVolumeLane(
        [status = systemStatus_, delta = p.delta] {
            const auto current = status->getVolume();
            // Any delta, the largest included: the sum is taken wide, then clamped.
            const __int128 sum = static_cast<__int128>(current.volume) + delta;
            const std::int64_t target = sum < 1 ? 0 : sum > 100 ? 100 : static_cast<std::int64_t>(sum);
            coordinatorLog("VOLUME_ADJUST received — delta: " + std::to_string(delta) + ", " +
                           std::to_string(current.volume) + " → " + std::to_string(target));
            const auto back = status->setVolume(target);
            return protocol::VolumeAdjustResult{current.volume, back.volume, back.isMuted};
        },
        [weak = weak_from_this(), r](const protocol::VolumeAdjustResult& adjusted) {
            if (const auto self = weak.lock())
                self->answerVolume(r, adjusted.newVolume, adjusted.muted, adjusted);
        });
}

template <typename Result>
void CoordinatorPower::answerVolume(const signaling::Request& r, std::int64_t volume, bool muted, Result result) {
    storeVolume(volume, muted);
    r.answer(MessageType::actionResult, std::move(result));
    session_.presenceSync();
}

}  // namespace vantorel::coordinator
