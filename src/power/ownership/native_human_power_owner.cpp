#include "power/ownership/native_human_power_owner.h"

#include <unistd.h>

#include <exception>

#include "authority/native_human_power_command_authority.h"
#include "authority/native_power_reservation.h"
#include "core/clock.h"
#include "core/main_thread.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "platform/agent_copies.h"
#include "power/ownership/native_power_ownership_failures.h"
#include "storage/native_errors.h"

namespace vantorel::power {

using authority::NativeCommandEffectFence;

namespace {


template <typename T>
struct ResetOnExit {
    T*& slot;
    ~ResetOnExit() { slot = nullptr; }
};

}  // namespace

NativeHumanPowerOwner::NativeHumanPowerOwner(Dependencies dependencies)
    : deps_(std::move(dependencies)), runtime_(core::uuidUpper()), effectRevision_(core::uuidUpper()) {}

std::unique_ptr<NativeHumanPowerOwner> NativeHumanPowerOwner::system(std::shared_ptr<const core::Clock> clock) {
    return system(std::move(clock), {}, [] {
        const auto copies = platform::otherAgentCopies("/proc", static_cast<std::int32_t>(::getpid()),
                                                       static_cast<std::uint32_t>(::getuid()), core::authorityFolder());
        return copies && copies->empty();
    });
}

std::unique_ptr<NativeHumanPowerOwner> NativeHumanPowerOwner::system(std::shared_ptr<const core::Clock> clock,
                                                                     std::filesystem::path directory,
                                                                     std::function<bool()> noOtherCopyRuns) {
    // The default folder is looked up when first used, as before.
    const auto folder = [directory = std::move(directory)] {
        return directory.empty() ? authority::NativePowerReservation::defaultDirectory() : directory;
    };
    Dependencies deps;
    deps.journalFactory = [folder] { return NativePowerOwnershipJournal::open(folder()); };
    deps.reserveFactory = [folder](const std::string& deviceId) {
        return authority::NativePowerReservation::make(folder(), deviceId);
    };
    deps.wall = [clock] { return clock->wallMillis(); };
    deps.uptime = [clock] { return static_cast<double>(clock->uptimeMillis()) / 1000.0; };
    deps.noOtherCopyRuns = std::move(noOtherCopyRuns);
    return std::make_unique<NativeHumanPowerOwner>(std::move(deps));
}

NativePowerOwnershipJournal& NativeHumanPowerOwner::journal() {
    if (!journal_) journal_ = deps_.journalFactory();
    if (!journal_) throw NativePowerOwnershipFailure(NativePowerOwnershipError::storage);
    return *journal_;
}

void NativeHumanPowerOwner::renewRevision() { effectRevision_ = core::uuidUpper(); }

void NativeHumanPowerOwner::configure(const std::string& deviceId) {
    if (deviceId_ && *deviceId_ != deviceId) {
        if (handle_) handle_->invalidate();
        if (commandAuthority_) commandAuthority_->invalidate();
        renewRevision();
    }
    deviceId_ = deviceId;
}

std::shared_ptr<NativeHumanPowerOwner::Reservation> NativeHumanPowerOwner::reserve() {
    if (handle_) return deps_.reserveFactory(handle_->record().deviceId);
    if (!deviceId_) stale();
    return deps_.reserveFactory(*deviceId_);
}

std::optional<authority::NativePowerResourceOwner> NativeHumanPowerOwner::resourceOwner() const {
    if (!handle_) return std::nullopt;
    return resourceOwnerOf(handle_->record());
}

void NativeHumanPowerOwner::observeCurrent() {
    if (!handle_) stale();
    if (scope_) {
        scope_->validateNow();
        return;
    }
    auto& j = journal();
    j.verifyFiles();
    j.checkOwnerObservation(*handle_);
}

std::string NativeHumanPowerOwner::whyNotCurrent() {
    if (!handle_) return "this agent holds no claim";
    if (handle_->invalid()) return "this agent withdrew its claim";
    NativePowerOwnershipSnapshot head;
    try {
        auto& j = journal();
        j.verifyFiles();
        head = j.snapshot();
    } catch (const std::exception& failure) {
        return std::string("the ownership journal cannot be read as it was opened: ") + failure.what();
    }
    const auto ours = [this](const std::string& runtime) { return runtime == runtime_; };
    if (head.recoveryNonce) return "a power recovery claimed the power resource";
    if (head.humanRequest) {
        return ours(head.humanRequest->runtime) ? "a newer claim of this agent is waiting for the power resource"
                                                : "another copy of the agent claimed the power resource";
    }
    if (!head.owner) return "the claim was released";
    if (*head.owner == handle_->record()) return "the claim no longer validates";
    if (head.owner->id == handle_->record().id) return "another claim on the power resource revoked it";
    if (head.owner->kind == NativePowerOwnerRecord::Kind::native) return "a cloud power session took the power resource";
    return ours(head.owner->runtime) ? "a newer claim of this agent took the power resource"
                                     : "another copy of the agent took the power resource";
}

NativeHumanPowerOwnershipObservation NativeHumanPowerOwner::commandObservation() {
    if (!core::isMainThread() || scope_ || commandScope_) stale();
    auto& j = journal();
    NativeHumanPowerOwnershipObservation observation;
    observation.snapshot = j.snapshot();
    if (handle_) {
        try {
            j.verifyFiles();
            j.checkOwnerObservation(*handle_);
            observation.localOwnerCurrent = observation.snapshot.owner == handle_->record();
        } catch (const std::exception&) {
            // A held owner that no longer validates is simply not current.
            observation.localOwnerCurrent = false;
        }
        observation.localOwnerId = handle_->record().id;
    }
    observation.runtime = runtime_;
    observation.effectRevision = effectRevision_;
    observation.localAction = action_;
    return observation;
}

std::string NativeHumanPowerOwner::reviewVersion(bool active) {
    if (!core::isMainThread() || !deviceId_ || scope_ || action_ || pending_) stale();
    auto& j = journal();
    const auto head = j.snapshot();
    if (head.humanRequest || head.recoveryNonce) stale();
    if (active) {
        if (!handle_ || head.owner != handle_->record()) stale();
        j.verifyFiles();
        j.checkOwnerObservation(*handle_);
    } else if (handle_ || head.owner) {
        stale();
    }
    NativeHumanPowerOwnerReview review;
    review.runtime = runtime_;
    review.effectRevision = effectRevision_;
    review.deviceId = *deviceId_;
    review.generation = head.generation;
    if (head.owner) {
        review.ownerId = head.owner->id;
        review.ownerGeneration = head.owner->generation;
    }
    auto version = NativePowerReviewDigest::encode(review);
    // Only a device id that is not UTF-8 cannot be written: such a state cannot be reviewed.
    if (!version) throw NativePowerOwnershipFailure(NativePowerOwnershipError::storage);
    return std::move(*version);
}

void NativeHumanPowerOwner::adopt(const std::string& token, Permission commandAuthority) {
    if (commandAuthority_ && commandAuthority_ != commandAuthority) commandAuthority_->invalidate();
    commandAuthority_ = std::move(commandAuthority);
    commandWithdrawn_ = false;
    action_ = token;
    renewRevision();
}

void NativeHumanPowerOwner::beginAction(const std::string& token, bool cleanup, Permission commandAuthority,
                                        const std::optional<NativePowerOwnershipSnapshot>& expectedSnapshot) {
    if (!core::isMainThread() || !deviceId_ || scope_) stale();
    auto& j = journal();
    if (expectedSnapshot && j.snapshot() != *expectedSnapshot) stale();
    if (handle_) {
        try {
            j.verifyFiles();
            j.checkOwnerObservation(*handle_);
            cleanupOnly_ = false;
        } catch (...) {
            handle_->invalidate();
            if (!cleanup) throw;
            // A stop may still undo what the revoked owner did, but make nothing new.
            cleanupOnly_ = true;
        }
        cleanupAction_ = cleanup;
        adopt(token, std::move(commandAuthority));
        return;
    }
    pending_ = j.requestHuman(runtime_, *deviceId_, deps_.wall(), deps_.uptime(), expectedSnapshot);
    cleanupOnly_ = false;
    cleanupAction_ = cleanup;
    adopt(token, std::move(commandAuthority));
}

bool NativeHumanPowerOwner::acquireAction(const std::string& token) {
    if (!isCurrentAction(token) || !deviceId_) stale();
    auto& j = journal();
    if (handle_) {
        if (cleanupOnly_) return true;
        j.verifyFiles();
        j.checkOwnerObservation(*handle_);
        return true;
    }
    const auto head = j.snapshot();
    if (!pending_ || head.humanRequest != pending_->request()) stale();
    if (head.owner) {
        if (!ownedByEndedRun(*head.owner)) return false;
        // Nothing will release it before recovery does; the record stays for recovery.
        if (!cleanupAction_) throw NativePowerOwnershipFailure(NativePowerOwnershipError::busy);
        cleanupOnly_ = true;
        return true;
    }
    std::shared_ptr<Reservation> reservation;
    try {
        reservation = deps_.reserveFactory(*deviceId_);
    } catch (const authority::NativePowerIntentFailure& failure) {
        if (failure.error() == authority::NativePowerIntentError::busy) return false;
        throw;
    }
    if (!reservation) throw NativePowerOwnershipFailure(NativePowerOwnershipError::storage);
    struct Release {
        Reservation& reservation;
        ~Release() { reservation.release(); }
    } release{*reservation};
    try {
        handle_ = j.acquireHuman(*pending_, *reservation);
    } catch (const NativePowerOwnershipFailure& failure) {
        if (failure.error() == NativePowerOwnershipError::busy) return false;
        throw;
    }
    pending_.reset();
    return true;
}

bool NativeHumanPowerOwner::ownedByEndedRun(const NativePowerOwnerRecord& owner) const {
    // This process's own: its human claims carry this owner's runtime, its cloud owners the
    // controller's; without the controller's, a cloud owner cannot be told from this run's.
    if (core::sameUuid(owner.runtime, runtime_)) return false;
    if (owner.kind == NativePowerOwnerRecord::Kind::native &&
        (!cloudRuntime_ || core::sameUuid(owner.runtime, *cloudRuntime_)))
        return false;
    return deps_.noOtherCopyRuns && deps_.noOtherCopyRuns();
}

void NativeHumanPowerOwner::underCommand(const std::function<void(NativeCommandEffectFence*)>& body) {
    if (!commandAuthority_) {
        body(nullptr);
        return;
    }
    commandAuthority_->withFence([&](NativeCommandEffectFence& fence) {
        fence.step([&] { body(&fence); });
    });
}

bool NativeHumanPowerOwner::tryAcquire(const std::string& token) {
    if (!core::isMainThread() || !isCurrentAction(token) || commandWithdrawn_) stale();
    bool acquired = false;
    underCommand([&](NativeCommandEffectFence*) { acquired = acquireAction(token); });
    return acquired;
}

void NativeHumanPowerOwner::cancelAction(const std::string& token) {
    if (!isCurrentAction(token)) return;
    if (scope_ || commandScope_) stale();
    if (commandAuthority_) {
        commandAuthority_->invalidate();
        commandAuthority_.reset();
        commandWithdrawn_ = true;
    }
    renewRevision();
    if (pending_) {
        try {
            journal().cancelHuman(*pending_);
        } catch (const NativePowerOwnershipFailure& failure) {
            // Already superseded or cancelled: the request is gone either way.
            if (failure.error() != NativePowerOwnershipError::stale) throw;
        }
    }
    pending_.reset();
    action_.reset();
    cleanupOnly_ = false;
    cleanupAction_ = false;
}

void NativeHumanPowerOwner::finishAction(const std::string& token) {
    if (!isCurrentAction(token)) return;
    if (scope_ || commandScope_ || !core::isMainThread() || commandWithdrawn_) stale();
    underCommand([&](NativeCommandEffectFence*) {
        if (pending_) journal().cancelHuman(*pending_);
    });
    pending_.reset();
    action_.reset();
    cleanupOnly_ = false;
    cleanupAction_ = false;
    if (commandAuthority_) commandAuthority_->invalidate();
    commandAuthority_.reset();
    commandWithdrawn_ = false;
    renewRevision();
}

void NativeHumanPowerOwner::withEffectScope(Reservation& reservation, const std::function<void()>& body) {
    if (!handle_ || scope_ || commandScope_ || cleanupOnly_) stale();
    if (!core::isMainThread() || commandWithdrawn_) stale();
    const auto inside = [&](NativeCommandEffectFence* command) {
        journal().withFence(*handle_, reservation, [&](NativePowerOwnershipFence& fence) {
            scope_ = &fence;
            commandScope_ = command;
            ResetOnExit<NativePowerOwnershipFence> resetScope{scope_};
            ResetOnExit<NativeCommandEffectFence> resetCommand{commandScope_};
            fence.step({}, [&] {
                if (!command) {
                    body();
                    return;
                }
                command->step(body);
            });
        });
    };
    if (!commandAuthority_) {
        inside(nullptr);
        return;
    }
    commandAuthority_->withFence([&](NativeCommandEffectFence& fence) { inside(&fence); });
}

void NativeHumanPowerOwner::withObservation(Reservation& reservation, const std::function<void()>& body) {
    if (!handle_ || scope_) stale();
    journal().withFence(*handle_, reservation, [&](NativePowerOwnershipFence& fence) {
        scope_ = &fence;
        ResetOnExit<NativePowerOwnershipFence> reset{scope_};
        body();
    });
}

void NativeHumanPowerOwner::requireCommandFence() {
    if (!commandScope_) return;
    commandScope_->require();
}

void NativeHumanPowerOwner::requireCurrent(Reservation& reservation) {
    if (!handle_) stale();
    reservation.withHeld(handle_->record().deviceId, [&] {
        requireCommandFence();
        if (scope_) {
            scope_->validateNow();
        } else {
            withObservation(reservation, [] {});
        }
        requireCommandFence();
    });
}

void NativeHumanPowerOwner::invalidate() {
    if (handle_) handle_->invalidate();
}

void NativeHumanPowerOwner::releaseAfterCleanup(Reservation& reservation) {
    if (!handle_ || scope_ || commandScope_) return;
    auto& j = journal();
    if (!j.wasReleased(*handle_, reservation)) j.release(*handle_, reservation);
    handle_->invalidate();
    handle_.reset();
}

}  // namespace vantorel::power
