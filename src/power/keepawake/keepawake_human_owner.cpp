#include "power/keepawake/keepawake_human_owner.h"

#include "power/ownership/native_human_power_owner.h"

namespace vantorel::power::keepawake {

namespace {

class SystemHumanOwner final : public KeepAwakeHumanOwner {
public:
    explicit SystemHumanOwner(std::shared_ptr<NativeHumanPowerOwner> owner) : owner_(std::move(owner)) {}

    void configure(const std::string& deviceId) override { owner_->configure(deviceId); }
    bool holdsHandle() const override { return owner_->hasPendingOwnership(); }
    bool hasPendingAction() const override { return owner_->hasPendingAction(); }
    std::optional<std::string> currentAction() override {
        if (!owner_->hasPendingAction()) return std::nullopt;
        return owner_->commandObservation().localAction;
    }
    bool isCurrentAction(const std::string& token) const override { return owner_->isCurrentAction(token); }
    std::string effectRevision() const override { return owner_->effectRevision(); }
    std::optional<authority::NativePowerResourceOwner> resourceOwner() const override {
        return owner_->resourceOwner();
    }
    void observeCurrent() override { owner_->observeCurrent(); }
    std::string whyNotCurrent() override { return owner_->whyNotCurrent(); }
    std::shared_ptr<Reservation> reserve() override { return owner_->reserve(); }
    void withEffectScope(Reservation& reservation, const std::function<void()>& body) override {
        owner_->withEffectScope(reservation, body);
    }
    void requireCurrent(Reservation& reservation) override { owner_->requireCurrent(reservation); }
    void invalidateHandle() override { owner_->invalidate(); }
    void cancelAction(const std::string& token) override { owner_->cancelAction(token); }
    void finishAction(const std::string& token) override { owner_->finishAction(token); }
    void releaseAfterCleanup(Reservation& reservation) override { owner_->releaseAfterCleanup(reservation); }
    std::string reviewVersion(bool active) override { return owner_->reviewVersion(active); }

private:
    std::shared_ptr<NativeHumanPowerOwner> owner_;
};

}  // namespace

std::shared_ptr<KeepAwakeHumanOwner> KeepAwakeHumanOwner::of(std::shared_ptr<NativeHumanPowerOwner> owner) {
    if (!owner) return nullptr;
    return std::make_shared<SystemHumanOwner>(std::move(owner));
}

}  // namespace vantorel::power::keepawake
