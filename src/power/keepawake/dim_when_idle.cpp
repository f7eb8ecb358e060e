#include "power/keepawake/dim_when_idle.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/log.h"
#include "core/text.h"
#include "platform/activity_readings.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/native_brightness_journal.h"
#include "power/intents/native_brightness_session.h"

namespace vantorel::power::keepawake {

namespace {

constexpr std::string_view kTag = "DimWhenIdle";

std::chrono::milliseconds millisOf(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000.0)));
}

// A double in its plain decimal form: 5 prints as 5.0, 2.5 as 2.5.
std::string plainDecimal(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "nan";
    std::string text(buffer, end);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

const char* flagText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view DimWhenIdleService::rawValue(Status status) {
    switch (status) {
        case Status::inactive: return "inactive";
        case Status::waitingForIdle: return "waiting_for_idle";
        case Status::active: return "active";
        case Status::pausedAudio: return "paused_audio";
        case Status::unavailable: return "unavailable";
    }
    return "inactive";
}

std::optional<DimWhenIdleService::Status> DimWhenIdleService::statusFromRaw(std::string_view text) {
    for (Status status : {Status::inactive, Status::waitingForIdle, Status::active, Status::pausedAudio,
                          Status::unavailable}) {
        if (rawValue(status) == text) return status;
    }
    return std::nullopt;
}

DimWhenIdleService::DimWhenIdleService(core::Scheduler& scheduler,
                                       std::shared_ptr<NativeBrightnessProvider> brightnessProvider,
                                       std::shared_ptr<platform::InputIdleTime> idleTime,
                                       std::shared_ptr<platform::AudioOutputState> audio)
    : scheduler_(scheduler),
      brightnessProvider_(std::move(brightnessProvider)),
      idleTime_(std::move(idleTime)),
      audio_(std::move(audio)) {}

DimWhenIdleService::~DimWhenIdleService() {
    if (evaluationTimer_) evaluationTimer_->cancel();
    if (fastWakeTimer_) fastWakeTimer_->cancel();
}

// ---- Settings ----

void DimWhenIdleService::setKeepAwakeActive(bool active) {
    if (active == keepAwakeActive_) return;
    keepAwakeActive_ = active;
    if (active) {
        activated();
    } else {
        forceRestore();
    }
}

void DimWhenIdleService::setDimEnabled(bool enabled) {
    if (enabled == dimEnabled_) return;
    dimEnabled_ = enabled;
    if (enabled) {
        activated();
    } else {
        forceRestore();
    }
}

void DimWhenIdleService::activated() {
    lastActivationTime_ = scheduler_.clock().uptimeMillis();
    brightnessOwnershipBlocked_ = false;
    beginBrightnessSession();
}

void DimWhenIdleService::setIdleThresholdSeconds(double seconds) {
    // A stored value that is not a usable duration leaves the present threshold.
    if (!std::isfinite(seconds) || seconds < 0.0) return;
    idleThresholdSeconds_ = seconds;
}

void DimWhenIdleService::setDeviceId(const std::string& deviceId) {
    if (deviceId_ == deviceId) return;
    // A session journals under its device: what it dimmed is put back before the identity changes.
    if (deviceId_) forceRestore();
    deviceId_ = deviceId;
}

void DimWhenIdleService::noteRemoteInput() { lastRemoteInputTime_ = scheduler_.clock().uptimeMillis(); }

void DimWhenIdleService::setCanOwnBrightness(std::function<bool()> test) { canOwnBrightness_ = std::move(test); }

void DimWhenIdleService::setEffectOwnership(std::shared_ptr<NativePowerEffectOwnership> ownership) {
    effectOwnership_ = std::move(ownership);
}

// ---- Timers ----

void DimWhenIdleService::start() {
    if (evaluationTimer_) return;
    core::log(kTag, "start() called — scheduling timer on main RunLoop");
    const uint64_t lifecycle = lifecycle_;
    scheduler_.post([this, token = liveness_.token(), lifecycle] {
        if (!token || lifecycle_ != lifecycle || evaluationTimer_) return;
        armEvaluation(lifecycle);
        core::log(kTag, "Started evaluation timer (interval: " + plainDecimal(kEvaluationInterval) +
                            "s, threshold: " + plainDecimal(idleThresholdSeconds_) + "s)");
    });
}

void DimWhenIdleService::armEvaluation(uint64_t lifecycle) {
    evaluationTimer_ = scheduler_.callEvery(millisOf(kEvaluationInterval), [this, token = liveness_.token(), lifecycle] {
        if (!token || lifecycle_ != lifecycle) return;
        tick();
    });
}

void DimWhenIdleService::stop() {
    ++lifecycle_;
    if (evaluationTimer_) evaluationTimer_->cancel();
    evaluationTimer_.reset();
    stopFastWakeTimer();
    forceRestore();
    core::log(kTag, "Stopped evaluation timer");
}

void DimWhenIdleService::startFastWakeTimer() {
    if (fastWakeTimer_) return;
    const uint64_t lifecycle = lifecycle_;
    const uint64_t fastWakeLifecycle = fastWakeLifecycle_;
    scheduler_.post([this, token = liveness_.token(), lifecycle, fastWakeLifecycle] {
        if (!token || lifecycle_ != lifecycle || fastWakeLifecycle_ != fastWakeLifecycle) return;
        if (status_ != Status::active || !keepAwakeActive_ || !dimEnabled_ || brightnessOwnershipBlocked_ ||
            fastWakeTimer_) {
            return;
        }
        armFastWake(lifecycle, fastWakeLifecycle);
    });
}

void DimWhenIdleService::armFastWake(uint64_t lifecycle, uint64_t fastWakeLifecycle) {
    fastWakeTimer_ = scheduler_.callAfter(
        millisOf(kFastWakeInterval), [this, token = liveness_.token(), lifecycle, fastWakeLifecycle] {
            if (!token || lifecycle_ != lifecycle || fastWakeLifecycle_ != fastWakeLifecycle) return;
            armFastWake(lifecycle, fastWakeLifecycle);
            tick();
        });
}

void DimWhenIdleService::stopFastWakeTimer() {
    ++fastWakeLifecycle_;
    if (fastWakeTimer_) fastWakeTimer_->cancel();
    fastWakeTimer_.reset();
}

// ---- Evaluation ----

double DimWhenIdleService::secondsSince(int64_t uptimeMillis) const {
    return static_cast<double>(scheduler_.clock().uptimeMillis() - uptimeMillis) / 1000.0;
}

bool DimWhenIdleService::checkAudioPlaying() {
    // The last answer the audio source has (it never waits on the system); none counts as silence.
    return audio_ && audio_->isRunning().value_or(false);
}

void DimWhenIdleService::tick() {
    // Whoever holds the brightness now (a cloud session, a recovery) is responsible for it.
    if (!mayOwn()) return;

    const bool playing = checkAudioPlaying();
    if (playing != audioPlaying_) {
        audioPlaying_ = playing;
        if (onAudioChange_) onAudioChange_(playing);
    }

    // Without a reading nobody can be shown to be away: nothing is dimmed on a guess.
    double idle = idleTime_ ? idleTime_->idleSeconds().value_or(0.0) : 0.0;
    if (!std::isfinite(idle) || idle < 0.0) idle = 0.0;

    if (status_ == Status::active && lastRemoteInputTime_) {
        const double since = secondsSince(*lastRemoteInputTime_);
        // The last input was the viewer's own: it must not undo the dimming. Local input after it
        // makes the idle time shorter than its age and so ends the dimming.
        if (idle >= since - 2.0) {
            const double raw = idle;
            idle = idleThresholdSeconds_ + 1.0;
            core::log(kTag, "tick — raw idle: " + core::fixedDecimal(raw, 0) +
                                "s SUPPRESSED (tracks remote input " + core::fixedDecimal(since, 1) +
                                "s ago), effective: " + core::fixedDecimal(idle, 0) + "s");
        }
    }
    evaluate(keepAwakeActive_, dimEnabled_, idle, audioPlaying_);
}

void DimWhenIdleService::evaluate(bool keepAwakeActive, bool dimEnabled, double idleSeconds, bool audioPlaying) {
    const bool both = keepAwakeActive && dimEnabled;
    Status target = Status::inactive;
    bool dim = false;
    if (both && brightnessOwnershipBlocked_) {
        target = Status::unavailable;
    } else if (both && idleThresholdSeconds_ > idleSeconds) {
        target = Status::waitingForIdle;
    } else if (both && lastActivationTime_ && idleThresholdSeconds_ > secondsSince(*lastActivationTime_)) {
        // Grace period: a fresh switch-on waits a full threshold, however long the machine was idle.
        target = Status::waitingForIdle;
    } else if (both && audioPlaying) {
        target = Status::pausedAudio;
    } else if (both) {
        target = Status::active;
        dim = true;
    } else if (brightnessSession_ && brightnessSession_->hasPendingSnapshot() && brightnessUnavailable_) {
        target = Status::unavailable;
    }

    if (!dim) {
        if (status_ == Status::active) {
            exitDimMode();
            stopFastWakeTimer();
            if (brightnessUnavailable_) target = Status::unavailable;
        }
    } else if (status_ != Status::active) {
        if (enterDimMode()) {
            startFastWakeTimer();
        } else {
            target = Status::unavailable;
        }
    }

    if (target == status_) return;
    const Status old = status_;
    changeStatus(target);
    core::log(kTag, "Status: " + std::string(rawValue(old)) + " → " + std::string(rawValue(target)) +
                        " (idle: " + core::fixedDecimal(idleSeconds, 0) + "s, threshold: " +
                        core::fixedDecimal(idleThresholdSeconds_, 0) + "s, ka: " + flagText(keepAwakeActive_) +
                        ", dim: " + flagText(dimEnabled_) + ", audio: " + flagText(audioPlaying_) + ")");
}

void DimWhenIdleService::changeStatus(Status target) {
    if (target == status_) return;
    const Status old = status_;
    status_ = target;
    if (onStatusChange_) onStatusChange_(old, target);
}

// ---- Brightness ----

void DimWhenIdleService::beginBrightnessSession() {
    if (!mayOwn() || !keepAwakeActive_ || !dimEnabled_ || brightnessSession_ || brightnessOwnershipBlocked_) return;
    if (!deviceId_ || !brightnessProvider_) {
        brightnessUnavailable_ = true;
        brightnessOwnershipBlocked_ = true;
        return;
    }
    // Checked before every brightness write: the session may act only while this service still
    // may, and not at all once the service is gone.
    auto authorize = [this, token = liveness_.token()] {
        if (!token || !mayOwn() || !keepAwakeActive_ || !dimEnabled_ || brightnessOwnershipBlocked_) {
            throw NativeBrightnessFailure(NativeBrightnessError::stale);
        }
    };
    try {
        auto session = brightnessProvider_->makeSession(*deviceId_, std::move(authorize));
        if (!session) throw NativeBrightnessFailure(NativeBrightnessError::unsupported);
        if (effectOwnership_) session->bindManualOwnership(effectOwnership_);
        brightnessSession_ = std::move(session);
        brightnessUnavailable_ = false;
    } catch (const std::exception&) {
        brightnessUnavailable_ = true;
        brightnessOwnershipBlocked_ = true;
    }
}

bool DimWhenIdleService::enterDimMode() {
    if (brightnessOwnershipBlocked_) return false;
    if (!brightnessSession_) beginBrightnessSession();
    if (!brightnessSession_) {
        brightnessUnavailable_ = true;
        brightnessOwnershipBlocked_ = true;
        return false;
    }
    try {
        brightnessSession_->dim(scheduler_.clock().wallMillis());
        brightnessUnavailable_ = false;
        return true;
    } catch (const std::exception&) {
        brightnessUnavailable_ = true;
        brightnessOwnershipBlocked_ = true;
        return false;
    }
}

void DimWhenIdleService::exitDimMode() {
    if (!brightnessSession_) {
        brightnessUnavailable_ = false;
        return;
    }
    try {
        brightnessSession_->restore();
        brightnessUnavailable_ = false;
    } catch (const NativeBrightnessFailure& failure) {
        brightnessUnavailable_ = true;
        if (failure.error() == NativeBrightnessError::stale) {
            // The session no longer owns the brightness.
            brightnessSession_.reset();
            brightnessOwnershipBlocked_ = true;
        }
    } catch (const std::exception&) {
        // Kept: a later restore tries again, and the journal keeps the value for crash recovery.
        brightnessUnavailable_ = true;
    }
}

void DimWhenIdleService::forceRestore() {
    brightnessOwnershipBlocked_ = true;
    stopFastWakeTimer();
    if (!brightnessSession_) {
        brightnessUnavailable_ = false;
    } else {
        try {
            brightnessSession_->restore();
            brightnessSession_.reset();
            brightnessUnavailable_ = false;
        } catch (const NativeBrightnessFailure& failure) {
            brightnessUnavailable_ = true;
            if (failure.error() == NativeBrightnessError::stale) brightnessSession_.reset();
        } catch (const std::exception&) {
            brightnessUnavailable_ = true;
        }
    }
    changeStatus(brightnessUnavailable_ ? Status::unavailable : Status::inactive);
}

}  // namespace vantorel::power::keepawake
