#include "power/ownership/native_power_owner_session.h"

#include <cctype>

#include "authority/native_power_reservation.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "power/ownership/native_power_ownership_failures.h"

namespace vantorel::power {

namespace {


// Clears the running scope however the body ends.
struct ScopeReset {
    NativePowerOwnershipFence*& scope;
    ~ScopeReset() { scope = nullptr; }
};

}  // namespace

std::unique_ptr<NativePowerOwnerSession> NativePowerOwnerSession::make(const std::string& intentId,
                                                                       const std::string& runtime,
                                                                       const std::string& deviceId,
                                                                       Reservation& reservation,
                                                                       const core::Clock& clock) {
    auto journal = NativePowerOwnershipJournal::open(reservation.directory());
    const double uptime = static_cast<double>(clock.uptimeMillis()) / 1000.0;
    auto preparation = journal->prepareNative(intentId, runtime, deviceId, clock.wallMillis(), uptime);
    return std::unique_ptr<NativePowerOwnerSession>(
        new NativePowerOwnerSession(std::move(journal), std::move(preparation)));
}

NativePowerOwnerSession::NativePowerOwnerSession(std::unique_ptr<NativePowerOwnershipJournal> journal,
                                                 std::shared_ptr<NativePowerOwnerPreparation> preparation)
    : journal_(std::move(journal)), preparation_(std::move(preparation)) {}

void NativePowerOwnerSession::requireIntent(const authority::NativePowerIntentRecord& intent) const {
    const NativePowerOwnerRecord& record = preparation_->record();
    if (!record.intentId || !core::sameUuid(*record.intentId, intent.id)) stale();
    if (!core::sameUuid(record.runtime, intent.runtimeInstance)) stale();
    if (record.deviceId != intent.binding.deviceId) stale();
}

void NativePowerOwnerSession::acquireInitial(Reservation& reservation) {
    if (handle_) stale();
    handle_ = journal_->acquireNative(*preparation_, reservation);
}

std::optional<authority::NativePowerResourceOwner> NativePowerOwnerSession::resourceOwner() const {
    if (!handle_) return std::nullopt;
    return resourceOwnerOf(handle_->record());
}

void NativePowerOwnerSession::scoped(Reservation& reservation,
                                     const std::function<void(NativePowerOwnershipFence&)>& inside) {
    // Scopes never nest: the outer one keeps running.
    if (!handle_ || scope_) stale();
    journal_->withFence(*handle_, reservation, [&](NativePowerOwnershipFence& fence) {
        scope_ = &fence;
        ScopeReset reset{scope_};
        inside(fence);
    });
}

void NativePowerOwnerSession::withObservation(Reservation& reservation, const std::function<void()>& body) {
    scoped(reservation, [&](NativePowerOwnershipFence&) { body(); });
}

void NativePowerOwnerSession::withEffectScope(Reservation& reservation, const std::function<void()>& body) {
    scoped(reservation, [&](NativePowerOwnershipFence& fence) { fence.step({}, body); });
}

void NativePowerOwnerSession::requireCurrent(Reservation& reservation) {
    if (!handle_ || reservation.directory() != journal_->directory()) stale();
    reservation.withHeld(handle_->record().deviceId, [&] {
        if (scope_) {
            scope_->validateNow();
        } else {
            withObservation(reservation, [] {});
        }
    });
}

void NativePowerOwnerSession::checkInitialOwnership(Reservation& reservation) {
    if (handle_) {
        requireCurrent(reservation);
        return;
    }
    if (preparation_->consumed() || preparation_->issuer() != journal_->issuer() ||
        reservation.directory() != journal_->directory())
        stale();
    const auto head = reservation.withHeld(preparation_->record().deviceId, [&] {
        journal_->verifyFiles();
        return journal_->snapshot();
    });
    if (head.generation != preparation_->generation() || head.owner || head.humanRequest || head.recoveryNonce) stale();
}

void NativePowerOwnerSession::invalidate() {
    if (handle_) handle_->invalidate();
}

void NativePowerOwnerSession::releaseAfterCleanup(Reservation& reservation) {
    if (!handle_) return;
    if (!journal_->wasReleased(*handle_, reservation)) journal_->release(*handle_, reservation);
    handle_->invalidate();
    handle_.reset();
}

}  // namespace vantorel::power
