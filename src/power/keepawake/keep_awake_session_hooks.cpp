// Admission, the human effect scope and the hooks through which human and remote power changes
// reach the session.
#include <cmath>
#include <limits>

#include "core/iso8601.h"
#include "core/main_thread.h"
#include "authority/native_power_reservation.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::power::keepawake {

namespace {

// Releases a reservation on every way out.
struct ReservationRelease {
    std::shared_ptr<authority::NativePowerReservation> reservation;
    ~ReservationRelease() {
        if (reservation) reservation->release();
    }
};

}  // namespace

bool KeepAwakeSession::admitManualChange() {
    lastPowerError_.reset();
    // Refused before anything is taken: a start that could only fail would leave recovery owed.
    if (!assertionsSupported()) {
        lastPowerError_ = std::string(kPowerUnavailable);
        return false;
    }
    if (!canChangeSession()) {
        lastPowerError_ = std::string(kPowerControlled);
        return false;
    }
    if (stopping_ && hasLocalPowerResources()) {
        lastPowerError_ = std::string(kPowerCleanupPending);
        return false;
    }
    if (humanOwner_) {
        try {
            humanOwner_->observeCurrent();
        } catch (...) {
            lastPowerError_ = std::string(kPowerOwnershipRequired);
            powerRecoveryRequired_ = true;
            return false;
        }
    }
    return true;
}

void KeepAwakeSession::withHumanEffect(const std::function<void()>& body) {
    const auto withdrawn = [this] { return humanActionContext && !humanActionContext(); };
    if (stopping_ || !canChangeSession() || withdrawn())
        throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
    if (!humanOwner_) {
        body();
        return;
    }
    ReservationRelease hold{humanOwner_->reserve()};
    if (!hold.reservation) throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
    humanOwner_->withEffectScope(*hold.reservation, [&] {
        if (withdrawn()) throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
        body();
    });
}

NativeHumanPowerSessionSnapshot KeepAwakeSession::humanCommandSessionSnapshot() const {
    NativeHumanPowerSessionSnapshot snapshot;
    snapshot.runtime = humanPowerRuntime_;
    snapshot.generation = sessionGeneration_;
    snapshot.settingsRevision = humanPowerSettingsRevision_;
    snapshot.active = isActive();
    snapshot.startedWall = sessionStartedAt_;
    snapshot.startedUptime = sessionStartedUptime_;
    snapshot.expiresWall = sessionExpiresAt_;
    snapshot.deadlineUptime = sessionDeadlineUptime_;
    snapshot.clamshell = sessionClamshellRequested_;
    snapshot.preventDisplaySleep = sessionPreventDisplaySleep_;
    return snapshot;
}

std::optional<std::string> KeepAwakeSession::humanPowerReviewVersion(const NativeHumanPowerPreferences& preferences,
                                                                     bool observeActiveDimSession) {
    if (!core::isMainThread() || !deviceId_ || !humanOwner_) return std::nullopt;
    if (externalStatus && externalStatus()) return std::nullopt;
    if (powerTransitionPending_ || humanOwner_->hasPendingAction() || powerRecoveryRequired_ ||
        externalRecoveryRequired())
        return std::nullopt;
    if (stopping_ && hasLocalPowerResources()) return std::nullopt;
    const bool active = isActive();
    if (additionalCleanupPending() && !(observeActiveDimSession && active)) return std::nullopt;
    const double now = io_.now();
    const double uptime = io_.uptime();
    if (!std::isfinite(now) || !std::isfinite(uptime) || uptime < 0) return std::nullopt;
    if ((sessionStartedAt_ && *sessionStartedAt_ > now) || (sessionStartedUptime_ && *sessionStartedUptime_ > uptime))
        return std::nullopt;
    if ((sessionExpiresAt_ && !(*sessionExpiresAt_ > now)) ||
        (sessionDeadlineUptime_ && !(*sessionDeadlineUptime_ > uptime)))
        return std::nullopt;
    try {
        NativeHumanPowerReview review;
        review.runtime = humanPowerRuntime_;
        review.deviceId = *deviceId_;
        review.ownerVersion = humanOwner_->reviewVersion(active);
        review.sessionGeneration = sessionGeneration_;
        review.settingsRevision = humanPowerSettingsRevision_;
        review.active = active;
        review.startedWall = sessionStartedAt_;
        review.startedUptime = sessionStartedUptime_;
        review.expiresWall = sessionExpiresAt_;
        review.deadlineUptime = sessionDeadlineUptime_;
        review.clamshell = sessionClamshellRequested_;
        review.preventDisplaySleep = sessionPreventDisplaySleep_;
        review.preferences = preferences;
        return review.version();
    } catch (...) {
        return std::nullopt;
    }
}

void KeepAwakeSession::startHumanCommandSession(const NativeHumanPowerDeadline& deadline,
                                                const NativeHumanPowerSettings& settings) {
    if (!admitManualChange()) throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::busy);
    const auto remaining = deadline.remaining(io_.now(), io_.uptime());
    if (!remaining) {
        beginSession(std::nullopt, SessionDuration::indefinite, settings.clamshell, settings.preventDisplaySleep,
                     std::nullopt);
    } else {
        startSessionCustomSeconds(*remaining, settings.clamshell, settings.preventDisplaySleep, deadline);
    }
    if (lastPowerError_ || !isActive())
        throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::effectFailed);
}

std::optional<std::string> KeepAwakeSession::setSessionMinutes(std::int64_t minutes,
                                                               const std::optional<std::string>& mode, bool clamshell,
                                                               bool preventDisplaySleep) {
    if (!admitManualChange()) return lastPowerError_.value_or(std::string(kPowerControlled));
    // Bounded before any arithmetic: minutes × 60 000 stays an exact double and a 64-bit integer.
    if (minutes < 0 || minutes > kMaxSessionMinutes) return std::string(kInvalidDuration);
    const double requested = static_cast<double>(minutes) * 60.0;
    // A session must end at an instant its status can still write.
    const auto writable = [this](double seconds) {
        const double end = io_.now() + seconds;
        return std::isfinite(end) && end * 1000.0 <= static_cast<double>(core::kLatestWritableMillis);
    };

    if (isActive() && mode && *mode == "extend") {
        if (sessionExpiresAt_) {
            double remaining = *sessionExpiresAt_ - io_.now();
            if (sessionDeadlineUptime_) remaining = std::min(remaining, *sessionDeadlineUptime_ - io_.uptime());
            if (!std::isfinite(remaining)) return std::string(kInvalidDuration);
            const double length = requested + std::max(remaining, 0.0);
            if (!std::isfinite(length) || !(length > 0) || !writable(length)) return std::string(kInvalidDuration);
            startSessionCustomSeconds(length, clamshell, preventDisplaySleep, std::nullopt);
            return lastPowerError_;
        }
        updateSession(clamshell, preventDisplaySleep);
        return lastPowerError_;
    }
    if (!writable(requested)) return std::string(kInvalidDuration);

    if (idleSleep_.held) {
        suppressCallbacks_ = true;
        if (!stopping_) {
            if (canChangeSession()) {
                stopOwnedSession(true);
            } else {
                lastPowerError_ = std::string(kPowerControlled);
            }
        }
        suppressCallbacks_ = false;
    }
    if (const auto duration = durationFromMinutes(minutes)) {
        const auto seconds = secondsOf(*duration);
        beginSession(seconds ? std::optional<double>(static_cast<double>(*seconds)) : std::nullopt, *duration,
                     clamshell, preventDisplaySleep, std::nullopt);
    } else {
        startSessionCustomSeconds(requested, clamshell, preventDisplaySleep, std::nullopt);
    }
    return lastPowerError_;
}

bool KeepAwakeSession::finishHumanPowerChange(const std::string& action, bool cancelled) {
    if (humanOwner_) {
        const bool current = humanOwner_->isCurrentAction(action);
        try {
            if (cancelled) {
                humanOwner_->cancelAction(action);
            } else {
                humanOwner_->finishAction(action);
            }
        } catch (...) {
            powerRecoveryRequired_ = true;
            lastPowerError_ = std::string(kPowerCleanupPending);
            return false;
        }
        if (current) humanActionContext = nullptr;
    }
    releaseManualOwnerIfIdle();
    return true;
}

void KeepAwakeSession::releaseManualOwnerIfIdle() {
    if (hasLocalPowerResources() || additionalCleanupPending() || !humanOwner_ || humanOwner_->hasPendingAction() ||
        !humanOwner_->holdsHandle())
        return;
    try {
        ReservationRelease hold{humanOwner_->reserve()};
        if (!hold.reservation) throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
        humanOwner_->releaseAfterCleanup(*hold.reservation);
    } catch (...) {
        powerRecoveryRequired_ = true;
        lastPowerError_ = std::string(kPowerCleanupPending);
    }
}

}  // namespace vantorel::power::keepawake
