#pragma once
// The owner of one admitted cloud keep-awake intent: a prepared native owner row that becomes the
// journal's head owner when the controller first applies the intent, inside whose fence every
// effect of the intent runs, and which is released once the intent's effects are undone.
// Main thread only.

#include <memory>
#include <string>

#include "power/ownership/native_power_effect_ownership.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::power {

class NativePowerOwnerSession final : public NativePowerEffectOwnership {
public:
    // Opens a journal on the reservation's folder and prepares the native owner against its head.
    // Every failure (busy: the head is not free) passes through and no session exists.
    static std::unique_ptr<NativePowerOwnerSession> make(const std::string& intentId, const std::string& runtime,
                                                         const std::string& deviceId, Reservation& reservation,
                                                         const core::Clock& clock);

    // stale unless the prepared owner serves this intent (id, runtime instance, device).
    void requireIntent(const authority::NativePowerIntentRecord& intent) const;
    // The prepared row becomes the head owner; stale when already acquired.
    void acquireInitial(Reservation& reservation);

    std::optional<authority::NativePowerResourceOwner> resourceOwner() const override;
    bool hasPendingOwnership() const override { return handle_ != nullptr; }
    void withEffectScope(Reservation& reservation, const std::function<void()>& body) override;
    void withObservation(Reservation& reservation, const std::function<void()>& body) override;
    void checkInitialOwnership(Reservation& reservation) override;
    void requireCurrent(Reservation& reservation) override;
    void invalidate() override;
    void releaseAfterCleanup(Reservation& reservation) override;

    NativePowerOwnershipJournal& journal() { return *journal_; }
    const NativePowerOwnerPreparation& preparation() const { return *preparation_; }

private:
    NativePowerOwnerSession(std::unique_ptr<NativePowerOwnershipJournal> journal,
                            std::shared_ptr<NativePowerOwnerPreparation> preparation);

    void scoped(Reservation& reservation, const std::function<void(NativePowerOwnershipFence&)>& inside);

    std::unique_ptr<NativePowerOwnershipJournal> journal_;
    std::shared_ptr<NativePowerOwnerPreparation> preparation_;
    std::shared_ptr<NativePowerOwnerHandle> handle_;
    NativePowerOwnershipFence* scope_ = nullptr;
};

}  // namespace vantorel::power
