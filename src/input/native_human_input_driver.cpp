#include "input/native_human_input_driver.h"

#include "core/main_thread.h"
#include "core/uuid.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_sink.h"

namespace vantorel::input {

NativeHumanInputDriver::NativeHumanInputDriver(std::shared_ptr<NativeInputOwnershipJournal> journal, Sink sink,
                                               PrepareWithdrawal prepareWithdrawal, std::string runtime)
    : journal_(std::move(journal)),
      sink_(std::move(sink)),
      runtime_(runtime.empty() ? core::uuidUpper() : std::move(runtime)),
      prepareWithdrawal_(std::move(prepareWithdrawal)) {}

NativeInputOwner NativeHumanInputDriver::ownerOf(const NativeHumanInputReference& r) const {
    return NativeInputOwner{runtime_, r.controllerId, r.peerId, r.claimId, r.deviceEpoch, r.holder, r.deviceId};
}

void NativeHumanInputDriver::bind(const NativeHumanInputReference& reference) {
    if (!core::isMainThread()) fail(NativeInputError::unavailable);
    const NativeInputOwner owner = ownerOf(reference);
    validate(owner);
    if (owner_ && *owner_ == owner && !withdrawing_) return;
    if (owner_) withdrawOwner(*owner_);
    journal_->admit(owner);
    owner_ = owner;
    withdrawing_.reset();
}

void NativeHumanInputDriver::withdraw(const NativeHumanInputReference& reference) {
    if (!core::isMainThread()) fail(NativeInputError::unavailable);
    if (!owner_) return;
    if (!(ownerOf(reference) == *owner_)) fail(NativeInputError::ownership);
    withdrawOwner(*owner_);
}

void NativeHumanInputDriver::disconnect() {
    if (!core::isMainThread()) fail(NativeInputError::unavailable);
    if (owner_) withdrawOwner(*owner_);
}

void NativeHumanInputDriver::withdrawOwner(const NativeInputOwner& owner) {
    withdrawing_ = owner;
    const bool mayClear = prepareWithdrawal_ ? prepareWithdrawal_(owner) : true;
    journal_->withOwner(owner, [&](const std::shared_ptr<NativeInputOwnershipJournal::Access>& access) {
        // Newest first; each release is posted, then struck.
        const auto pending = access->state().pending;
        for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry) {
            if (!access->active()) fail(NativeInputError::ownership);
            if (sink_.check) sink_.check();
            if (sink_.physicalDown && sink_.physicalDown(*entry)) fail(NativeInputError::physicalKeyHeld);
            if (!sink_.post) fail(NativeInputError::unavailable);
            sink_.post(NativeInputEffect{NativeInputEffect::Cleanup{*entry}}, owner);
            access->remove(*entry);
        }
        if (!mayClear) fail(NativeInputError::unavailable);
        access->clear();
    });
    owner_.reset();
    withdrawing_.reset();
}

void NativeHumanInputDriver::acknowledgeLocalRecovery() {
    if (!core::isMainThread()) fail(NativeInputError::unavailable);
    const NativeInputSnapshot snapshot = journal_->snapshot();
    if (snapshot.hasOwner() || !snapshot.pending.empty() || !snapshot.desktop.empty() || snapshot.recovery)
        fail(NativeInputError::ownership);
    owner_.reset();
    withdrawing_.reset();
}

}  // namespace vantorel::input
