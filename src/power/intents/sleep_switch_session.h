#pragma once
// One owner's handle on the lid-closed effect. The order that keeps it safe after a crash:
// the journal record first, then the guardian launch inside the caller's own guard, then
// finish() waits for the guardian, re-reads the setting until it shows the wanted value, and only
// then closes the step in the journal. Restoring runs the same way in the other direction.
// Sessions and in-flight steps live on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "authority/native_power_intent.h"
#include "core/async.h"
#include "power/intents/sleep_switch_journal.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::power {

// A guardian run to wait for.
class SleepSwitchPending {
public:
    virtual ~SleepSwitchPending() = default;
    // The guardian's exit status; no time limit.
    virtual QCoro::Task<int> waitForExit() = 0;
};

// Starts guardian runs and reads the sleep-disabled setting.
class SleepSwitchBackend {
public:
    virtual ~SleepSwitchBackend() = default;
    // A guardian run that switches sleep off (enabled) or back on, with the held lock.
    virtual std::shared_ptr<SleepSwitchPending> launch(bool enabled, authority::NativePowerReservation& reservation,
                                                       const std::string& deviceId) = 0;
    // The current sleep-disabled value; none when it cannot be determined. Never throws.
    virtual std::optional<bool> observe() = 0;
};

class SleepSwitchInFlight final {
public:
    static constexpr int kChecks = 20;
    static constexpr std::chrono::milliseconds kCheckInterval{100};

    SleepSwitchInFlight(std::shared_ptr<SleepSwitchPending> pending,
                        std::shared_ptr<authority::NativePowerReservation> reservation, std::string deviceId,
                        std::shared_ptr<SleepSwitchBackend> backend, std::shared_ptr<SleepSwitchJournal> journal,
                        SleepSwitchRecord record, bool desired, bool restoring, core::Scheduler& scheduler);
    ~SleepSwitchInFlight();

    // Waits for the guardian, confirms the setting (20 checks, 100 ms apart) and closes the step
    // ("applied" or "restored"); on any failure after the first step the record is marked
    // "uncertain". The reservation is released when it ends. A second call is stale. Dropping the
    // step releases the reservation; a finish() still waiting then ends without touching it.
    QCoro::Task<void> finish();

    const SleepSwitchRecord& record() const { return record_; }
    bool hasPending() const { return pending_ != nullptr; }

private:
    bool check();

    std::shared_ptr<SleepSwitchPending> pending_;
    std::shared_ptr<authority::NativePowerReservation> reservation_;
    std::string deviceId_;
    std::shared_ptr<SleepSwitchBackend> backend_;
    std::shared_ptr<SleepSwitchJournal> journal_;
    SleepSwitchRecord record_;
    bool desired_;
    bool restoring_;
    bool finished_ = false;
    core::Scheduler& scheduler_;
    core::Liveness liveness_;
};

class SleepSwitchSession final {
public:
    using Reserve = std::function<std::shared_ptr<authority::NativePowerReservation>()>;
    // The caller's check: throws when it may no longer act.
    using Authorize = std::function<void()>;
    using Launch = std::function<std::shared_ptr<SleepSwitchPending>()>;
    // Calls the launch at most once inside the caller's own guard and gives back its result.
    using Perform = std::function<std::shared_ptr<SleepSwitchPending>(const Launch&)>;

    SleepSwitchSession(std::string owner, std::string runtime, std::string deviceId,
                       std::shared_ptr<SleepSwitchBackend> backend, std::shared_ptr<SleepSwitchJournal> journal,
                       Reserve reserve, core::Scheduler& scheduler);
    ~SleepSwitchSession();

    // A lid-closed change this session has not yet seen closed in the journal.
    bool hasPendingSnapshot() const { return record_.has_value(); }

    // Once, before the first enable; the owner's own validation error passes through.
    void bindPhysicalOwner(const authority::NativePowerResourceOwner& owner);
    // Journal first, then the launch inside perform. reservation: the caller's, else reserve().
    std::unique_ptr<SleepSwitchInFlight> beginEnable(std::shared_ptr<authority::NativePowerReservation> reservation,
                                                     const Authorize& authorize, const Perform& perform);
    // None when nothing has to run.
    std::unique_ptr<SleepSwitchInFlight> beginRestore(const Authorize& authorize, const Perform& perform);
    // Forgets the record once the journal shows it closed; unavailable while it is still open.
    void restorationFinished();

    const std::optional<SleepSwitchRecord>& record() const { return record_; }
    const std::optional<authority::NativePowerResourceOwner>& physicalOwner() const { return physicalOwner_; }
    const std::string& owner() const { return owner_; }

private:
    // Best effort: a failure of this mark is dropped, the first error is the one given.
    void markQuietly(const SleepSwitchRecord& record, SleepSwitchRecord::Phase phase);

    std::string owner_;
    std::string runtime_;
    std::string deviceId_;
    std::shared_ptr<SleepSwitchBackend> backend_;
    std::shared_ptr<SleepSwitchJournal> journal_;
    Reserve reserve_;
    core::Scheduler& scheduler_;
    std::optional<SleepSwitchRecord> record_;
    std::optional<authority::NativePowerResourceOwner> physicalOwner_;
};

}  // namespace vantorel::power
