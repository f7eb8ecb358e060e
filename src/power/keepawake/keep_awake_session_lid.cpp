// Lid-closed mode: one serial queue of journalled switches of the system sleep setting, each
// re-checked after every wait, and the stop before quitting that drains it.
#include <coroutine>
#include <exception>
#include <vector>

#include "authority/native_power_reservation.h"
#include "core/log.h"
#include "core/uuid.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_session.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::power::keepawake {

struct KeepAwakeSession::PowerJob {
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish() {
        done = true;
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto handle : waiting) handle.resume();
    }
};

// Holds a plain pointer: the awaited job is kept alive by the waiter's own local.
struct KeepAwakeSession::PowerJobWait {
    PowerJob* job;
    bool await_ready() const noexcept { return job->done; }
    void await_suspend(std::coroutine_handle<> handle) { job->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

namespace {

// Gives up the main thread once: the rest runs from the main queue, never inline. The timer is
// kept in a local of the waiting coroutine (awaiters stay trivially destructible).
struct NextTurn {
    const KeepAwakePowerIO* io;
    std::shared_ptr<KeepAwakeTimer>* timer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { *timer = io->timer(0, [handle] { handle.resume(); }); }
    void await_resume() const noexcept {}
};

struct LidReservationRelease {
    std::shared_ptr<authority::NativePowerReservation> reservation;
    ~LidReservationRelease() {
        if (reservation) reservation->release();
    }
};

[[noreturn]] void sleepSwitchFailure(SleepSwitchError error) { throw SleepSwitchFailure(error); }
[[noreturn]] void ownershipStale() { throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale); }

}  // namespace

void KeepAwakeSession::enqueuePower(std::function<QCoro::Task<void>()> work) {
    auto predecessor = pmsetWork_;
    pmsetWorkId_ = core::uuidUpper();
    powerTransitionPending_ = true;
    // A restart publishes nothing between its stop and the new start.
    if (!suppressCallbacks_) notifyState();
    auto job = std::make_shared<PowerJob>();
    pmsetWork_ = job;
    // Runs detached; it holds the service only through its liveness token.
    runPowerJob(this, liveness_.token(), std::move(predecessor), std::move(work), pmsetWorkId_, job);
}

QCoro::Task<void> KeepAwakeSession::runPowerJob(KeepAwakeSession* self, core::LivenessToken alive,
                                                std::shared_ptr<PowerJob> predecessor,
                                                std::function<QCoro::Task<void>()> work, std::string id,
                                                std::shared_ptr<PowerJob> job) {
    std::shared_ptr<KeepAwakeTimer> turn;
    co_await NextTurn{&self->io_, &turn};
    if (predecessor) co_await PowerJobWait{predecessor.get()};
    if (alive) co_await work();
    if (alive && self->pmsetWorkId_ == id) {
        self->powerTransitionPending_ = false;
        self->releaseManualOwnerIfIdle();
        self->notifyState();
    }
    job->finish();
}

bool KeepAwakeSession::stampMatches(const EnableStamp& stamp) const {
    const std::optional<std::string> effectRevision =
        humanOwner_ ? std::optional<std::string>(humanOwner_->effectRevision()) : std::nullopt;
    return stamp.generation == sessionGeneration_ && stamp.settingsRevision == humanPowerSettingsRevision_ &&
           stamp.effectRevision == effectRevision;
}

void KeepAwakeSession::enablePmsetDisableSleep() {
    EnableStamp stamp;
    stamp.generation = sessionGeneration_;
    stamp.settingsRevision = humanPowerSettingsRevision_;
    if (humanOwner_) stamp.effectRevision = humanOwner_->effectRevision();
    stamp.actionContext = humanActionContext;
    enqueuePower([this, alive = liveness_.token(), stamp = std::move(stamp)] { return enableJob(this, alive, stamp); });
}

void KeepAwakeSession::disablePmsetDisableSleep(const std::optional<std::string>& owner) {
    std::string target = owner ? *owner : (pmsetSession_ ? pmsetSession_->owner() : sessionGeneration_);
    enqueuePower([this, alive = liveness_.token(), target = std::move(target), generation = sessionGeneration_] {
        return disableJob(this, alive, target, generation);
    });
}

void KeepAwakeSession::enableCheck(const EnableStamp& stamp, authority::NativePowerReservation* reservation) {
    if (!stampMatches(stamp) || (stamp.actionContext && !stamp.actionContext()) || !isActive() ||
        !sessionClamshellRequested_)
        sleepSwitchFailure(SleepSwitchError::stale);
    if (humanOwner_) {
        if (!humanOwner_->holdsHandle() || !reservation) ownershipStale();
        humanOwner_->requireCurrent(*reservation);
    }
}

void KeepAwakeSession::enableFailed(const EnableStamp& stamp) {
    if (!stampMatches(stamp)) return;
    sessionClamshellEffective_ = false;
    powerRecoveryRequired_ = true;
    // Nothing on screen says why the session ended.
    core::log("Caffeine", "Ending the session: lid-closed mode could not be switched on");
    stopOwnedSession(false);
}

QCoro::Task<void> KeepAwakeSession::enableJob(KeepAwakeSession* self, core::LivenessToken alive, EnableStamp stamp) {
    if (!alive || !self->stampMatches(stamp)) co_return;
    if (stamp.actionContext && !stamp.actionContext()) co_return;
    if (!self->isActive() || !self->sessionClamshellRequested_) co_return;

    std::unique_ptr<SleepSwitchInFlight> inFlight;
    std::exception_ptr scopeError;
    bool failed = false;
    try {
        if (!self->io_.sudoers()) sleepSwitchFailure(SleepSwitchError::unavailable);
        if (!self->deviceId_) sleepSwitchFailure(SleepSwitchError::unavailable);
        if (self->pmsetSession_ && self->pmsetSession_->hasPendingSnapshot())
            sleepSwitchFailure(SleepSwitchError::busy);
        if (!self->pmsetProvider_) sleepSwitchFailure(SleepSwitchError::unavailable);
        auto session = self->pmsetProvider_->makeSession(stamp.generation, *self->deviceId_);
        if (!session) sleepSwitchFailure(SleepSwitchError::unavailable);
        self->pmsetSession_ = session;
        const auto owner = self->humanOwner_;
        if (owner) {
            const auto resourceOwner = owner->resourceOwner();
            if (!resourceOwner) ownershipStale();
            session->bindPhysicalOwner(*resourceOwner);
        }
        if (!owner) {
            inFlight = session->beginEnable(
                nullptr, [&] { self->enableCheck(stamp, nullptr); },
                [&](const SleepSwitchSession::Launch& launch) {
                    self->enableCheck(stamp, nullptr);
                    return launch();
                });
        } else {
            LidReservationRelease hold{owner->reserve()};
            if (!hold.reservation) ownershipStale();
            auto* reservation = hold.reservation.get();
            try {
                owner->withEffectScope(*reservation, [&] {
                    inFlight = session->beginEnable(
                        hold.reservation, [&] { self->enableCheck(stamp, reservation); },
                        [&](const SleepSwitchSession::Launch& launch) {
                            self->enableCheck(stamp, reservation);
                            return launch();
                        });
                });
            } catch (...) {
                // A switch already under way is seen to its end before the failure counts.
                if (!inFlight) throw;
                scopeError = std::current_exception();
            }
            // The step in flight holds the lock until it ends and releases it then.
            if (inFlight) hold.reservation = nullptr;
        }
        if (!inFlight) sleepSwitchFailure(SleepSwitchError::unavailable);
    } catch (...) {
        failed = true;
    }
    if (failed) {
        if (alive) self->enableFailed(stamp);
        co_return;
    }

    try {
        co_await inFlight->finish();
    } catch (...) {
        failed = true;
    }
    if (!alive) co_return;
    if (failed || scopeError) {
        self->enableFailed(stamp);
        co_return;
    }

    try {
        const auto owner = self->humanOwner_;
        if (owner) owner->observeCurrent();
        if (!self->stampMatches(stamp)) co_return;
        if ((stamp.actionContext && !stamp.actionContext()) || !self->sessionClamshellRequested_) co_return;
        const auto applied = [self] {
            self->pmsetDisableSleepActive_ = true;
            self->sessionClamshellEffective_ = true;
            const auto& session = self->pmsetSession_;
            if (session && session->record() && !session->record()->before) {
                self->io_.clearLegacyDirty();
                self->powerRecoveryRequired_ = false;
            }
        };
        if (owner) {
            LidReservationRelease hold{owner->reserve()};
            if (!hold.reservation) ownershipStale();
            owner->withEffectScope(*hold.reservation, applied);
        } else {
            applied();
        }
    } catch (...) {
        failed = true;
    }
    if (failed) self->enableFailed(stamp);
}

QCoro::Task<void> KeepAwakeSession::disableJob(KeepAwakeSession* self, core::LivenessToken alive, std::string target,
                                               std::string generation) {
    if (!alive) co_return;
    bool staleError = false;
    bool otherError = false;
    const auto classify = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const SleepSwitchFailure& failure) {
            (failure.error() == SleepSwitchError::stale ? staleError : otherError) = true;
        } catch (...) {
            otherError = true;
        }
    };

    const auto session = self->pmsetSession_;
    if (session && session->owner() == target) {
        std::unique_ptr<SleepSwitchInFlight> inFlight;
        try {
            inFlight = session->beginRestore([] {}, [](const SleepSwitchSession::Launch& launch) { return launch(); });
        } catch (...) {
            classify(std::current_exception());
        }
        if (inFlight && !staleError && !otherError) {
            std::exception_ptr error;
            try {
                co_await inFlight->finish();
            } catch (...) {
                error = std::current_exception();
            }
            if (error) classify(error);
        }
        if (!alive) co_return;
        if (!staleError && !otherError) {
            try {
                session->restorationFinished();
                if (self->pmsetSession_ == session) self->pmsetSession_.reset();
            } catch (...) {
                classify(std::current_exception());
            }
        }
    }

    if (!staleError && !otherError && self->sessionGeneration_ == generation) {
        self->pmsetDisableSleepActive_ = false;
        if (self->deviceId_) {
            try {
                const bool leftovers = self->stopping_ && (self->anyHeld() || !self->ownedAssertions_.empty() ||
                                                           self->additionalCleanupPending());
                bool required = leftovers;
                if (self->io_.legacyDirty()) {
                    required = true;
                } else {
                    // Asked whenever the legacy flag is clear.
                    const bool pending =
                        self->pmsetProvider_ ? self->pmsetProvider_->recoveryPending(*self->deviceId_) : false;
                    required = required || pending;
                }
                self->powerRecoveryRequired_ = required;
            } catch (...) {
                classify(std::current_exception());
            }
        }
    }
    if (staleError) {
        if (self->pmsetSession_ && self->pmsetSession_->owner() == target) self->pmsetSession_.reset();
        if (self->sessionGeneration_ == generation) self->pmsetDisableSleepActive_ = false;
    } else if (otherError) {
        if (self->sessionGeneration_ == generation) self->powerRecoveryRequired_ = true;
    }
}

std::optional<std::string> KeepAwakeSession::lidClosedWorkId() const {
    if (!pmsetWork_) return std::nullopt;
    return pmsetWorkId_;
}

QCoro::Task<void> KeepAwakeSession::awaitLidClosedWork() {
    const auto job = pmsetWork_;
    if (job) co_await PowerJobWait{job.get()};
}

QCoro::Task<bool> KeepAwakeSession::stopOwnedPowerForTermination() {
    const auto alive = liveness_.token();
    if (humanOwner_) {
        try {
            if (const auto action = humanOwner_->currentAction()) humanOwner_->cancelAction(*action);
        } catch (...) {
            powerRecoveryRequired_ = true;
            co_return false;
        }
    }
    stopOwnedSession(false);
    while (pmsetWork_) {
        const std::string id = pmsetWorkId_;
        const auto job = pmsetWork_;
        co_await PowerJobWait{job.get()};
        if (!alive) co_return false;
        if (pmsetWorkId_ == id) break;
    }
    releaseManualOwnerIfIdle();
    co_return !hasLocalPowerResources() && !additionalCleanupPending() &&
        (!humanOwner_ || (!humanOwner_->holdsHandle() && !humanOwner_->hasPendingAction()));
}

}  // namespace vantorel::power::keepawake
