#pragma once
// Whether an admitted cloud power intent may go on acting: the check the power controller runs
// before its first completion and around every later step, and the fence each continuing step
// runs in. The check fails closed; where the cause lasts (deadline passed, clocks inconsistent with
// the intent, an effect that began and failed) it also records a cancellation, so every later
// check of the intent fails too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "authority/capability_lease_persistence.h"
#include "authority/native_power_intent.h"

namespace vantorel::authority {

class NativePowerReservation;

enum class NativePowerContinuationPurpose { assertions, dimming };

// The owner of the power resource as the store uses it; the power side's owners implement it.
// Each call throws the ownership journal's error when the owner record is gone, no longer
// current, or the reservation does not match; a body's error passes through.
class NativePowerEffectOwnership {
public:
    virtual ~NativePowerEffectOwnership() = default;
    // Runs the body inside the ownership journal's fence for the bound owner record.
    virtual void withObservation(NativePowerReservation& reservation, const std::function<void()>& body) = 0;
    // Runs the body as the owner's effect step inside that fence.
    virtual void withEffectScope(NativePowerReservation& reservation, const std::function<void()>& body) = 0;
    // Returns only while the bound owner record is the current owner under the held power lock.
    virtual void requireCurrent(NativePowerReservation& reservation) = 0;
};

// What a continuing power step receives. It may be used only on `thread` and only while the step
// runs (`active`); validate() and began() refuse with stale otherwise.
class NativePowerContinuationFence final {
public:
    NativePowerContinuationFence(NativePowerIntentRecord record, NativePowerContinuationPurpose purpose,
                                 std::function<double()> validate, std::function<void()> began)
        : record(std::move(record)), purpose(purpose), validate_(std::move(validate)), began_(std::move(began)) {}

    // Runs the continuation check again; the remaining seconds, or throws.
    double validate() const;
    // Called just before the step first changes anything outside the process.
    void began() const;
    bool isActive() const { return active_.load(); }

    // Dimming passes and the brightness claims of the intent: a dimming fence that still validates.
    void requireDimming() const;
    // The settings an assertion refresh keeps in force: an assertions fence of this intent that
    // still validates.
    NativePowerSettings assertionSettings(const std::string& intentId) const;
    // One guarded effect step: validated, the caller's check, validated again for the seconds
    // left, marked begun, then the body with those seconds. Every error passes on unchanged.
    template <typename Body>
    auto step(const std::function<void()>& checking, Body&& body) -> std::invoke_result_t<Body, double> {
        return std::forward<Body>(body)(beginStep(checking));
    }

    const std::thread::id thread = std::this_thread::get_id();
    const NativePowerIntentRecord record;
    const NativePowerContinuationPurpose purpose;

private:
    friend class CapabilityLeasePersistence;
    void require() const;
    // The check every fence operation shares: main thread, own thread, active, validate present.
    void requireUsable() const;
    double beginStep(const std::function<void()>& checking) const;

    std::atomic<bool> active_{true};
    std::function<double()> validate_;
    std::function<void()> began_;
};

class CapabilityLeasePersistence::PowerContinuation final {
public:
    // Wall clock in milliseconds since 1970; uptime clock in seconds.
    using Wall = std::function<int64_t()>;
    using Uptime = std::function<double()>;

    // The longest remaining time a check reports.
    static constexpr double kMaxRemainingSeconds = 28'800.0;
    // Intents that never started that the effective pointer may pass over.
    static constexpr int kPredecessorBudget = 128;

    PowerContinuation(std::shared_ptr<CapabilityLeasePersistence> storage, ConnectionEpoch connection,
                      NativePowerIntentRecord record, NativePowerContinuationPurpose purpose, Wall wall,
                      Uptime uptime, std::shared_ptr<NativePowerEffectOwnership> ownership = nullptr);
    PowerContinuation(const PowerContinuation&) = delete;
    PowerContinuation& operator=(const PowerContinuation&) = delete;

    // Main thread. Before the first completion is reported: the intent may still be `starting`.
    // A cancellation the check writes stays even though the check fails.
    void checkInitialCompletion(NativePowerReservation& reservation);

    // Main thread. Runs one continuing step with a fresh fence; returns the body's value. A body
    // that fails after the fence's began() is reported as NativeOperationFailure(outcomeUncertain)
    // and the intent is cancelled with "effectUncertain".
    template <typename F>
    auto withFence(NativePowerReservation& reservation, F&& body)
        -> std::invoke_result_t<F, NativePowerContinuationFence&> {
        using R = std::invoke_result_t<F, NativePowerContinuationFence&>;
        if constexpr (std::is_void_v<R>) {
            withFenceImpl(reservation, [&](NativePowerContinuationFence& fence) { body(fence); });
        } else {
            std::optional<R> result;
            withFenceImpl(reservation, [&](NativePowerContinuationFence& fence) { result.emplace(body(fence)); });
            return std::move(*result);
        }
    }

    bool isActive() const { return active_.load(); }
    // The power controller stops the continuation; it never becomes active again.
    void stop() { active_.store(false); }
    const NativePowerIntentRecord& record() const { return record_; }
    NativePowerContinuationPurpose purpose() const { return purpose_; }

private:
    friend struct CapabilityLeasePersistenceTesting;
    friend NativePowerIntentRecord admitPowerIntent(CapabilityLeasePersistence& store,
                                                    const NativePowerIntentRecord& record,
                                                    const ConnectionEpoch& connection);

    static NativePowerIntentRecord admit(CapabilityLeasePersistence& store, const NativePowerIntentRecord& record,
                                         const ConnectionEpoch& connection);
    // The continuation check inside the caller's transaction: the remaining seconds, or throws.
    double validate(storage::Database& db, bool initialObservation);
    void requireUsable(const NativePowerReservation& reservation) const;
    void withFenceImpl(NativePowerReservation& reservation,
                       const std::function<void(NativePowerContinuationFence&)>& body);

    std::shared_ptr<CapabilityLeasePersistence> storage_;
    ConnectionEpoch connection_;
    NativePowerIntentRecord record_;
    NativePowerContinuationPurpose purpose_;
    Wall wall_;
    Uptime uptime_;
    std::atomic<bool> active_{true};
    std::shared_ptr<NativePowerEffectOwnership> ownership_;
};

// The admitting step of a cloud keep-awake intent, in one IMMEDIATE write transaction of the
// store after the connection check: the intent row (its lease fields taken from the scope's
// current "power" watermark, its generation and predecessor from the head), the head naming it
// as latest and effective, and its operation's receipt moved from executing to accepted with the
// intent as reference, which moves the intent to "starting". The record must be this connection's,
// in state prepared; returns the stored record. Refusals: staleGeneration (old epoch); stale (no
// live power lease, no executing receipt of this execution, the operation withdrawn or already
// admitted); invalid (a record that breaks a rule); capacity (generations used up); the
// store's own errors. Nothing is written on any refusal.
NativePowerIntentRecord admitPowerIntent(CapabilityLeasePersistence& store, const NativePowerIntentRecord& record,
                                         const ConnectionEpoch& connection);

}  // namespace vantorel::authority
