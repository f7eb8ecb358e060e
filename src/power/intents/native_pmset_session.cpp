#include "power/intents/native_pmset_session.h"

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

using PmsetPhase = NativePmsetRecord::Phase;



bool isPmsetFailure(const std::exception_ptr& error, NativePmsetError which) {
    try {
        std::rethrow_exception(error);
    } catch (const NativePmsetFailure& failure) {
        return failure.error() == which;
    } catch (...) {
        return false;
    }
}

void markQuietlyIn(NativePmsetJournal& journal, const NativePmsetRecord& record, PmsetPhase phase) {
    try {
        journal.mark(record, phase);
    } catch (...) {
        // Best effort after another failure: the first error is the one the caller gets.
    }
}

}  // namespace

// ---- In-flight step ----

NativePmsetInFlight::NativePmsetInFlight(std::shared_ptr<NativePmsetPending> pending,
                                         std::shared_ptr<authority::NativePowerReservation> reservation,
                                         std::string deviceId, std::shared_ptr<NativePmsetBackend> backend,
                                         std::shared_ptr<NativePmsetJournal> journal, NativePmsetRecord record,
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
NativePmsetInFlight::~NativePmsetInFlight() {
    if (reservation_) reservation_->release();
}

bool NativePmsetInFlight::check() {
    return reservation_->withHeld(deviceId_, [&] {
        journal_->checked(record_);
        const std::optional<bool> reading = backend_->observe();
        return reading.has_value() && *reading == desired_;
    });
}

QCoro::Task<void> NativePmsetInFlight::finish() {
    if (finished_) fail(NativePmsetError::stale);
    finished_ = true;
    // The step may be dropped while it waits; none of its members is touched after that.
    const core::LivenessToken alive = liveness_.token();

    std::exception_ptr failure;
    try {
        if (pending_) {
            // Kept by the frame: the wait may outlive this step.
            const std::shared_ptr<NativePmsetPending> pending = pending_;
            const int status = co_await pending->waitForExit();
            if (!alive) fail(NativePmsetError::stale);
            if (status != 0) fail(NativePmsetError::failed);
        }
        bool confirmed = false;
        for (int attempt = 0; attempt < kChecks; ++attempt) {
            if (attempt > 0) {
                co_await core::delay(scheduler_, kCheckInterval);
                if (!alive) fail(NativePmsetError::stale);
            }
            if (check()) {
                confirmed = true;
                break;
            }
        }
        if (!confirmed) fail(NativePmsetError::unavailable);
        journal_->mark(record_, restoring_ ? PmsetPhase::restored : PmsetPhase::applied);
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropped while waiting: its members are gone and its reservation was released with it.
    if (!alive) std::rethrow_exception(failure);
    if (failure) markQuietlyIn(*journal_, record_, PmsetPhase::uncertain);
    reservation_->release();
    if (failure) std::rethrow_exception(failure);
}

// ---- Session ----

NativePmsetSession::NativePmsetSession(std::string owner, std::string runtime, std::string deviceId,
                                       std::shared_ptr<NativePmsetBackend> backend,
                                       std::shared_ptr<NativePmsetJournal> journal, Reserve reserve,
                                       core::Scheduler& scheduler)
    : owner_(std::move(owner)),
      runtime_(std::move(runtime)),
      deviceId_(std::move(deviceId)),
      backend_(std::move(backend)),
      journal_(std::move(journal)),
      reserve_(std::move(reserve)),
      scheduler_(scheduler) {}

NativePmsetSession::~NativePmsetSession() = default;

void NativePmsetSession::markQuietly(const NativePmsetRecord& record, PmsetPhase phase) {
    markQuietlyIn(*journal_, record, phase);
}

void NativePmsetSession::bindPhysicalOwner(const authority::NativePowerResourceOwner& owner) {
    owner.validate();
    if (!core::isMainThread() || record_ || physicalOwner_ || owner.deviceId != deviceId_)
        fail(NativePmsetError::stale);
    if (owner.kind == authority::NativePowerResourceOwner::Kind::native &&
        (!owner.intentId || core::canonicalUuidOr(*owner.intentId) != core::canonicalUuidOr(owner_)))
        fail(NativePmsetError::stale);
    physicalOwner_ = owner;
}

std::unique_ptr<NativePmsetInFlight> NativePmsetSession::beginEnable(
    std::shared_ptr<authority::NativePowerReservation> reservation, const Authorize& authorize,
    const Perform& perform) {
    if (!core::isMainThread() || record_) fail(NativePmsetError::busy);
    if (!reservation) reservation = reserve_();
    if (!reservation) fail(NativePmsetError::storage);

    try {
        return reservation->withHeld(deviceId_, [&]() -> std::unique_ptr<NativePmsetInFlight> {
            if (reservation->directory() != journal_->directory()) fail(NativePmsetError::storage);
            authorize();
            const std::optional<bool> reading = backend_->observe();
            if (!reading) fail(NativePmsetError::unavailable);

            const int64_t now = scheduler_.clock().wallMillis();
            record_ = journal_->reserve(owner_, runtime_, physicalOwner_, *reading, now);
            if (*reading) {
                // Sleep is already off: nothing to launch, finish() only confirms it.
                return std::make_unique<NativePmsetInFlight>(nullptr, reservation, deviceId_, backend_, journal_,
                                                             *record_, true, false, scheduler_);
            }

            journal_->mark(*record_, PmsetPhase::launching);
            record_->phase = PmsetPhase::launching;
            try {
                authorize();
            } catch (...) {
                markQuietly(*record_, PmsetPhase::abandoned);
                record_.reset();
                throw;
            }

            bool attempted = false;
            const Launch launch = [&]() -> std::shared_ptr<NativePmsetPending> {
                // One guardian run per step, whatever the caller's guard does.
                if (attempted) fail(NativePmsetError::busy);
                attempted = true;
                return backend_->launch(true, *reservation, deviceId_);
            };
            std::shared_ptr<NativePmsetPending> pending;
            try {
                pending = perform(launch);
            } catch (...) {
                if (attempted) {
                    markQuietly(*record_, PmsetPhase::uncertain);
                } else {
                    markQuietly(*record_, PmsetPhase::abandoned);
                    record_.reset();
                }
                throw;
            }
            return std::make_unique<NativePmsetInFlight>(std::move(pending), reservation, deviceId_, backend_,
                                                         journal_, *record_, true, false, scheduler_);
        });
    } catch (...) {
        reservation->release();
        throw;
    }
}

std::unique_ptr<NativePmsetInFlight> NativePmsetSession::beginRestore(const Authorize& authorize,
                                                                      const Perform& perform) {
    if (!core::isMainThread()) fail(NativePmsetError::stale);
    if (!record_) return nullptr;
    std::shared_ptr<authority::NativePowerReservation> reservation = reserve_();
    if (!reservation) fail(NativePmsetError::storage);

    try {
        return reservation->withHeld(deviceId_, [&]() -> std::unique_ptr<NativePmsetInFlight> {
            if (reservation->directory() != journal_->directory()) fail(NativePmsetError::storage);
            NativePmsetRecord head = journal_->checked(*record_);
            const auto nothingOwed = [&] {
                record_.reset();
                reservation->release();
                return nullptr;
            };
            if (head.closed()) return nothingOwed();
            if (head.phase == PmsetPhase::prepared) {
                journal_->mark(head, PmsetPhase::abandoned);
                return nothingOwed();
            }

            authorize();
            const std::optional<bool> reading = backend_->observe();
            if (!reading) fail(NativePmsetError::unavailable);
            // A restore never switches sleep off again.
            if (!*reading) {
                journal_->mark(head, PmsetPhase::abandoned);
                return nothingOwed();
            }
            if (head.before) {
                // Sleep was off before the record: confirm it still is, launch nothing.
                return std::make_unique<NativePmsetInFlight>(nullptr, reservation, deviceId_, backend_, journal_,
                                                             head, true, true, scheduler_);
            }

            journal_->mark(head, PmsetPhase::restoring);
            head.phase = PmsetPhase::restoring;
            record_->phase = PmsetPhase::restoring;
            authorize();
            bool attempted = false;
            const Launch launch = [&]() -> std::shared_ptr<NativePmsetPending> {
                if (attempted) fail(NativePmsetError::busy);
                attempted = true;
                return backend_->launch(false, *reservation, deviceId_);
            };
            std::shared_ptr<NativePmsetPending> pending = perform(launch);
            return std::make_unique<NativePmsetInFlight>(std::move(pending), reservation, deviceId_, backend_,
                                                         journal_, head, false, true, scheduler_);
        });
    } catch (...) {
        // The journal moved on: the record is no longer this session's to restore.
        if (isPmsetFailure(std::current_exception(), NativePmsetError::stale)) record_.reset();
        reservation->release();
        throw;
    }
}

void NativePmsetSession::restorationFinished() {
    if (!record_) return;
    const NativePmsetRecord head = journal_->checked(*record_);
    if (!head.closed()) fail(NativePmsetError::unavailable);
    record_.reset();
}

}  // namespace vantorel::power
