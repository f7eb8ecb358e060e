#include "power/recovery/native_power_recovery.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/sleep_switch_session.h"
#include "power/native_power_failures.h"
#include "power/ownership/native_power_effect_ownership.h"

namespace vantorel::power {

using authority::NativePowerIntentError;
using authority::NativePowerIntentFailure;
using authority::NativePowerReservation;
using Phase = NativePowerRecoveryController::Phase;

namespace {


bool sleepSwitchOpen(const std::optional<SleepSwitchRecord>& record) { return record && !record->closed(); }
bool brightnessOpen(const std::optional<NativeBrightnessRecord>& record) {
    return record && record->hasOpenEntry();
}

bool lockBusy(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NativePowerIntentFailure& lock) {
        return lock.error() == NativePowerIntentError::busy;
    } catch (...) {
        return false;
    }
}

// The phase a failure of a confirmation or of the restore run shows.
Phase phaseFor(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NativePowerIntentFailure& lock) {
        return lock.error() == NativePowerIntentError::busy ? Phase::waitingForHelper : Phase::unavailable;
    } catch (const NativePowerRecoveryFailure& recovery) {
        if (recovery.error() == NativePowerRecoveryError::stale) return Phase::stale;
        if (recovery.error() == NativePowerRecoveryError::ownerActive) return Phase::waitingForOwner;
        return Phase::unavailable;
    } catch (const NativePowerOwnershipFailure& ownership) {
        return ownership.error() == NativePowerOwnershipError::stale ? Phase::stale : Phase::unavailable;
    } catch (...) {
        return Phase::unavailable;
    }
}

NativePowerRecoveryRefusal refusalOf(const std::exception_ptr& failure) {
    NativePowerRecoveryRefusal refusal;
    try {
        std::rethrow_exception(failure);
    } catch (const NativePowerIntentFailure& lock) {
        refusal.source = NativePowerRecoveryRefusal::Source::powerLock;
        refusal.powerLock = lock.error();
    } catch (const NativePowerRecoveryFailure& recovery) {
        refusal.source = NativePowerRecoveryRefusal::Source::recovery;
        refusal.recovery = recovery.error();
    } catch (const NativePowerOwnershipFailure& ownership) {
        refusal.source = NativePowerRecoveryRefusal::Source::ownership;
        refusal.ownership = ownership.error();
    } catch (...) {
        refusal.source = NativePowerRecoveryRefusal::Source::other;
    }
    return refusal;
}

// A value read from the hardware that may be compared: present, finite, 0 to 1.
bool usable(const std::optional<float>& value) {
    return value && std::isfinite(*value) && *value >= 0.0f && *value <= 1.0f;
}

}  // namespace

std::string_view toString(NativePowerRecoveryError error) {
    switch (error) {
        case NativePowerRecoveryError::stale: return "stale";
        case NativePowerRecoveryError::unavailable: return "unavailable";
        case NativePowerRecoveryError::consentRequired: return "consentRequired";
        case NativePowerRecoveryError::ownerActive: return "ownerActive";
    }
    return "unavailable";
}

std::string_view toString(NativePowerRecoveryController::Phase phase) {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::review: return "review";
        case Phase::waitingForHelper: return "waitingForHelper";
        case Phase::waitingForOwner: return "waitingForOwner";
        case Phase::restoring: return "restoring";
        case Phase::complete: return "complete";
        case Phase::stale: return "stale";
        case Phase::unavailable: return "unavailable";
    }
    return "idle";
}

// ---- Review ----

bool NativePowerRecoveryBrightnessValue::operator==(const NativePowerRecoveryBrightnessValue& other) const {
    if (!(target == other.target) || obsolete != other.obsolete) return false;
    if (value.has_value() != other.value.has_value()) return false;
    return !value || *value == *other.value;
}

bool NativePowerRecoveryReview::hasMaterial() const {
    return ownership.owner || ownership.humanRequest || ownership.recoveryNonce || sleepSwitchOpen(pmset) ||
           brightnessOpen(brightness) || legacyDirty || !assertions.empty() || !otherInstances.empty();
}

bool NativePowerRecoveryReview::requiresLegacyConsent() const {
    return legacyDirty || (sleepSwitchOpen(pmset) && !pmset->physicalOwner) ||
           (brightnessOpen(brightness) && !brightness->physicalOwner);
}

bool NativePowerRecoveryReview::requiresUncertainConsent() const {
    if (sleepSwitchOpen(pmset) && pmset->phase != SleepSwitchRecord::Phase::applied) return true;
    if (!brightness) return false;
    return std::any_of(brightness->entries.begin(), brightness->entries.end(),
                       [](const auto& entry) { return entry.phase == NativeBrightnessRecord::Phase::planned; });
}

bool NativePowerRecoveryReview::sameContents(const NativePowerRecoveryReview& other) const {
    return deviceId == other.deviceId && ownership == other.ownership && pmset == other.pmset &&
           brightness == other.brightness && pmsetObserved == other.pmsetObserved &&
           brightnessObserved == other.brightnessObserved && assertions == other.assertions &&
           otherInstances == other.otherInstances && legacyDirty == other.legacyDirty;
}

// ---- Storage ----

std::shared_ptr<NativePowerRecoveryController::Storage> NativePowerRecoveryController::Storage::open(
    NativePowerReservation& lock, const std::string& deviceId) {
    // Each journal closes itself when a later one fails to open.
    auto storage = std::make_shared<Storage>();
    storage->directory = lock.directory();
    storage->owner = NativePowerOwnershipJournal::open(storage->directory);
    storage->pmset = SleepSwitchJournal::open(storage->directory, lock, deviceId);
    storage->brightness = NativeBrightnessJournal::open(storage->directory, lock, deviceId);
    return storage;
}

// ---- Controller ----

NativePowerRecoveryController::NativePowerRecoveryController(NativePowerRecoveryIO io, core::Scheduler& scheduler)
    : io_(std::move(io)), scheduler_(scheduler), runtime_(core::uuidUpper()) {}

NativePowerRecoveryController::~NativePowerRecoveryController() = default;

void NativePowerRecoveryController::notify() {
    if (observer_) observer_();
}

void NativePowerRecoveryController::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    notify();
}

void NativePowerRecoveryController::setReview(std::optional<NativePowerRecoveryReview> review) {
    review_ = std::move(review);
    notify();
}

void NativePowerRecoveryController::setBusy(bool busy) {
    if (isBusy_ == busy) return;
    isBusy_ = busy;
    notify();
}

void NativePowerRecoveryController::setOperation(std::shared_ptr<Operation> operation) {
    operation_ = std::move(operation);
    notify();
}

NativePowerRecoveryController::Storage& NativePowerRecoveryController::getStorage(NativePowerReservation& lock,
                                                                                  const std::string& deviceId) {
    if (storage_) {
        if (storage_->directory != lock.directory()) fail(NativePowerRecoveryError::stale);
        return *storage_;
    }
    storage_ = Storage::open(lock, deviceId);
    return *storage_;
}

void NativePowerRecoveryController::fresh(const std::string& deviceId, int64_t wall, double uptime) {
    const int64_t now = io_.wall();
    const double up = io_.uptime();
    if (!core::isMainThread()) fail(NativePowerRecoveryError::stale);
    if (!io_.contextIsCurrent(deviceId)) fail(NativePowerRecoveryError::stale);
    // Compared without subtracting first: the stored start may lie anywhere.
    if (now < wall || now - wall > kFreshWallMillis) fail(NativePowerRecoveryError::stale);
    if (!std::isfinite(up) || up < uptime || up - uptime > kFreshUptimeSeconds) fail(NativePowerRecoveryError::stale);
}

NativePowerRecoveryReview NativePowerRecoveryController::capture(Storage& storage, const std::string& deviceId) {
    if (!io_.contextIsCurrent(deviceId)) fail(NativePowerRecoveryError::stale);
    NativePowerRecoveryReview review;
    storage.owner->verifyFiles();
    review.ownership = storage.owner->snapshot();
    review.pmset = storage.pmset->current();
    review.brightness = storage.brightness->current();
    if (review.brightness) {
        for (const auto& entry : review.brightness->entries) {
            NativePowerRecoveryBrightnessValue value;
            value.target = entry.target;
            value.value = io_.brightness->read(entry.target);
            value.obsolete = io_.obsoleteTarget(entry.target);
            review.brightnessObserved.push_back(std::move(value));
        }
    }
    review.id = core::uuidUpper();
    review.createdAt = io_.wall();
    review.createdUptime = io_.uptime();
    review.pmsetObserved = io_.pmset->observe();
    review.assertions = io_.assertions();
    review.otherInstances = io_.otherInstances();
    std::sort(review.otherInstances.begin(), review.otherInstances.end());
    review.legacyDirty = io_.legacyDirty();
    review.deviceId = deviceId;
    return review;
}

void NativePowerRecoveryController::refresh(const std::string& deviceId) {
    if (isBusy_) return;
    if (!cancel()) return;
    std::shared_ptr<NativePowerReservation> lock;
    try {
        lock = io_.reserve(deviceId);
        Storage& storage = getStorage(*lock, deviceId);
        NativePowerRecoveryReview captured = capture(storage, deviceId);
        const bool material = captured.hasMaterial();
        setReview(std::move(captured));
        setPhase(material ? Phase::review : Phase::complete);
    } catch (...) {
        const auto failure = std::current_exception();
        setReview(std::nullopt);
        setPhase(lockBusy(failure) ? Phase::waitingForHelper : Phase::unavailable);
    }
    if (lock) lock->release();
}

bool NativePowerRecoveryController::cancel() {
    if (isBusy_) return false;
    if (operation_ && storage_) {
        try {
            auto& journal = *storage_->owner;
            auto& ticket = *operation_->ticket;
            if (ticket.issuer() != journal.issuer() || ticket.finished())
                throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
            journal.verifyFiles();
            journal.cancelRecovery(ticket);
        } catch (const NativePowerOwnershipFailure& failure) {
            if (failure.error() != NativePowerOwnershipError::stale) {
                setPhase(Phase::unavailable);
                return false;
            }
        } catch (...) {
            setPhase(Phase::unavailable);
            return false;
        }
    }
    operation_.reset();
    review_.reset();
    phase_ = Phase::idle;
    notify();
    return true;
}

std::optional<NativePowerRecoveryRefusal> NativePowerRecoveryController::beginConfirmation(const std::string& reviewId,
                                                                                          bool legacyConsent,
                                                                                          bool uncertainConsent) {
    const auto refuse = [](NativePowerRecoveryError error) {
        NativePowerRecoveryRefusal refusal;
        refusal.source = NativePowerRecoveryRefusal::Source::recovery;
        refusal.recovery = error;
        return refusal;
    };
    if (isBusy_ || operation_ || !review_ || review_->id != reviewId || !review_->hasMaterial())
        return refuse(NativePowerRecoveryError::stale);
    if ((review_->requiresLegacyConsent() && !legacyConsent) ||
        (review_->requiresUncertainConsent() && !uncertainConsent))
        return refuse(NativePowerRecoveryError::consentRequired);

    const NativePowerRecoveryReview shown = *review_;
    std::shared_ptr<NativePowerReservation> lock;
    std::optional<NativePowerRecoveryRefusal> refusal;
    try {
        fresh(shown.deviceId, shown.createdAt, shown.createdUptime);
        lock = io_.reserve(shown.deviceId);
        Storage& storage = getStorage(*lock, shown.deviceId);
        const NativePowerRecoveryReview now = capture(storage, shown.deviceId);
        if (!now.sameContents(shown)) fail(NativePowerRecoveryError::stale);

        // Records that name an owner must name the journal's current one.
        std::vector<authority::NativePowerResourceOwner> owners;
        if (sleepSwitchOpen(now.pmset) && now.pmset->physicalOwner) owners.push_back(*now.pmset->physicalOwner);
        if (brightnessOpen(now.brightness) && now.brightness->physicalOwner)
            owners.push_back(*now.brightness->physicalOwner);
        for (const auto& owner : owners) {
            if (!now.ownership.owner || !(resourceOwnerOf(*now.ownership.owner) == owner))
                fail(NativePowerRecoveryError::unavailable);
        }

        const int64_t wall = io_.wall();
        const double uptime = io_.uptime();
        if (wall < shown.createdAt || !std::isfinite(uptime) || uptime < shown.createdUptime)
            fail(NativePowerRecoveryError::stale);

        auto ticket = storage.owner->beginRecovery(shown.ownership, runtime_, shown.deviceId, wall, uptime);
        auto operation = std::make_shared<Operation>();
        operation->review = shown;
        operation->ticket = std::move(ticket);
        operation->legacyConsent = legacyConsent;
        operation->uncertainConsent = uncertainConsent;
        operation->startedAt = wall;
        operation->startedUptime = uptime;
        setOperation(std::move(operation));
        setPhase(Phase::restoring);
    } catch (...) {
        const auto failure = std::current_exception();
        setPhase(phaseFor(failure));
        refusal = refusalOf(failure);
    }
    if (lock) lock->release();
    return refusal;
}

// ---- Plan checks ----

bool NativePowerRecoveryController::samePlan(const std::optional<SleepSwitchRecord>& current,
                                             const std::optional<SleepSwitchRecord>& reviewed) {
    if (!current && !reviewed) return true;
    if (!current || !reviewed) return false;
    SleepSwitchRecord rephased = *current;
    rephased.phase = reviewed->phase;
    return rephased == *reviewed;
}

bool NativePowerRecoveryController::samePlan(const std::optional<NativeBrightnessRecord>& current,
                                             const std::optional<NativeBrightnessRecord>& reviewed) {
    if (!current && !reviewed) return true;
    if (!current || !reviewed) return false;
    if (current->entries.size() != reviewed->entries.size()) return false;
    NativeBrightnessRecord rephased = *current;
    for (std::size_t i = 0; i < rephased.entries.size(); ++i) rephased.entries[i].phase = reviewed->entries[i].phase;
    return rephased == *reviewed;
}

void NativePowerRecoveryController::requireOperation(const std::shared_ptr<Operation>& operation) const {
    if (!operation || operation_ != operation) fail(NativePowerRecoveryError::stale);
}

void NativePowerRecoveryController::freshOperation(const Operation& operation) {
    fresh(operation.review.deviceId, operation.startedAt, operation.startedUptime);
}

NativePowerRecoveryController::Plan NativePowerRecoveryController::plans(Storage& storage,
                                                                          const Operation& operation) {
    Plan plan{storage.pmset->current(), storage.brightness->current()};
    if (!samePlan(plan.first, operation.review.pmset) || !samePlan(plan.second, operation.review.brightness))
        fail(NativePowerRecoveryError::stale);
    if (!operation.uncertainConsent) {
        if (sleepSwitchOpen(plan.first) && plan.first->phase != SleepSwitchRecord::Phase::applied)
            fail(NativePowerRecoveryError::stale);
        if (plan.second) {
            for (const auto& entry : plan.second->entries)
                if (entry.phase == NativeBrightnessRecord::Phase::planned) fail(NativePowerRecoveryError::stale);
        }
    }
    return plan;
}

bool NativePowerRecoveryController::clean(Storage& storage, const Operation& operation) {
    const Plan plan = plans(storage, operation);
    if (sleepSwitchOpen(plan.first) || brightnessOpen(plan.second)) return false;
    if (io_.legacyDirty()) return false;
    if (!io_.assertions().empty()) return false;
    return io_.otherInstances().empty();
}

void NativePowerRecoveryController::checkEffect(const std::shared_ptr<Operation>& operation) {
    requireOperation(operation);
    freshOperation(*operation);
    if (!io_.assertions().empty() || !io_.otherInstances().empty()) fail(NativePowerRecoveryError::ownerActive);
}

// ---- Restore run ----

struct NativePowerRecoveryController::RunState {
    std::shared_ptr<NativePowerReservation> first;
    std::shared_ptr<NativePowerReservation> second;
    std::unique_ptr<SleepSwitchInFlight> guardian;
    bool handedOver = false;
};

void NativePowerRecoveryController::restoreEntry(NativePowerOwnershipFence& fence,
                                                 const std::shared_ptr<Operation>& operation,
                                                 NativeBrightnessRecord::Entry& entry) {
    using EntryPhase = NativeBrightnessRecord::Phase;
    if (!entry.isOpen()) return;
    if (io_.obsoleteTarget(entry.target)) {
        entry.phase = EntryPhase::abandoned;
        return;
    }
    const std::optional<float> current = io_.brightness->read(entry.target);
    if (!usable(current)) fail(NativePowerRecoveryError::unavailable);
    const auto before = static_cast<float>(entry.before);
    const auto written = static_cast<float>(entry.written);
    if (!brightnessWithin(*current, written)) {
        // A later change by the owner or the system stays as it was made.
        entry.phase = EntryPhase::abandoned;
        return;
    }
    if (!brightnessWithin(before, written)) {
        fence.step(
            [&] {
                checkEffect(operation);
                const std::optional<float> again = io_.brightness->read(entry.target);
                if (!again || !std::isfinite(*again) || !brightnessWithin(*again, *current))
                    fail(NativePowerRecoveryError::stale);
            },
            [&] { io_.brightness->write(entry.target, before); });
    }
    const std::optional<float> after = io_.brightness->read(entry.target);
    if (!after || !std::isfinite(*after) || !brightnessWithin(*after, before))
        fail(NativePowerRecoveryError::unavailable);
    entry.phase = EntryPhase::restored;
}

void NativePowerRecoveryController::restoreSleep(NativePowerOwnershipFence& fence, Storage& storage,
                                                 const std::shared_ptr<Operation>& operation,
                                                 const SleepSwitchRecord& record, RunState& run) {
    using SleepPhase = SleepSwitchRecord::Phase;
    const SleepSwitchRecord head = storage.pmset->checked(record);
    if (head.closed()) return;
    const std::optional<bool> observed = io_.pmset->observe();
    if (!observed) fail(NativePowerRecoveryError::unavailable);
    if (*observed == head.before) {
        storage.pmset->mark(head, SleepPhase::restored);
        return;
    }
    if (*observed && !head.before) {
        // Journalled before anything is launched.
        storage.pmset->mark(head, SleepPhase::restoring);
        SleepSwitchRecord restoring = head;
        restoring.phase = SleepPhase::restoring;
        fence.step(
            [&] {
                checkEffect(operation);
                const std::optional<bool> again = io_.pmset->observe();
                if (!again || !*again) fail(NativePowerRecoveryError::stale);
            },
            [&] {
                auto pending = io_.pmset->launch(false, *run.first, operation->review.deviceId);
                run.guardian = std::make_unique<SleepSwitchInFlight>(
                    std::move(pending), run.first, operation->review.deviceId, io_.pmset, storage.pmset, restoring,
                    false, true, scheduler_);
                run.handedOver = true;
            });
        return;
    }
    // Sleep is enabled now although it was disabled before: the current setting stays.
    storage.pmset->mark(head, SleepPhase::abandoned);
}

void NativePowerRecoveryController::restoreLegacy(NativePowerOwnershipFence& fence,
                                                  const std::shared_ptr<Operation>& operation) {
    if (!operation->legacyConsent) fail(NativePowerRecoveryError::consentRequired);
    // An older change without a saved original is never undone: the setting is only read.
    if (!io_.pmset->observe()) fail(NativePowerRecoveryError::unavailable);
    fence.step([&] { checkEffect(operation); }, [&] { io_.clearLegacyDirty(); });
    if (io_.legacyDirty()) fail(NativePowerRecoveryError::unavailable);
}

void NativePowerRecoveryController::fencedStep(NativePowerOwnershipFence& fence, Storage& storage,
                                               const std::shared_ptr<Operation>& operation, RunState& run) {
    requireOperation(operation);
    freshOperation(*operation);
    const Plan plan = plans(storage, *operation);
    if (brightnessOpen(plan.second)) {
        for (std::size_t i = 0; i < plan.second->entries.size(); ++i) {
            storage.brightness->withCurrent(*plan.second, [&](NativeBrightnessRecord& head) {
                if (i >= head.entries.size()) fail(NativePowerRecoveryError::stale);
                restoreEntry(fence, operation, head.entries[i]);
            });
        }
    }
    if (sleepSwitchOpen(plan.first)) restoreSleep(fence, storage, operation, *plan.first, run);
    if (io_.legacyDirty()) restoreLegacy(fence, operation);
}

QCoro::Task<void> NativePowerRecoveryController::progress() {
    if (isBusy_ || !operation_ || !storage_) co_return;
    setBusy(true);
    const std::shared_ptr<Operation> operation = operation_;
    const std::shared_ptr<Storage> storage = storage_;
    const std::string deviceId = operation->review.deviceId;
    RunState run;
    std::exception_ptr failure;
    std::exception_ptr fenceFailure;
    bool waitingForOwner = false;
    const core::LivenessToken alive = liveness_.token();

    try {
        requireOperation(operation);
        freshOperation(*operation);
        run.first = io_.reserve(deviceId);
        plans(*storage, *operation);
        if (!io_.assertions().empty() || !io_.otherInstances().empty()) {
            waitingForOwner = true;
        } else {
            storage->owner->verifyFiles();
            const NativePowerOwnershipSnapshot head = storage->owner->snapshot();
            bool allowReleasedOwner = false;
            if (!head.owner && operation->ticket->owner()) {
                // The reviewed owner was released meanwhile: acceptable only with nothing left open.
                const Plan plan = plans(*storage, *operation);
                if (sleepSwitchOpen(plan.first) || brightnessOpen(plan.second)) fail(NativePowerRecoveryError::stale);
                allowReleasedOwner = true;
            }
            setPhase(Phase::restoring);
            try {
                storage->owner->withRecoveryFence(*operation->ticket, *run.first, allowReleasedOwner,
                                                  [&](NativePowerOwnershipFence& fence) {
                                                      fencedStep(fence, *storage, operation, run);
                                                  });
            } catch (...) {
                fenceFailure = std::current_exception();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure && !waitingForOwner) {
        // A started guardian run is always waited for, so its lock and record are settled.
        if (run.guardian) {
            try {
                co_await run.guardian->finish();
            } catch (...) {
                if (!fenceFailure) failure = std::current_exception();
            }
            if (!alive) co_return;
        }
        if (fenceFailure) failure = fenceFailure;
    }

    if (!failure && !waitingForOwner) {
        try {
            requireOperation(operation);
            freshOperation(*operation);
            NativePowerReservation* closing = run.first.get();
            if (run.handedOver) {
                run.second = io_.reserve(deviceId);
                closing = run.second.get();
            }
            if (!clean(*storage, *operation)) {
                waitingForOwner = true;
            } else {
                storage->owner->finishRecovery(*operation->ticket, *closing, [&] {
                    requireOperation(operation);
                    freshOperation(*operation);
                    return clean(*storage, *operation);
                });
                setOperation(nullptr);
                setPhase(Phase::complete);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }

    if (failure) {
        setPhase(phaseFor(failure));
    } else if (waitingForOwner) {
        setPhase(Phase::waitingForOwner);
    }
    if (run.second) run.second->release();
    if (run.first && !run.handedOver) run.first->release();
    run.guardian.reset();
    setBusy(false);
}

}  // namespace vantorel::power
