#include "power/intents/sleep_switch_session.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "authority/native_power_reservation.h"
#include "core/uuid.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "power/native_power_failures.h"

namespace vantorel::power {

namespace {

using SleepSwitchPhase = SleepSwitchRecord::Phase;



bool isSleepSwitchFailure(const std::exception_ptr& error, SleepSwitchError which) {
    try {
        std::rethrow_exception(error);
    } catch (const SleepSwitchFailure& failure) {
        return failure.error() == which;
    } catch (...) {
        return false;
    }
}

void markQuietlyIn(SleepSwitchJournal& journal, const SleepSwitchRecord& record, SleepSwitchPhase phase) {
    try {
        journal.mark(record, phase);
    } catch (...) {
        // Best effort after another failure: the first error is the one the caller gets.
    }
}

}  // namespace

// ---- In-flight step ----

SleepSwitchInFlight::SleepSwitchInFlight(std::shared_ptr<SleepSwitchPending> pending,
                                         std::shared_ptr<authority::NativePowerReservation> reservation,
                                         std::string deviceId, std::shared_ptr<SleepSwitchBackend> backend,
                                         std::shared_ptr<SleepSwitchJournal> journal, SleepSwitchRecord record,
                                         bool desired, bool restoring, core::Scheduler& scheduler)
    : pending_(std::move(pending)),
      reservation_(std::move(reservation)),
      deviceId_(std::move(deviceId)),
      backend_(std::move(backend)),
      journal_(std::move(journal)),
      record_(std::move(record)),
      desired_(desired),
      restoring_(restoring),
      scheduler_(scheduler) {}

// A step dropped without finish() must not keep the power lock.
SleepSwitchInFlight::~SleepSwitchInFlight() {
    if (reservation_) reservation_->release();
}

bool SleepSwitchInFlight::check() {
    return reservation_->withHeld(deviceId_, [&] {
        journal_->checked(record_);
        const std::optional<bool> reading = backend_->observe();
        return reading.has_value() && *reading == desired_;
    });
}

QCoro::Task<void> SleepSwitchInFlight::finish() {
    if (finished_) fail(SleepSwitchError::stale);
    finished_ = true;
    // The step may be dropped while it waits; none of its members is touched after that.
    const core::LivenessToken alive = liveness_.token();

    std::exception_ptr failure;
    try {
        if (pending_) {
            // Kept by the frame: the wait may outlive this step.
            const std::shared_ptr<SleepSwitchPending> pending = pending_;
            const int status = co_await pending->waitForExit();
            if (!alive) fail(SleepSwitchError::stale);
            if (status != 0) fail(SleepSwitchError::failed);
        }
        bool confirmed = false;
        for (int attempt = 0; attempt < kChecks; ++attempt) {
            if (attempt > 0) {
                co_await core::delay(scheduler_, kCheckInterval);
                if (!alive) fail(SleepSwitchError::stale);
            }
            if (check()) {
                confirmed = true;
                break;
            }
        }
        if (!confirmed) fail(SleepSwitchError::unavailable);
        journal_->mark(record_, restoring_ ? SleepSwitchPhase::restored : SleepSwitchPhase::applied);
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropped while waiting: its members are gone and its reservation was released with it.
    if (!alive) std::rethrow_exception(failure);
    if (failure) markQuietlyIn(*journal_, record_, SleepSwitchPhase::uncertain);
    reservation_->release();
    if (failure) std::rethrow_exception(failure);
}

// ---- Session ----

SleepSwitchSession::SleepSwitchSession(std::string owner, std::string runtime, std::string deviceId,
                                       std::shared_ptr<SleepSwitchBackend> backend,
                                       std::shared_ptr<SleepSwitchJournal> journal, Reserve reserve,
                                       core::Scheduler& scheduler)
    : owner_(std::move(owner)),
      runtime_(std::move(runtime)),
      deviceId_(std::move(deviceId)),
      backend_(std::move(backend)),
      journal_(std::move(journal)),
      reserve_(std::move(reserve)),
      scheduler_(scheduler) {}

SleepSwitchSession::~SleepSwitchSession() = default;

void SleepSwitchSession::markQuietly(const SleepSwitchRecord& record, SleepSwitchPhase phase) {
    markQuietlyIn(*journal_, record, phase);
}

void SleepSwitchSession::bindPhysicalOwner(const authority::NativePowerResourceOwner& owner) {
    owner.validate();
    if (!core::isMainThread() || record_ || physicalOwner_ || owner.deviceId != deviceId_)
        fail(SleepSwitchError::stale);
    if (owner.kind == authority::NativePowerResourceOwner::Kind::native &&
        (!owner.intentId || core::canonicalUuidOr(*owner.intentId) != core::canonicalUuidOr(owner_)))
        fail(SleepSwitchError::stale);
    physicalOwner_ = owner;
}

std::unique_ptr<SleepSwitchInFlight> SleepSwitchSession::beginEnable(
    std::shared_ptr<authority::NativePowerReservation> reservation, const Authorize& authorize,
    const Perform& perform) {
    if (!core::isMainThread() || record_) fail(SleepSwitchError::busy);
    if (!reservation) reservation = reserve_();
    if (!reservation) fail(SleepSwitchError::storage);

    try {
        return reservation->withHeld(deviceId_, [&]() -> std::unique_ptr<SleepSwitchInFlight> {
            if (reservation->directory() != journal_->directory()) fail(SleepSwitchError::storage);
            authorize();
            const std::optional<bool> reading = backend_->observe();
            if (!reading) fail(SleepSwitchError::unavailable);

            const int64_t now = scheduler_.clock().wallMillis();
            record_ = journal_->reserve(owner_, runtime_, physicalOwner_, *reading, now);
            if (*reading) {
                // Sleep is already off: nothing to launch, finish() only confirms it.
                return std::make_unique<SleepSwitchInFlight>(nullptr, reservation, deviceId_, backend_, journal_,
                                                             *record_, true, false, scheduler_);
            }

            journal_->mark(*record_, SleepSwitchPhase::launching);
            record_->phase = SleepSwitchPhase::launching;
            try {
                authorize();
            } catch (...) {
                markQuietly(*record_, SleepSwitchPhase::abandoned);
                record_.reset();
                throw;
            }

            bool attempted = false;
            const Launch launch = [&]() -> std::shared_ptr<SleepSwitchPending> {
                // One guardian run per step, whatever the caller's guard does.
                if (attempted) fail(SleepSwitchError::busy);
                attempted = true;
                return backend_->launch(true, *reservation, deviceId_);
            };
            std::shared_ptr<SleepSwitchPending> pending;
            try {
                pending = perform(launch);
            } catch (...) {
                if (attempted) {
                    markQuietly(*record_, SleepSwitchPhase::uncertain);
                } else {
                    markQuietly(*record_, SleepSwitchPhase::abandoned);
                    record_.reset();
                }
                throw;
            }
            return std::make_unique<SleepSwitchInFlight>(std::move(pending), reservation, deviceId_, backend_,
                                                         journal_, *record_, true, false, scheduler_);
        });
    } catch (...) {
        reservation->release();
        throw;
    }
}

std::unique_ptr<SleepSwitchInFlight> SleepSwitchSession::beginRestore(const Authorize& authorize,
                                                                      const Perform& perform) {
    if (!core::isMainThread()) fail(SleepSwitchError::stale);
    if (!record_) return nullptr;
    std::shared_ptr<authority::NativePowerReservation> reservation = reserve_();
    if (!reservation) fail(SleepSwitchError::storage);

    try {
        return reservation->withHeld(deviceId_, [&]() -> std::unique_ptr<SleepSwitchInFlight> {
            if (reservation->directory() != journal_->directory()) fail(SleepSwitchError::storage);
            SleepSwitchRecord head = journal_->checked(*record_);
            const auto nothingOwed = [&] {
                record_.reset();
                reservation->release();
                return nullptr;
            };
            if (head.closed()) return nothingOwed();
            if (head.phase == SleepSwitchPhase::prepared) {
                journal_->mark(head, SleepSwitchPhase::abandoned);
                return nothingOwed();
            }

            authorize();
            const std::optional<bool> reading = backend_->observe();
            if (!reading) fail(SleepSwitchError::unavailable);
            // A restore never switches sleep off again.
            if (!*reading) {
                journal_->mark(head, SleepSwitchPhase::abandoned);
                return nothingOwed();
            }
            if (head.before) {
                // Sleep was off before the record: confirm it still is, launch nothing.
                return std::make_unique<SleepSwitchInFlight>(nullptr, reservation, deviceId_, backend_, journal_,
                                                             head, true, true, scheduler_);
            }

            journal_->mark(head, SleepSwitchPhase::restoring);
            head.phase = SleepSwitchPhase::restoring;
            record_->phase = SleepSwitchPhase::restoring;
            authorize();
            bool attempted = false;
            const Launch launch = [&]() -> std::shared_ptr<SleepSwitchPending> {
                if (attempted) fail(SleepSwitchError::busy);
                attempted = true;
                return backend_->launch(false, *reservation, deviceId_);
            };
            std::shared_ptr<SleepSwitchPending> pending = perform(launch);
            return std::make_unique<SleepSwitchInFlight>(std::move(pending), reservation, deviceId_, backend_,
                                                         journal_, head, false, true, scheduler_);
        });
    } catch (...) {
        // The journal moved on: the record is no longer this session's to restore.
        if (isSleepSwitchFailure(std::current_exception(), SleepSwitchError::stale)) record_.reset();
        reservation->release();
        throw;
    }
}

void SleepSwitchSession::restorationFinished() {
    if (!record_) return;
    const SleepSwitchRecord head = journal_->checked(*record_);
    if (!head.closed()) fail(SleepSwitchError::unavailable);
    record_.reset();
}

}  // namespace vantorel::power
