#pragma once
// Input recovery: after an unclean stop the input ownership journal may still name an owner (a
// remote human owner with keys and buttons held for it and desktop commands whose outcome never
// came, or a typed desktop operation whose effect may have been running), and new input ownership
// stays blocked until a recovery clears it. The controller turns the clean-up into a reviewed,
// consented procedure: it reads the journal into a review for the local user and, with consent,
// withdraws the old session locally, releases every recorded key and button, has the journal
// acknowledge the unconfirmed desktop work (when the user agreed) and clear the owner. It never
// resumes the old session. Outcomes are reported through the observable `phase` only; nothing
// escapes to the caller. Main thread only; every hook runs synchronously on it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "input/native_input_ownership.h"
#include "input/native_input_ownership_journal.h"

namespace vantorel::core {
class Clock;
}
namespace vantorel::platform {
class EventPoster;
}

namespace vantorel::input {

// Ordered: the position is the case number.
enum class NativeInputRecoveryError : std::uint8_t {
    stale,            // clocks, device, elapsed time, or no confirmed recovery to continue
    consentRequired,  // part of the mapping; nothing raises it
    otherInstances,   // another copy of the agent runs
    physicalHeld,     // a recorded key or button is held by hand
    captureStopping,  // the previous screen stream has not come to rest
    desktopPending,   // part of the mapping; the journal reports unacknowledged desktop work itself
    unavailable,      // more than 64 other copies, or a hook could not do its part
};
std::string_view toString(NativeInputRecoveryError error);
using NativeInputRecoveryFailure = core::NativeFailure<NativeInputRecoveryError>;

// What the local user is shown and confirms.
struct NativeInputRecoveryReview {
    std::string id;  // UUID, new for every review
    std::string device;
    NativeInputSnapshot snapshot;
    std::int64_t createdAt = 0;  // wall clock, ms since 1970
    double uptime = 0.0;         // seconds
    std::vector<std::int32_t> otherInstances;
    int physicalHeld = 0;

    int keyCount() const;
    int buttonCount() const;
    bool operator==(const NativeInputRecoveryReview&) const = default;
};

// Everything the controller reaches outside itself.
struct NativeInputRecoveryIO {
    // The journal if one exists, else null; may throw.
    std::function<std::shared_ptr<NativeInputOwnershipJournal>()> existingJournal;
    // Other running copies of the agent; may throw.
    std::function<std::vector<std::int32_t>()> otherInstances;
    std::function<bool(const NativeInputRelease&)> physicalDown;
    // Posts the release on behalf of the recorded owner; may throw.
    std::function<void(const NativeInputRelease&, const NativeInputOwner&)> release;
    // Withdraws the previous remote session in this process before anything is released.
    std::function<void()> withdrawLocal;
    std::function<bool(const std::string& device)> contextCurrent;
    std::function<std::int64_t()> wall;  // ms since 1970
    std::function<double()> uptime;      // seconds
    // Told when a completed recovery is observed, so the input paths can settle.
    std::function<void()> didComplete;
    // Whether the previous screen stream has come to rest, so input may be released.
    std::function<bool()> readyForCleanup;

    // What the running application reaches besides its four hooks.
    struct SystemParts {
        // Posts the releases and reads the local devices; none: every release is unavailable.
        std::shared_ptr<platform::EventPoster> poster;
        const core::Clock* clock = nullptr;
        // The journal's folder; empty for core::authorityFolder().
        std::filesystem::path authorityDirectory;
        std::filesystem::path procRoot = "/proc";
    };
    // The hooks of the running application: the existing journal of the authority folder, other
    // copies from /proc, the local devices' state and releases through one input sink of its own
    // (whose `resolve` always fails with unavailable), and the clock; the other four as given.
    static NativeInputRecoveryIO system(SystemParts parts, std::function<bool(const std::string&)> contextCurrent,
                                        std::function<void()> withdrawLocal, std::function<void()> didComplete,
                                        std::function<bool()> readyForCleanup);
};

class NativeInputRecoveryController {
public:
    enum class Phase : std::uint8_t {
        idle,
        review,
        working,
        waitingForInstances,
        waitingForKeys,
        waitingForCapture,
        waitingForDesktop,
        unavailable,
        stale,
        complete,
    };
    // Every observable field, in declaration order.
    enum class Field : std::uint8_t { journal, operation, review, phase, isBusy, recoveryOutstanding };

    static constexpr std::int64_t kReviewLifetimeMillis = 300'000;
    static constexpr double kReviewLifetimeSeconds = 300.0;
    static constexpr std::size_t kMaxOtherInstances = 64;

    explicit NativeInputRecoveryController(NativeInputRecoveryIO io);
    NativeInputRecoveryController(const NativeInputRecoveryController&) = delete;
    NativeInputRecoveryController& operator=(const NativeInputRecoveryController&) = delete;

    // Called after a field changed; the journal, operation and review on every write.
    void observe(std::function<void(Field)> observer) { observers_.push_back(std::move(observer)); }

    // A fresh review, or `complete` when nothing is left; abandons an unfinished operation.
    void refresh(const std::string& device);
    // Starts the consented recovery of the shown review; without consent nothing changes.
    void confirm(const std::string& reviewId, bool consent, bool acknowledgeDesktop);
    // Continues a confirmed recovery that stopped.
    void resume();
    // Leaves the procedure; the journal keeps what it says.
    void cancel();

    bool requiresReview() const;
    Phase phase() const { return phase_; }
    const std::optional<NativeInputRecoveryReview>& review() const { return review_; }
    bool isBusy() const { return isBusy_; }
    bool recoveryOutstanding() const { return recoveryOutstanding_; }
    bool hasOperation() const { return operation_.has_value(); }

private:
    // A confirmed recovery in progress.
    struct Operation {
        NativeInputRecoveryReview review;
        std::shared_ptr<NativeInputOwnershipJournal> journal;
        std::shared_ptr<NativeInputOwnershipJournal::RecoveryTicket> ticket;
    };
    struct Clock {
        std::int64_t wall = 0;
        double uptime = 0.0;
    };

    Clock clock() const;
    void current(const NativeInputRecoveryReview& review) const;
    void setFailure(std::exception_ptr error);
    void progress();
    void setPhase(Phase phase);
    void setBusy(bool busy);
    void setOutstanding(bool outstanding);
    void setReview(std::optional<NativeInputRecoveryReview> review);
    void setJournal(std::shared_ptr<NativeInputOwnershipJournal> journal);
    void setOperation(std::optional<Operation> operation);
    void announce(Field field);

    const NativeInputRecoveryIO io_;
    std::shared_ptr<NativeInputOwnershipJournal> journal_;
    std::optional<Operation> operation_;
    std::optional<NativeInputRecoveryReview> review_;
    Phase phase_ = Phase::idle;
    bool isBusy_ = false;
    bool recoveryOutstanding_ = false;
    std::vector<std::function<void(Field)>> observers_;
};

// The raw value of a phase: its name ("waitingForKeys").
std::string_view rawValue(NativeInputRecoveryController::Phase phase);

}  // namespace vantorel::input
