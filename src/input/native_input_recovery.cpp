#include "input/native_input_recovery.h"

#include <algorithm>
#include <cmath>

#include "core/main_thread.h"
#include "core/uuid.h"

namespace vantorel::input {

namespace {

using Phase = NativeInputRecoveryController::Phase;

[[noreturn]] void recoveryFail(NativeInputRecoveryError error) { throw NativeInputRecoveryFailure(error); }

Phase mapped(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const NativeInputRecoveryFailure& failure) {
        switch (failure.error()) {
            case NativeInputRecoveryError::stale: return Phase::stale;
            case NativeInputRecoveryError::captureStopping: return Phase::waitingForCapture;
            case NativeInputRecoveryError::desktopPending: return Phase::waitingForDesktop;
            case NativeInputRecoveryError::otherInstances: return Phase::waitingForInstances;
            case NativeInputRecoveryError::physicalHeld: return Phase::waitingForKeys;
            case NativeInputRecoveryError::consentRequired:
            case NativeInputRecoveryError::unavailable: return Phase::unavailable;
        }
    } catch (const NativeInputFailure& failure) {
        switch (failure.error()) {
            case NativeInputError::ownership: return Phase::stale;
            case NativeInputError::desktopPending: return Phase::waitingForDesktop;
            case NativeInputError::physicalKeyHeld: return Phase::waitingForKeys;
            default: return Phase::unavailable;
        }
    } catch (...) {
    }
    return Phase::unavailable;
}

}  // namespace

std::string_view toString(NativeInputRecoveryError error) {
    switch (error) {
        case NativeInputRecoveryError::stale: return "stale";
        case NativeInputRecoveryError::consentRequired: return "consentRequired";
        case NativeInputRecoveryError::otherInstances: return "otherInstances";
        case NativeInputRecoveryError::physicalHeld: return "physicalHeld";
        case NativeInputRecoveryError::captureStopping: return "captureStopping";
        case NativeInputRecoveryError::desktopPending: return "desktopPending";
        case NativeInputRecoveryError::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string_view rawValue(Phase phase) {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::review: return "review";
        case Phase::working: return "working";
        case Phase::waitingForInstances: return "waitingForInstances";
        case Phase::waitingForKeys: return "waitingForKeys";
        case Phase::waitingForCapture: return "waitingForCapture";
        case Phase::waitingForDesktop: return "waitingForDesktop";
        case Phase::unavailable: return "unavailable";
        case Phase::stale: return "stale";
        case Phase::complete: return "complete";
    }
    return "idle";
}

int NativeInputRecoveryReview::keyCount() const {
    return static_cast<int>(std::count_if(snapshot.pending.begin(), snapshot.pending.end(),
                                          [](const NativeInputRelease& r) { return r.kind == "key"; }));
}

int NativeInputRecoveryReview::buttonCount() const {
    return static_cast<int>(std::count_if(snapshot.pending.begin(), snapshot.pending.end(),
                                          [](const NativeInputRelease& r) { return r.kind == "mouse"; }));
}

NativeInputRecoveryController::NativeInputRecoveryController(NativeInputRecoveryIO io) : io_(std::move(io)) {}

bool NativeInputRecoveryController::requiresReview() const {
    if (recoveryOutstanding_) return true;
    if (review_ && review_->snapshot.hasOwner()) return true;
    switch (phase_) {
        case Phase::waitingForInstances:
        case Phase::waitingForKeys:
        case Phase::waitingForCapture:
        case Phase::waitingForDesktop:
        case Phase::unavailable:
        case Phase::stale: return true;
        default: return false;
    }
}

NativeInputRecoveryController::Clock NativeInputRecoveryController::clock() const {
    const std::int64_t wall = io_.wall();
    const double uptime = io_.uptime();
    if (wall < 1 || wall > kMaxAcknowledgementTime || !std::isfinite(uptime) || uptime < 0.0)
        recoveryFail(NativeInputRecoveryError::stale);
    return {wall, uptime};
}

// A review lives at most five minutes by both clocks, and a clock that went back ends it.
void NativeInputRecoveryController::current(const NativeInputRecoveryReview& review) const {
    const Clock now = clock();
    if (!io_.contextCurrent(review.device)) recoveryFail(NativeInputRecoveryError::stale);
    const std::int64_t walled = now.wall - review.createdAt;
    if (walled < 0 || walled > kReviewLifetimeMillis) recoveryFail(NativeInputRecoveryError::stale);
    const double elapsed = now.uptime - review.uptime;
    if (!(elapsed >= 0.0) || elapsed > kReviewLifetimeSeconds) recoveryFail(NativeInputRecoveryError::stale);
    if (!io_.otherInstances().empty()) recoveryFail(NativeInputRecoveryError::otherInstances);
}

void NativeInputRecoveryController::refresh(const std::string& device) {
    if (!core::isMainThread() || isBusy_) return;
    setReview(std::nullopt);
    setOperation(std::nullopt);
    setJournal(nullptr);
    try {
        if (!io_.contextCurrent(device)) recoveryFail(NativeInputRecoveryError::stale);
        const Clock now = clock();
        auto journal = io_.existingJournal();
        if (!journal) {
            setOutstanding(false);
            setPhase(Phase::complete);
            return;
        }
        NativeInputSnapshot snapshot = journal->snapshot();
        if (!snapshot.hasOwner()) {
            if (recoveryOutstanding_) {
                io_.didComplete();
                setOutstanding(false);
            }
            setPhase(Phase::complete);
            return;
        }
        setOutstanding(true);
        std::vector<std::int32_t> others = io_.otherInstances();
        if (others.size() > kMaxOtherInstances) recoveryFail(NativeInputRecoveryError::unavailable);
        setJournal(std::move(journal));
        int held = 0;
        for (const auto& release : snapshot.pending)
            if (io_.physicalDown(release)) ++held;
        setReview(NativeInputRecoveryReview{core::uuidUpper(), device, std::move(snapshot), now.wall, now.uptime,
                                            std::move(others), held});
        setPhase(Phase::review);
    } catch (...) {
        setFailure(std::current_exception());
    }
}

void NativeInputRecoveryController::confirm(const std::string& reviewId, bool consent, bool acknowledgeDesktop) {
    if (!core::isMainThread()) return;
    if (isBusy_ || operation_ || phase_ != Phase::review || !review_ || !journal_ ||
        !(review_->id == reviewId || core::sameUuid(review_->id, reviewId))) {
        setPhase(Phase::stale);
        return;
    }
    if (!consent) return;
    setBusy(true);
    try {
        const NativeInputRecoveryReview review = *review_;
        const auto journal = journal_;
        current(review);
        auto ticket = journal->beginRecovery(review.snapshot, acknowledgeDesktop, [this, review] { current(review); });
        setOperation(Operation{review, journal, std::move(ticket)});
        io_.withdrawLocal();
        progress();
    } catch (...) {
        setFailure(std::current_exception());
    }
    setBusy(false);
}

void NativeInputRecoveryController::progress() {
    if (!operation_) recoveryFail(NativeInputRecoveryError::stale);
    // A copy: the hooks may not change what this run works on.
    const Operation operation = *operation_;
    setPhase(Phase::working);
    // Validated by the journal when it needs it.
    const std::int64_t acknowledgedAt = io_.wall();
    const NativeInputRecoveryReview& review = operation.review;
    operation.journal->recover(
        *operation.ticket, acknowledgedAt,
        [this, &review] {
            current(review);
            if (!io_.readyForCleanup()) recoveryFail(NativeInputRecoveryError::captureStopping);
        },
        [this, &review](const NativeInputRelease& release, const NativeInputOwner& owner) {
            current(review);
            if (io_.physicalDown(release)) recoveryFail(NativeInputRecoveryError::physicalHeld);
            io_.release(release, owner);
        });
    io_.didComplete();
    setOutstanding(false);
    setOperation(std::nullopt);
    setReview(std::nullopt);
    setJournal(nullptr);
    setPhase(Phase::complete);
}

void NativeInputRecoveryController::resume() {
    if (!core::isMainThread() || isBusy_ || !operation_) return;
    setBusy(true);
    try {
        progress();
    } catch (...) {
        setFailure(std::current_exception());
    }
    setBusy(false);
}

void NativeInputRecoveryController::cancel() {
    if (isBusy_) return;
    setOperation(std::nullopt);
    setReview(std::nullopt);
    setJournal(nullptr);
    setPhase(Phase::idle);
}

void NativeInputRecoveryController::setFailure(std::exception_ptr error) { setPhase(mapped(error)); }

void NativeInputRecoveryController::announce(Field field) {
    // Observers registered during a call are told from the next change on.
    const auto observers = observers_;
    for (const auto& observer : observers) observer(field);
}

void NativeInputRecoveryController::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    announce(Field::phase);
}

void NativeInputRecoveryController::setBusy(bool busy) {
    if (isBusy_ == busy) return;
    isBusy_ = busy;
    announce(Field::isBusy);
}

void NativeInputRecoveryController::setOutstanding(bool outstanding) {
    if (recoveryOutstanding_ == outstanding) return;
    recoveryOutstanding_ = outstanding;
    announce(Field::recoveryOutstanding);
}

void NativeInputRecoveryController::setReview(std::optional<NativeInputRecoveryReview> review) {
    review_ = std::move(review);
    announce(Field::review);
}

void NativeInputRecoveryController::setJournal(std::shared_ptr<NativeInputOwnershipJournal> journal) {
    journal_ = std::move(journal);
    announce(Field::journal);
}

void NativeInputRecoveryController::setOperation(std::optional<Operation> operation) {
    operation_ = std::move(operation);
    announce(Field::operation);
}

}  // namespace vantorel::input
