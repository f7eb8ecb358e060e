#include "power/intents/native_power_controller.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <exception>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_effect_fence.h"
#include "operations/native_operation_completion.h"
#include "operations/native_typed_operation_ref.h"
#include "power/intents/native_brightness_continuation.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/intents/sleep_switch_session.h"
#include "power/native_power_failures.h"
#include "power/ownership/native_power_owner_session.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::power {

using authority::NativePowerCancellationReason;
using authority::NativePowerIntentError;
using authority::NativePowerIntentFailure;
using authority::NativePowerIntentRecord;
using Continuation = authority::CapabilityLeasePersistence::PowerContinuation;
using Purpose = authority::NativePowerContinuationPurpose;
using SessionPhase = NativePowerSessionPhase;
using EffectResult = authority::NativeOperationEffectResult;

namespace {


const protocol::NativeTypedOperation::KeepAwake* keepAwakeOf(const protocol::NativeTypedOperation& operation) {
    return std::get_if<protocol::NativeTypedOperation::KeepAwake>(&operation.payload);
}

// Gives the power lock up on every way out unless it was handed on.
class ReleaseUnlessKept {
public:
    explicit ReleaseUnlessKept(std::shared_ptr<authority::NativePowerReservation> reservation)
        : reservation_(std::move(reservation)) {}
    ~ReleaseUnlessKept() {
        if (!kept_ && reservation_) reservation_->release();
    }
    ReleaseUnlessKept(const ReleaseUnlessKept&) = delete;
    ReleaseUnlessKept& operator=(const ReleaseUnlessKept&) = delete;
    void keep() { kept_ = true; }

private:
    std::shared_ptr<authority::NativePowerReservation> reservation_;
    bool kept_ = false;
};

}  // namespace

// A main-thread result that any number of tasks may await, before or after it is set; waiters
// are resumed through the scheduler, never inline.
class NativePowerController::Job {
public:
    explicit Job(core::Scheduler& scheduler) : scheduler_(scheduler) {}

    bool isDone() const { return result_.has_value(); }
    std::optional<bool> result() const { return result_; }

    void finish(bool value) {
        if (result_) return;
        result_ = value;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto handle : waiters) scheduler_.post([handle] { handle.resume(); });
    }

    struct Awaiter {
        Job& job;
        bool await_ready() const noexcept { return job.result_.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) { job.waiters_.push_back(handle); }
        bool await_resume() const noexcept { return job.result_.value_or(false); }
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    core::Scheduler& scheduler_;
    std::optional<bool> result_;
    std::vector<std::coroutine_handle<>> waiters_;
};

struct NativePowerController::Session {
    std::shared_ptr<NativePowerIntentPreparation> preparation;
    NativePowerIntentRecord record;
    std::shared_ptr<authority::CapabilityLeasePersistence> store;
    authority::ConnectionEpoch connection;
    ContextActive contextActive;
    std::shared_ptr<operations::NativeOperationCompletion> completion;
    std::shared_ptr<Continuation> assertionPermission;
    std::shared_ptr<Continuation> dimPermission;
    std::shared_ptr<NativePowerAssertionSession> assertions;
    std::shared_ptr<SleepSwitchSession> pmset;
    std::shared_ptr<SleepSwitchInFlight> flight;
    std::shared_ptr<NativeBrightnessSession> brightness;
    std::shared_ptr<Job> startup;
    std::shared_ptr<Job> cleanup;
    bool cleanupRunning = false;
    std::optional<NativePowerCancellationReason> pendingCancellation;
    std::shared_ptr<NativePowerTimer> timer;
    bool valid = true;
    SessionPhase phase = SessionPhase::starting;
    bool clamshellEffective = false;
    bool dimmed = false;
    std::string dimStatus = "waiting_for_idle";
    std::optional<bool> audio;
    double lastAssertionCheck = -std::numeric_limits<double>::infinity();
    // The owner session behind the preparation's ownership.
    std::shared_ptr<NativePowerOwnerSession> owner;

    bool isLive(const NativePowerController& controller) const {
        return controller.current_.get() == this && valid && phase == SessionPhase::active;
    }
};

// ---- Construction ----

NativePowerController::NativePowerController(NativePowerControllerIO io, core::Scheduler& scheduler)
    : io_(std::move(io)), scheduler_(scheduler), runtime_(core::uuidUpper()) {
    if (io_.observeWake) {
        wakeObserver_ = io_.observeWake([this, alive = liveness_.token()] {
            if (alive) cycle(true);
        });
    }
}

NativePowerController::~NativePowerController() {
    if (current_ && current_->timer) current_->timer->invalidate();
    if (wakeObserver_ && io_.removeWake) io_.removeWake(*wakeObserver_);
}

void NativePowerController::changed() const {
    if (onStateChange) onStateChange();
}

std::optional<authority::NativePowerSettings> NativePowerController::currentSettings() const {
    if (!current_) return std::nullopt;
    return current_->record.settings;
}

std::optional<NativePowerIntentRecord> NativePowerController::currentRecord() const {
    if (!current_) return std::nullopt;
    return current_->record;
}

std::optional<std::string> NativePowerController::dimStatus() const {
    if (!current_) return std::nullopt;
    return current_->dimStatus;
}

std::optional<bool> NativePowerController::audioRunning() const {
    if (!current_) return std::nullopt;
    return current_->audio;
}

// ---- Admission ----

operations::NativePreparedOperation NativePowerController::prepare(
    const operations::NativeTypedOperationView& operation, const std::string& deviceId,
    std::shared_ptr<authority::CapabilityLeasePersistence> store, const authority::ConnectionEpoch& connection,
    ContextActive contextActive) {
    const auto* typed = dynamic_cast<const operations::NativeTypedOperationRef*>(&operation);
    if (typed == nullptr) fail(NativePowerIntentError::busy);
    return prepare(typed->operation(), deviceId, std::move(store), connection, std::move(contextActive));
}

operations::NativePreparedOperation NativePowerController::prepare(
    const protocol::NativeTypedOperation& operation, const std::string& deviceId,
    std::shared_ptr<authority::CapabilityLeasePersistence> store, const authority::ConnectionEpoch& connection,
    ContextActive contextActive) {
    if (!core::isMainThread() || !contextActive || !contextActive()) fail(NativePowerIntentError::busy);
    if (humanHandoff_) fail(NativePowerIntentError::busy);
    if (!io_.legacyIdle()) fail(NativePowerIntentError::busy);
    const auto* keepAwake = keepAwakeOf(operation);
    if (keepAwake == nullptr || !store) fail(NativePowerIntentError::busy);
    if (keepAwake->enabled) {
        if (current_) fail(NativePowerIntentError::busy);
        if (keepAwake->clamshell.value_or(false) && !(io_.laptop() && io_.pmsetSupported())) {
            throw operations::NativeDispatchFailure(operations::NativeDispatchError::unsupported);
        }
    }

    auto reservation = io_.reserve(deviceId);
    const std::string id = core::uuidUpper();
    std::shared_ptr<NativePowerOwnerSession> owner;
    if (keepAwake->enabled) {
        try {
            owner = io_.makeOwnership(id, runtime_, deviceId, *reservation);
        } catch (...) {
            reservation->release();
            throw;
        }
    }
    auto preparation = std::make_shared<NativePowerIntentPreparation>(reservation, runtime_, id, owner);

    std::erase_if(pendingPreparations_, [](const auto& entry) { return entry.second.value.expired(); });
    pendingPreparations_[id] = PendingPreparation{preparation};

    auto prepared = std::make_shared<Prepared>(
        Prepared{preparation, operation, deviceId, std::move(store), connection, std::move(contextActive), owner});
    preparation->setAdmitter([this, alive = liveness_.token(), weak = std::weak_ptr<Prepared>(prepared)](
                                 const NativePowerIntentPreparation::AdmissionRequest& request) {
        auto held = weak.lock();
        if (!alive || !held) failStale();
        return admit(*held, request);
    });

    operations::NativePreparedOperation result;
    result.powerIntent = preparation;
    result.start = [this, alive = liveness_.token(), prepared](
                       operations::NativeEffectFence& fence,
                       const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
        if (!alive) failStale();
        return start(*prepared, fence, completion);
    };
    return result;
}

void NativePowerController::liveCheck(const ContextActive& contextActive) const {
    if (!core::isMainThread() || !contextActive() || humanHandoff_ || !io_.legacyIdle()) failStale();
}

std::pair<NativePowerIntentRecord, std::function<void()>> NativePowerController::admit(
    const Prepared& prepared, const NativePowerIntentPreparation::AdmissionRequest& request) {
    liveCheck(prepared.contextActive);
    const auto& binding = request.binding;
    binding.validate();
    if (binding.action != "keep-awake:set" || binding.deviceId != prepared.deviceId) failStale();
    const auto decoded = protocol::NativeTypedOperation::decode(binding.action, request.parametersJson);
    if (!decoded || !(*decoded == prepared.operation)) failStale();

    NativePowerIntentRecord draft;
    draft.id = prepared.preparation->id();
    draft.binding = binding;
    draft.executionId = request.executionId;
    draft.attempt = request.attempt;
    draft.deviceEpoch = prepared.connection.id;
    draft.runtimeInstance = runtime_;
    draft.parametersJson = request.parametersJson;
    draft.settings = authority::NativePowerSettings::decode(request.parametersJson);
    draft.createdAt = io_.wall();
    draft.createdUptime = io_.uptime();
    if (!std::isfinite(draft.createdUptime)) failStale();
    if (draft.settings.durationMinutes) {
        draft.expiresAt = draft.createdAt + *draft.settings.durationMinutes * 60'000;
        draft.deadlineUptime = draft.createdUptime + static_cast<double>(*draft.settings.durationMinutes) * 60.0;
    }
    draft.state = NativePowerIntentRecord::State::prepared;

    auto& reservation = *prepared.preparation->heldReservation();
    auto stored = reservation.withHeld(
        prepared.deviceId, [&] { return authority::admitPowerIntent(*prepared.store, draft, prepared.connection); });
    std::function<void()> check = [this, alive = liveness_.token(), contextActive = prepared.contextActive] {
        if (!alive) failStale();
        liveCheck(contextActive);
    };
    return {std::move(stored), std::move(check)};
}

// ---- Start ----

NativePowerIntentRecord NativePowerController::readAdmitted(const Prepared& prepared) const {
    auto record = prepared.preparation->admittedRecord();
    if (!core::isMainThread() || !core::sameUuid(record.runtimeInstance, prepared.preparation->runtimeInstance()) ||
        record.deviceEpoch != prepared.connection.id || !record.settings.enabled) {
        failStale();
    }
    if (authority::CapabilityLeasePersistence::deviceKey(record.binding.deviceId) != prepared.store->deviceKey()) {
        failStale();
    }
    return record;
}

EffectResult NativePowerController::start(const Prepared& prepared, operations::NativeEffectFence& fence,
                                          const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
    auto& preparation = *prepared.preparation;
    pendingPreparations_.erase(preparation.id());
    ReleaseUnlessKept release(preparation.heldReservation());

    const auto record = preparation.admittedRecord();
    fence.requirePowerIntent(record);
    preparation.requireLiveInitial(record);
    if (!prepared.contextActive() || humanHandoff_) failStale();
    if (!io_.legacyIdle() || record.binding.deviceId != prepared.deviceId ||
        !core::sameUuid(record.runtimeInstance, runtime_)) {
        failStale();
    }
    const auto own = protocol::NativeTypedOperation::decode(record.binding.action, record.parametersJson);
    if (!own) throw core::NativeFailure<protocol::NativeParametersError>(own.error());
    if (!(*own == prepared.operation)) failStale();

    if (!record.settings.enabled) return startDisabling(prepared, record, fence, completion);
    EffectResult result = startEnabling(prepared, fence, completion);
    if (current_ && current_->flight) release.keep();
    return result;
}

EffectResult NativePowerController::startDisabling(
    const Prepared& prepared, const NativePowerIntentRecord& record, operations::NativeEffectFence& fence,
    const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
    if (!current_) return EffectResult{EffectResult::Kind::succeeded, record.id};
    if (current_->record.binding.accountId != record.binding.accountId ||
        current_->record.binding.deviceId != prepared.deviceId) {
        fail(NativePowerIntentError::busy);
    }
    std::shared_ptr<Job> cleanup;
    fence.step([&] { prepared.preparation->requireLiveInitial(record); },
               [&] { cleanup = stop(current_, NativePowerCancellationReason::ownerStopped, false); });
    completeAfterCleanup(cleanup, record.id, completion);
    return EffectResult{EffectResult::Kind::accepted, record.id};
}

QCoro::Task<void> NativePowerController::completeAfterCleanup(
    std::shared_ptr<Job> cleanup, std::string reference,
    std::shared_ptr<operations::NativeOperationCompletion> completion) {
    const bool released = co_await *cleanup;
    if (!completion) co_return;
    if (released) {
        completion->completed(reference);
    } else {
        completion->failed();
    }
}

EffectResult NativePowerController::startEnabling(
    const Prepared& prepared, operations::NativeEffectFence& fence,
    const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
    if (current_) fail(NativePowerIntentError::busy);
    const auto record = readAdmitted(prepared);
    auto& preparation = *prepared.preparation;
    auto session = std::make_shared<Session>();
    session->preparation = prepared.preparation;
    session->record = record;
    session->store = prepared.store;
    session->connection = prepared.connection;
    session->contextActive = prepared.contextActive;
    session->completion = completion;
    session->owner = prepared.owner;
    session->assertionPermission =
        std::make_shared<Continuation>(prepared.store, prepared.connection, record, Purpose::assertions, io_.wall,
                                       io_.uptime, preparation.ownership());
    current_ = session;

    try {
        if (!session->owner) throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
        auto& reservation = *preparation.heldReservation();
        session->owner->requireIntent(record);
        session->owner->acquireInitial(reservation);
        session->owner->withEffectScope(reservation, [&] { effectScope(session, prepared, fence); });
    } catch (...) {
        stop(session, NativePowerCancellationReason::connectionWithdrawn, false);
        throw;
    }
    session->startup = std::make_shared<Job>(scheduler_);
    runStartup(this, liveness_.token(), scheduler_, session, completion, session->startup);
    changed();
    return EffectResult{EffectResult::Kind::accepted, record.id};
}

void NativePowerController::effectScope(const std::shared_ptr<Session>& session, const Prepared& prepared,
                                        operations::NativeEffectFence& fence) {
    auto& preparation = *prepared.preparation;
    auto reservation = preparation.heldReservation();
    const auto& record = session->record;

    if (record.settings.dimWhenIdle) {
        session->brightness = io_.makeBrightness(record.id, prepared.deviceId, *reservation);
        session->brightness->claimInitial(preparation, fence, io_.wall());
        const auto again = readAdmitted(prepared);
        auto dim = std::make_shared<Continuation>(prepared.store, prepared.connection, again, Purpose::dimming,
                                                  io_.wall, io_.uptime, preparation.ownership());
        session->brightness->bindContinuation(dimmingContinuation(dim));
        session->dimPermission = std::move(dim);
    }

    const auto admitted = preparation.admittedRecord();
    if (!core::isMainThread() || !admitted.settings.enabled ||
        !core::sameUuid(admitted.runtimeInstance, preparation.runtimeInstance())) {
        throw operations::NativeDispatchFailure(operations::NativeDispatchError::unsupported);
    }
    reservation->withHeld(record.binding.deviceId, [&] {
        // A start that fails part-way leaves what it holds where the cleanup finds it.
        session->assertions = NativePowerAssertionSession::start(
            preparation, fence, io_.assertions, true,
            [session](std::shared_ptr<NativePowerAssertionSession> partial) {
                session->assertions = std::move(partial);
            },
            io_.wall, io_.uptime);
    });

    if (record.settings.clamshell) {
        session->pmset = io_.makePmset(record.id, prepared.deviceId, *reservation);
        const auto owner = session->owner ? session->owner->resourceOwner() : std::nullopt;
        if (!owner) throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
        session->pmset->bindPhysicalOwner(*owner);
        auto authorize = [this, alive = liveness_.token(), session, &fence, &preparation, record] {
            if (!alive || current_ != session || !session->valid || !session->contextActive()) failStale();
            fence.requirePowerIntent(record);
            preparation.requireLiveInitial(record);
        };
        session->flight = session->pmset->beginEnable(reservation, authorize,
                                                      [&fence, authorize](const SleepSwitchSession::Launch& launch) {
                                                          return fence.step(authorize, [&] { return launch(); });
                                                      });
    }
}

QCoro::Task<void> NativePowerController::runStartup(NativePowerController* self, core::LivenessToken alive,
                                                    core::Scheduler& scheduler, std::shared_ptr<Session> session,
                                                    std::shared_ptr<operations::NativeOperationCompletion> completion,
                                                    std::shared_ptr<Job> done) {
    // Runs after start has returned and given the preparation's lock up.
    co_await core::yieldToMain(scheduler);
    if (!alive) {
        done->finish(false);
        co_return;
    }
    if (session->flight) {
        bool finished = true;
        try {
            co_await session->flight->finish();
        } catch (...) {
            finished = false;
        }
        if (!alive) {
            done->finish(false);
            co_return;
        }
        if (!finished) {
            if (completion) completion->failed();
            self->stop(session, NativePowerCancellationReason::connectionWithdrawn, true);
            session->startup.reset();
            done->finish(false);
            co_return;
        }
        session->flight.reset();
        session->clamshellEffective = true;
    }

    std::shared_ptr<authority::NativePowerReservation> reservation;
    try {
        if (self->current_ != session || !session->valid || !session->contextActive()) failStale();
        reservation = self->io_.reserve(session->record.binding.deviceId);
        session->assertionPermission->checkInitialCompletion(*reservation);
        if (!completion || !completion->completed(session->record.id)) {
            throw authority::NativeOperationFailure(authority::NativeOperationError::outcomeUncertain);
        }
        session->assertionPermission->withFence(*reservation, [&](authority::NativePowerContinuationFence&) {
            if (self->current_ != session || !session->valid || !session->contextActive()) failStale();
            session->phase = SessionPhase::active;
            session->lastAssertionCheck = self->io_.uptime();
        });
    } catch (...) {
        if (reservation) reservation->release();
        if (completion) completion->failed();
        self->stop(session, NativePowerCancellationReason::connectionWithdrawn, true);
        session->startup.reset();
        done->finish(false);
        co_return;
    }
    self->schedule(session);
    self->changed();
    reservation->release();
    session->startup.reset();
    done->finish(true);
}

// ---- Refresh ----

void NativePowerController::schedule(const std::shared_ptr<Session>& session) {
    if (!session || !session->isLive(*this)) return;
    if (session->timer) session->timer->invalidate();
    session->timer = io_.timer(nativePowerRefreshInterval(session->dimmed),
                               [this, alive = liveness_.token(), weak = std::weak_ptr<Session>(session)] {
                                   auto held = weak.lock();
                                   if (!alive || !held || !held->isLive(*this)) return;
                                   cycle(false);
                               });
}

void NativePowerController::cycle(bool wake) {
    auto session = current_;
    if (!session || !session->isLive(*this)) return;
    const bool dimmedBefore = session->dimmed;
    const std::string statusBefore = session->dimStatus;
    const std::optional<bool> audioBefore = session->audio;
    const auto& record = session->record;
    const auto& settings = record.settings;

    std::shared_ptr<authority::NativePowerReservation> reservation;
    auto requireSleepSwitch = [&] {
        if (settings.clamshell && io_.observePmset() != std::optional<bool>(true)) {
            throw SleepSwitchFailure(SleepSwitchError::unavailable);
        }
    };
    try {
        if (!session->contextActive()) failStale();
        requireSleepSwitch();
        reservation = io_.reserve(record.binding.deviceId);
        session->assertionPermission->withFence(*reservation, [&](authority::NativePowerContinuationFence&) {
            if (current_ != session || !session->valid || !session->contextActive()) failStale();
        });
        if (wake || io_.uptime() - session->lastAssertionCheck >= kNativePowerAssertionRefreshSeconds) {
            if (session->assertions) {
                if (session->assertions->isClosed() || !core::isMainThread()) failStale();
                try {
                    auto continuation = assertionContinuation(session->assertionPermission);
                    session->assertions->refresh(*continuation, *reservation);
                } catch (...) {
                    try {
                        session->assertions->close();
                    } catch (...) {
                    }
                    throw;
                }
            }
            session->lastAssertionCheck = io_.uptime();
        }
        requireSleepSwitch();
        reservation->release();
        reservation.reset();

        if (session->brightness) {
            session->audio = io_.audioRunning();
            const auto idle = io_.idleSeconds();
            const double now = io_.uptime();
            const auto decision = nativePowerDimDecision(settings, record.createdUptime, session->audio, idle, now);
            if (decision.dim) {
                if (!session->dimmed) {
                    session->brightness->dim(io_.wall());
                    session->dimmed = true;
                }
            } else if (session->dimmed) {
                session->brightness->restore();
                session->dimmed = false;
            }
            session->dimStatus = decision.status;
        }
    } catch (const NativePowerIntentFailure& failure) {
        if (reservation) reservation->release();
        if (failure.error() == NativePowerIntentError::busy) {
            schedule(session);
        } else {
            stop(session, NativePowerCancellationReason::connectionWithdrawn, true);
        }
        return;
    } catch (...) {
        if (reservation) reservation->release();
        stop(session, NativePowerCancellationReason::connectionWithdrawn, true);
        return;
    }
    schedule(session);
    if (session->dimmed != dimmedBefore || session->dimStatus != statusBefore || session->audio != audioBefore) {
        changed();
    }
}

// ---- Stop ----

std::shared_ptr<NativePowerController::Job> NativePowerController::stop(const std::shared_ptr<Session>& session,
                                                                        NativePowerCancellationReason reason,
                                                                        bool persist) {
    session->valid = false;
    session->phase = SessionPhase::stopping;
    if (session->timer) session->timer->invalidate();
    session->timer.reset();
    if (session->assertionPermission) session->assertionPermission->stop();
    if (session->dimPermission) session->dimPermission->stop();
    if (auto ownership = session->preparation->ownership()) ownership->invalidate();
    if (persist) session->pendingCancellation = reason;
    if (session->cleanupRunning && session->cleanup) return session->cleanup;
    session->cleanupRunning = true;
    session->cleanup = std::make_shared<Job>(scheduler_);
    runCleanup(this, liveness_.token(), scheduler_, session, session->cleanup);
    changed();
    return session->cleanup;
}

QCoro::Task<void> NativePowerController::runCleanup(NativePowerController* self, core::LivenessToken alive,
                                                    core::Scheduler& scheduler, std::shared_ptr<Session> session,
                                                    std::shared_ptr<Job> done) {
    // Never inside the caller's own step: the lock it may hold is given up first.
    co_await core::yieldToMain(scheduler);
    if (session->pendingCancellation) {
        try {
            session->store->cancelPowerIntent(session->record.id, *session->pendingCancellation, session->connection);
        } catch (...) {
        }
    }
    auto closeAssertions = [&] {
        if (!session->assertions) return;
        try {
            session->assertions->close();
        } catch (...) {
        }
    };
    closeAssertions();
    if (auto startup = session->startup) co_await *startup;
    if (!alive) {
        done->finish(false);
        co_return;
    }

    if (session->brightness) {
        try {
            session->brightness->restore();
            session->dimmed = false;
        } catch (...) {
        }
    } else {
        session->dimmed = false;
    }
    closeAssertions();
    if (session->pmset) {
        bool restored = true;
        try {
            auto flight =
                session->pmset->beginRestore([] {}, [](const SleepSwitchSession::Launch& launch) { return launch(); });
            if (flight) co_await flight->finish();
        } catch (...) {
            restored = false;
        }
        if (!alive) {
            done->finish(false);
            co_return;
        }
        if (restored) {
            try {
                session->pmset->restorationFinished();
                session->clamshellEffective = false;
            } catch (...) {
            }
        }
    }

    auto recoveryRequired = [&] {
        session->cleanupRunning = false;
        session->phase = SessionPhase::recoveryRequired;
        self->changed();
        done->finish(false);
    };
    if ((session->brightness && session->brightness->hasPendingSnapshot()) ||
        (session->assertions && !session->assertions->handles().empty()) ||
        (session->pmset && session->pmset->hasPendingSnapshot())) {
        recoveryRequired();
        co_return;
    }
    if (auto ownership = session->preparation->ownership()) {
        try {
            auto reservation = self->io_.reserve(session->record.binding.deviceId);
            try {
                ownership->releaseAfterCleanup(*reservation);
            } catch (...) {
            }
            reservation->release();
        } catch (...) {
        }
        if (ownership->hasPendingOwnership()) {
            recoveryRequired();
            co_return;
        }
    }
    session->cleanupRunning = false;
    if (self->current_ == session) self->current_.reset();
    self->changed();
    done->finish(true);
}

void NativePowerController::withdraw(const authority::NativeOperationBinding& binding) {
    if (current_ && current_->record.binding == binding) {
        stop(current_, NativePowerCancellationReason::connectionWithdrawn, true);
    }
}

void NativePowerController::disconnect(const std::optional<std::string>& deviceEpoch) {
    if (current_ && (!deviceEpoch || *deviceEpoch == current_->record.deviceEpoch)) {
        stop(current_, NativePowerCancellationReason::deviceDisconnected, true);
    }
}

// ---- Hand-off ----

std::string NativePowerController::beginHumanHandoff(const std::string& token, bool stopExisting) {
    humanHandoff_ = token;
    for (auto& [id, pending] : pendingPreparations_) {
        if (auto preparation = pending.value.lock()) preparation->heldReservation()->release();
    }
    pendingPreparations_.clear();
    if (stopExisting && current_) stop(current_, NativePowerCancellationReason::humanTakeover, true);
    changed();
    return token;
}

bool NativePowerController::isCurrentHumanHandoff(const std::string& token) const {
    return humanHandoff_ && *humanHandoff_ == token;
}

QCoro::Task<bool> NativePowerController::awaitCleanup() {
    if (!current_) co_return true;
    auto cleanup = current_->cleanup;
    if (!cleanup) co_return false;
    auto alive = liveness_.token();
    const bool released = co_await *cleanup;
    co_return released&& alive && !current_;
}

void NativePowerController::finishHumanHandoff(const std::string& token) {
    if (!isCurrentHumanHandoff(token)) return;
    humanHandoff_.reset();
    changed();
}

// ---- Status ----

std::optional<protocol::KeepAwakeStatusResult> NativePowerController::getStatus() const {
    if (!current_) return std::nullopt;
    NativePowerSessionState state;
    state.record = current_->record;
    state.phase = current_->phase;
    state.valid = current_->valid;
    state.clamshellEffective = current_->clamshellEffective;
    state.dimmed = current_->dimmed;
    const double uptime = io_.uptime();
    const std::int64_t wall = io_.wall();
    return nativePowerStatus(state, io_.pmsetSupported(), uptime, wall);
}

NativeMCPPowerCommandSnapshot NativePowerController::humanCommandSnapshot() const {
    NativeMCPPowerCommandSnapshot snapshot;
    snapshot.runtime = runtime_;
    snapshot.handoff = humanHandoff_;
    for (const auto& [id, pending] : pendingPreparations_)
        snapshot.pendingPreparations.push_back(core::canonicalUuidOr(id));
    std::sort(snapshot.pendingPreparations.begin(), snapshot.pendingPreparations.end());
    if (current_) {
        snapshot.record = current_->record;
        if (auto ownership = current_->preparation->ownership()) snapshot.physicalOwner = ownership->resourceOwner();
        snapshot.phase = std::string(toString(current_->phase));
        snapshot.valid = current_->valid;
    }
    return snapshot;
}

}  // namespace vantorel::power
