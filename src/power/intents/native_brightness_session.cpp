#include "power/intents/native_brightness_session.h"

#include <cmath>
#include <thread>

#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/uuid.h"
#include "operations/native_effect_fence.h"
#include "power/native_power_failures.h"
#include "power/ownership/native_power_effect_ownership.h"

namespace vantorel::power {

namespace {

using BrightnessPhase = NativeBrightnessRecord::Phase;
using Entry = NativeBrightnessRecord::Entry;


bool readable(const std::optional<float>& value) { return value && std::isfinite(*value); }

// Owners are compared in the upper-case form the journal keeps them in; both absent is equal.
bool sameResourceOwner(std::optional<authority::NativePowerResourceOwner> a,
               std::optional<authority::NativePowerResourceOwner> b) {
    if (a) a->canonicalizeUuids();
    if (b) b->canonicalizeUuids();
    return a == b;
}

// A reservation taken for one call gives the lock up when the call returns.
struct ReleaseOnExit {
    std::shared_ptr<authority::NativePowerReservation> reservation;
    ~ReleaseOnExit() {
        if (reservation) reservation->release();
    }
};

}  // namespace

NativeBrightnessSession::NativeBrightnessSession(Parts parts)
    : owner_(core::uuidUpper()),
      runtime_(core::canonicalUuidOr(std::move(parts.runtime))),
      deviceId_(std::move(parts.deviceId)),
      backend_(std::move(parts.backend)),
      journal_(std::move(parts.journal)),
      reserve_(std::move(parts.reserve)),
      authorize_(std::move(parts.authorize)),
      nativeIntentId_(std::move(parts.nativeIntentId)) {
    if (!authorize_) authorize_ = [] {};
}

NativeBrightnessSession::~NativeBrightnessSession() = default;

std::shared_ptr<authority::NativePowerReservation> NativeBrightnessSession::reserved() {
    auto reservation = reserve_ ? reserve_() : nullptr;
    if (!reservation) fail(NativeBrightnessError::storage);
    return reservation;
}

// ---- Binding ----

void NativeBrightnessSession::bindManualOwnership(std::shared_ptr<NativePowerEffectOwnership> ownership) {
    if (!core::isMainThread() || nativeIntentId_ || continuation_ || manualOwnership_ || claimed_ || record_ ||
        !ownership)
        fail(NativeBrightnessError::stale);
    const auto owner = ownership->resourceOwner();
    if (!owner || owner->kind != authority::NativePowerResourceOwner::Kind::human || owner->deviceId != deviceId_)
        fail(NativeBrightnessError::stale);
    owner->validate();
    manualOwnership_ = std::move(ownership);
    physicalOwner_ = owner;
}

void NativeBrightnessSession::bindContinuation(std::shared_ptr<NativeBrightnessContinuation> continuation) {
    if (!core::isMainThread() || !continuation || !nativeIntentId_ || continuation_ ||
        !core::sameUuid(*nativeIntentId_, continuation->record().id))
        fail(NativeBrightnessError::stale);
    continuation_ = std::move(continuation);
}

// ---- Claims ----

void NativeBrightnessSession::claimInitial(NativeBrightnessIntentPreparation& preparation,
                                           operations::NativeEffectFence& fence, int64_t now) {
    const authority::NativePowerIntentRecord admitted = preparation.admittedRecord();
    if (!nativeIntentId_ || !core::sameUuid(*nativeIntentId_, admitted.id) || !admitted.settings.enabled ||
        !admitted.settings.dimWhenIdle || continuation_ || claimed_)
        fail(NativeBrightnessError::stale);
    if (const auto ownership = preparation.ownership()) {
        const auto owner = ownership->resourceOwner();
        if (!owner || owner->kind != authority::NativePowerResourceOwner::Kind::native || !owner->intentId ||
            !core::sameUuid(*owner->intentId, admitted.id) || !core::sameUuid(owner->runtime, admitted.runtimeInstance) ||
            owner->deviceId != deviceId_)
            fail(NativeBrightnessError::stale);
        owner->validate();
        physicalOwner_ = owner;
    }
    const auto check = [&] {
        fence.requirePowerIntent(admitted);
        preparation.requireLiveInitial(admitted);
    };
    check();
    claim(preparation.reservation(), now, check);
}

void NativeBrightnessSession::claim(authority::NativePowerReservation& reservation, int64_t now,
                                    const std::function<void()>& initial) {
    if (!core::isMainThread() || record_ || superseded_) fail(NativeBrightnessError::stale);
    reservation.withHeld(deviceId_, [&] {
        if (reservation.directory() != journal_->directory()) fail(NativeBrightnessError::storage);
        if (initial) {
            initial();
            claimBody(now);
            initial();
        } else if (continuation_) {
            continuation_->withFence(reservation, [&](authority::NativePowerContinuationFence& fence) {
                fence.requireDimming();
                claimBody(now);
            });
        } else if (manualOwnership_) {
            manualOwnership_->withObservation(reservation, [&] { claimBody(now); });
        } else {
            claimBody(now);
        }
    });
}

void NativeBrightnessSession::claimBody(int64_t now) {
    if (claimed_) {
        // A claim after a finished restore: only while the head is still this session's.
        const auto head = journal_->current();
        if (!head || head->owner != owner_ || head->runtime != runtime_) {
            superseded_ = true;
            fail(NativeBrightnessError::stale);
        }
    }
    authorize_();
    if (manualOwnership_ && !sameResourceOwner(manualOwnership_->resourceOwner(), physicalOwner_))
        fail(NativeBrightnessError::stale);

    const auto targets = backend_->targets();
    if (targets.empty() || targets.size() > 2) fail(NativeBrightnessError::unsupported);
    NativeBrightnessJournal::Observed observed;
    for (const auto& target : targets) {
        target.validate();
        const auto value = backend_->read(target);
        if (!readable(value) || *value < 0.0f || *value > 1.0f) fail(NativeBrightnessError::unsupported);
        observed.emplace_back(target, *value);
    }
    record_ = journal_->reserve(owner_, runtime_, physicalOwner_, observed, now);
    claimed_ = true;
}

// ---- Dimming ----

void NativeBrightnessSession::dim(int64_t now) {
    if ((nativeIntentId_ && !continuation_) || !core::isMainThread() || superseded_) fail(NativeBrightnessError::stale);
    if (!record_) {
        const ReleaseOnExit claiming{reserved()};
        claim(*claiming.reservation, now, {});
    }
    if (!record_) fail(NativeBrightnessError::storage);

    const ReleaseOnExit dimming{reserved()};
    authority::NativePowerReservation& reservation = *dimming.reservation;
    reservation.withHeld(deviceId_, [&] {
        try {
            if (reservation.directory() != journal_->directory()) fail(NativeBrightnessError::storage);
            for (std::size_t i = 0; i < record_->entries.size(); ++i)
                journal_->withCurrent(*record_, [&](NativeBrightnessRecord& head) { dimEntry(head, i, reservation); });
        } catch (...) {
            // Whatever was dimmed goes back at once; the first failure is the one given.
            try {
                restoreUsing(reservation);
            } catch (...) {
            }
            throw;
        }
    });
}

void NativeBrightnessSession::dimEntry(NativeBrightnessRecord& head, std::size_t index,
                                       authority::NativePowerReservation& reservation) {
    if (index >= head.entries.size()) fail(NativeBrightnessError::storage);
    Entry& entry = head.entries[index];
    if (!entry.isOpen()) fail(NativeBrightnessError::changed);
    const bool dimmed = entry.phase == BrightnessPhase::applied || entry.phase == BrightnessPhase::inherited;
    const auto expected = static_cast<float>(dimmed ? entry.written : entry.observedBefore);
    const auto value = backend_->read(entry.target);
    if (!readable(value) || !brightnessWithin(*value, expected)) fail(NativeBrightnessError::changed);
    authorize_();
    if (dimmed) {
        entry.phase = BrightnessPhase::applied;
        return;
    }

    writeDimmed(entry, expected, reservation);
    const auto back = backend_->read(entry.target);
    if (readable(back)) readBack_[entry.target] = *back;
    if (!readable(back) || !brightnessWithin(*back, static_cast<float>(entry.written)))
        fail(NativeBrightnessError::effectFailed);
    entry.phase = BrightnessPhase::applied;
}

void NativeBrightnessSession::writeDimmed(const Entry& entry, float expected,
                                          authority::NativePowerReservation& reservation) {
    const auto stillExpected = [&] {
        const auto value = backend_->read(entry.target);
        if (!readable(value) || !brightnessWithin(*value, expected)) fail(NativeBrightnessError::changed);
    };
    const auto write = [&] {
        attempted_.insert(entry.target);
        backend_->write(entry.target, static_cast<float>(entry.written));
    };
    if (continuation_) {
        continuation_->withFence(reservation, [&](authority::NativePowerContinuationFence& fence) {
            fence.requireDimming();
            fence.step(
                [&] {
                    authorize_();
                    stillExpected();
                },
                [&](double) { write(); });
        });
    } else if (manualOwnership_) {
        manualOwnership_->withEffectScope(reservation, [&] {
            authorize_();
            if (!sameResourceOwner(manualOwnership_->resourceOwner(), record_->physicalOwner))
                fail(NativeBrightnessError::stale);
            manualOwnership_->requireCurrent(reservation);
            stillExpected();
            write();
        });
    } else {
        write();
    }
}

// ---- Restoring ----

void NativeBrightnessSession::restore() {
    if (!core::isMainThread()) fail(NativeBrightnessError::stale);
    if (!record_) return;
    const ReleaseOnExit restoring{reserved()};
    restoring.reservation->withHeld(deviceId_, [&] { restoreUsing(*restoring.reservation); });
}

void NativeBrightnessSession::restoreUsing(authority::NativePowerReservation& reservation) {
    if (!record_) return;
    if (reservation.directory() != journal_->directory()) fail(NativeBrightnessError::storage);
    for (std::size_t i = 0; i < record_->entries.size(); ++i) {
        try {
            journal_->withCurrent(*record_, [&](NativeBrightnessRecord& head) {
                if (i >= head.entries.size()) fail(NativeBrightnessError::storage);
                restoreEntry(head.entries[i]);
            });
        } catch (const NativeBrightnessFailure& failure) {
            if (failure.error() == NativeBrightnessError::stale) {
                // Another record took over: nothing of this one is ours to restore any more.
                record_.reset();
                superseded_ = true;
            }
            throw;
        }
    }
    record_.reset();
    attempted_.clear();
    readBack_.clear();
}

void NativeBrightnessSession::restoreEntry(Entry& entry) {
    if (!entry.isOpen()) return;
    const bool attempted = attempted_.contains(entry.target);
    if (entry.phase == BrightnessPhase::planned && !attempted) {
        entry.phase = BrightnessPhase::abandoned;
        return;
    }
    const auto value = backend_->read(entry.target);
    if (!readable(value) || *value < 0.0f || *value > 1.0f) fail(NativeBrightnessError::unsupported);
    if (!brightnessWithin(*value, static_cast<float>(entry.written))) {
        // This session's own partial write is not someone else's change.
        const auto own = readBack_.find(entry.target);
        if (!attempted || own == readBack_.end() || !brightnessWithin(*value, own->second)) {
            entry.phase = BrightnessPhase::abandoned;
            return;
        }
    }
    const auto before = static_cast<float>(entry.before);
    backend_->write(entry.target, before);
    const auto back = backend_->read(entry.target);
    if (!readable(back) || !brightnessWithin(*back, before)) fail(NativeBrightnessError::effectFailed);
    entry.phase = BrightnessPhase::restored;
}

}  // namespace vantorel::power
