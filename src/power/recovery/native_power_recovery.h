#pragma once
// Power recovery: after a power session stopped uncleanly, a review of what the three power
// journals still say the agent changed (sleep setting, display and keyboard brightness, power
// ownership) next to what the system shows now; the owner confirms that very review, and the
// restore run puts back what still holds the agent's value, within five minutes of the
// confirmation, under the power lock and inside the ownership journal's recovery fence.
// Everything here lives on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "authority/native_power_intent_error.h"
#include "core/async.h"
#include "core/failure.h"
#include "power/intents/native_brightness_journal.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::power {

class SleepSwitchBackend;
class NativeBrightnessBackend;
class SleepSwitchInFlight;

// Ordered: the position is the case number. The sheet shows phases, never these.
enum class NativePowerRecoveryError {
    stale,            // not the current review or operation, expired, or no longer what the journals show
    unavailable,      // a fact cannot be established, read or verified
    consentRequired,  // a consent the review requires was not given
    ownerActive,      // a prefixed power assertion or another copy of the agent exists when an effect is due
};

std::string_view toString(NativePowerRecoveryError error);
using NativePowerRecoveryFailure = core::NativeFailure<NativePowerRecoveryError>;

// One power assertion in force whose name carries the product prefix.
struct NativePowerRecoveryAssertion {
    int32_t processId = 0;
    std::string name;
    std::string type;

    bool operator==(const NativePowerRecoveryAssertion&) const = default;
    auto operator<=>(const NativePowerRecoveryAssertion&) const = default;
};

// What one journalled brightness target looks like now.
struct NativePowerRecoveryBrightnessValue {
    NativeBrightnessTarget target;
    std::optional<float> value;  // none when unreadable
    bool obsolete = false;       // recorded in an earlier boot: never written

    // Exact comparison: a NaN never equals anything.
    bool operator==(const NativePowerRecoveryBrightnessValue& other) const;
};

// One consistent picture of the journals and the system; held in memory only.
struct NativePowerRecoveryReview {
    std::string id;  // UUID, new for every capture
    std::string deviceId;
    int64_t createdAt = 0;     // wall clock, ms since 1970
    double createdUptime = 0;  // seconds
    NativePowerOwnershipSnapshot ownership;
    std::optional<SleepSwitchRecord> pmset;
    std::optional<NativeBrightnessRecord> brightness;
    std::optional<bool> pmsetObserved;
    std::vector<NativePowerRecoveryBrightnessValue> brightnessObserved;
    std::vector<NativePowerRecoveryAssertion> assertions;
    std::vector<int32_t> otherInstances;  // ascending
    bool legacyDirty = false;

    bool hasMaterial() const;
    bool requiresLegacyConsent() const;
    bool requiresUncertainConsent() const;
    // Every field but id and the two capture times.
    bool sameContents(const NativePowerRecoveryReview& other) const;
};

// Every operation through which recovery reaches the system and the application. Failing
// operations throw (the recovery's, the lock's, the journals' or the probes' own errors).
struct NativePowerRecoveryIO {
    std::function<std::shared_ptr<authority::NativePowerReservation>(const std::string& deviceId)> reserve;
    std::shared_ptr<SleepSwitchBackend> pmset;
    std::shared_ptr<NativeBrightnessBackend> brightness;
    std::function<std::vector<NativePowerRecoveryAssertion>()> assertions;
    std::function<std::vector<int32_t>()> otherInstances;
    std::function<bool(const NativeBrightnessTarget&)> obsoleteTarget;
    std::function<bool()> legacyDirty;
    std::function<void()> clearLegacyDirty;
    std::function<int64_t()> wall;   // ms since 1970
    std::function<double()> uptime;  // seconds
    std::function<bool(const std::string& deviceId)> contextIsCurrent;
};

// Why a confirmation failed, as the caller may tell the kinds apart.
struct NativePowerRecoveryRefusal {
    enum class Source { recovery, powerLock, ownership, other };
    Source source = Source::other;
    std::optional<NativePowerRecoveryError> recovery;
    std::optional<authority::NativePowerIntentError> powerLock;
    std::optional<NativePowerOwnershipError> ownership;
};

class NativePowerRecoveryController final {
public:
    enum class Phase { idle, review, waitingForHelper, waitingForOwner, restoring, complete, stale, unavailable };

    // The three journals held open for one authority folder; it keeps no reservation.
    struct Storage {
        std::filesystem::path directory;
        std::shared_ptr<NativePowerOwnershipJournal> owner;
        std::shared_ptr<SleepSwitchJournal> pmset;
        std::shared_ptr<NativeBrightnessJournal> brightness;

        // Opens the three in order; the failing journal's error passes on.
        static std::shared_ptr<Storage> open(authority::NativePowerReservation& lock, const std::string& deviceId);
    };

    // A confirmed recovery.
    struct Operation {
        NativePowerRecoveryReview review;
        std::shared_ptr<NativePowerRecoveryTicket> ticket;
        bool legacyConsent = false;
        bool uncertainConsent = false;
        int64_t startedAt = 0;
        double startedUptime = 0;
    };

    using Plan = std::pair<std::optional<SleepSwitchRecord>, std::optional<NativeBrightnessRecord>>;

    static constexpr int64_t kFreshWallMillis = 300'000;
    static constexpr double kFreshUptimeSeconds = 300.0;

    // The scheduler drives the waits of a guardian run's confirmation.
    NativePowerRecoveryController(NativePowerRecoveryIO io, core::Scheduler& scheduler);
    ~NativePowerRecoveryController();
    NativePowerRecoveryController(const NativePowerRecoveryController&) = delete;
    NativePowerRecoveryController& operator=(const NativePowerRecoveryController&) = delete;

    // Never fails: the outcome is the phase.
    void refresh(const std::string& deviceId);
    // None on success (phase restoring, an operation held).
    std::optional<NativePowerRecoveryRefusal> beginConfirmation(const std::string& reviewId, bool legacyConsent,
                                                                bool uncertainConsent);
    // True when nothing of a recovery remains in flight.
    bool cancel();
    // The restore run; never fails, the outcome is the phase.
    QCoro::Task<void> progress();

    bool requiresReview() const { return phase_ != Phase::idle && phase_ != Phase::complete; }
    Phase phase() const { return phase_; }
    const std::optional<NativePowerRecoveryReview>& review() const { return review_; }
    bool isBusy() const { return isBusy_; }
    bool hasOperation() const { return operation_ != nullptr; }
    const std::string& runtime() const { return runtime_; }

    // Called on the main thread after each change of phase, review, busy or operation.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    // Whether two plans are the same (current record first); phases may differ.
    static bool samePlan(const std::optional<SleepSwitchRecord>& current,
                         const std::optional<SleepSwitchRecord>& reviewed);
    static bool samePlan(const std::optional<NativeBrightnessRecord>& current,
                         const std::optional<NativeBrightnessRecord>& reviewed);

private:
    struct RunState;

    Storage& getStorage(authority::NativePowerReservation& lock, const std::string& deviceId);
    void fresh(const std::string& deviceId, int64_t wall, double uptime);
    NativePowerRecoveryReview capture(Storage& storage, const std::string& deviceId);
    void requireOperation(const std::shared_ptr<Operation>& operation) const;
    void freshOperation(const Operation& operation);
    Plan plans(Storage& storage, const Operation& operation);
    bool clean(Storage& storage, const Operation& operation);
    void checkEffect(const std::shared_ptr<Operation>& operation);

    void fencedStep(NativePowerOwnershipFence& fence, Storage& storage, const std::shared_ptr<Operation>& operation,
                    RunState& run);
    void restoreEntry(NativePowerOwnershipFence& fence, const std::shared_ptr<Operation>& operation,
                      NativeBrightnessRecord::Entry& entry);
    void restoreSleep(NativePowerOwnershipFence& fence, Storage& storage,
                      const std::shared_ptr<Operation>& operation, const SleepSwitchRecord& record, RunState& run);
    void restoreLegacy(NativePowerOwnershipFence& fence, const std::shared_ptr<Operation>& operation);

    void setPhase(Phase phase);
    void setReview(std::optional<NativePowerRecoveryReview> review);
    void setBusy(bool busy);
    void setOperation(std::shared_ptr<Operation> operation);
    void notify();

    NativePowerRecoveryIO io_;
    core::Scheduler& scheduler_;
    std::string runtime_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<Operation> operation_;
    Phase phase_ = Phase::idle;
    std::optional<NativePowerRecoveryReview> review_;
    bool isBusy_ = false;
    std::function<void()> observer_;
    // A run suspended on a guardian must not touch a controller that ended meanwhile.
    core::Liveness liveness_;
};

std::string_view toString(NativePowerRecoveryController::Phase phase);

}  // namespace vantorel::power
