#pragma once
// One brightness owner's handle on display and keyboard brightness: dims every target to the
// lowest value while the user is away and puts the user's values back afterwards. The value to
// restore is journalled before the first write, every write is read back, and a value someone
// else changed meanwhile is left alone. Writes happen only under a proven power lock and, once
// bound, inside the scope of the power resource's owner: a cloud intent's dimming continuation or
// the local owner's effect scope. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "authority/native_power_intent.h"
#include "power/intents/native_brightness_journal.h"

namespace vantorel::authority {
class NativePowerReservation;
class NativePowerContinuationFence;
}  // namespace vantorel::authority

namespace vantorel::operations {
class NativeEffectFence;
}

namespace vantorel::power {

class NativePowerEffectOwnership;

// The brightness hardware as a session needs it.
class NativeBrightnessBackend {
public:
    virtual ~NativeBrightnessBackend() = default;
    // The current targets, each with the current boot; never throws.
    virtual std::vector<NativeBrightnessTarget> targets() = 0;
    // A target's value from 0 to 1; none when it cannot be read. Never throws.
    virtual std::optional<float> read(const NativeBrightnessTarget& target) = 0;
    // Throws NativeBrightnessFailure when it cannot be set.
    virtual void write(const NativeBrightnessTarget& target, float value) = 0;
};

// What the session needs of a cloud intent's preparation before its first effect; the power
// controller implements it.
class NativeBrightnessIntentPreparation {
public:
    virtual ~NativeBrightnessIntentPreparation() = default;
    // A copy of the admitted record, taken under the admission lock; NativePowerIntentFailure(stale)
    // when nothing is admitted.
    virtual authority::NativePowerIntentRecord admittedRecord() = 0;
    // The live check before the first effect (its own and the owner's); stale unless the record is
    // the admitted one and the call is on the main thread.
    virtual void requireLiveInitial(const authority::NativePowerIntentRecord& record) = 0;
    // The intent's native power owner; null when the intent does not enable keep-awake.
    virtual std::shared_ptr<NativePowerEffectOwnership> ownership() const = 0;
    // The power lock taken for the intent.
    virtual authority::NativePowerReservation& reservation() = 0;
};

// A cloud intent's dimming continuation: each continuing step runs with a fresh fence.
// dimmingContinuation() (native_brightness_continuation.h) adapts the lease store's.
class NativeBrightnessContinuation {
public:
    using Body = std::function<void(authority::NativePowerContinuationFence& fence)>;

    virtual ~NativeBrightnessContinuation() = default;
    virtual const authority::NativePowerIntentRecord& record() const = 0;
    virtual void withFence(authority::NativePowerReservation& reservation, const Body& body) = 0;
};

class NativeBrightnessSession final {
public:
    // A new reservation of the power lock for the session's device; throws when it cannot be taken.
    using Reserve = std::function<std::shared_ptr<authority::NativePowerReservation>()>;
    // The maker's permission check; throws to refuse.
    using Authorize = std::function<void()>;

    struct Parts {
        std::string runtime;  // UUID of the application run
        std::string deviceId;
        std::shared_ptr<NativeBrightnessBackend> backend;
        std::shared_ptr<NativeBrightnessJournal> journal;
        Reserve reserve;
        Authorize authorize;                        // empty: allows everything
        std::optional<std::string> nativeIntentId;  // the cloud intent served; none for a local session
    };

    explicit NativeBrightnessSession(Parts parts);
    ~NativeBrightnessSession();
    NativeBrightnessSession(const NativeBrightnessSession&) = delete;
    NativeBrightnessSession& operator=(const NativeBrightnessSession&) = delete;

    // A journal record this session holds that has not been fully restored.
    bool hasPendingSnapshot() const { return record_.has_value(); }

    // A local session, once, before its first claim: the local human owner of this device.
    void bindManualOwnership(std::shared_ptr<NativePowerEffectOwnership> ownership);
    // A cloud session, once: its intent's dimming continuation.
    void bindContinuation(std::shared_ptr<NativeBrightnessContinuation> continuation);
    // The first claim of a cloud session while its intent is being applied.
    void claimInitial(NativeBrightnessIntentPreparation& preparation, operations::NativeEffectFence& fence,
                      int64_t now);
    // Claims when no record is held, then dims every entry. On failure whatever was dimmed is put
    // back at once, and the first failure is given.
    void dim(int64_t now);
    // Puts every open entry back and, when all are done, drops the record.
    void restore();

    const std::string& owner() const { return owner_; }
    const std::optional<NativeBrightnessRecord>& record() const { return record_; }
    bool isSuperseded() const { return superseded_; }

private:
    void claim(authority::NativePowerReservation& reservation, int64_t now, const std::function<void()>& initial);
    void claimBody(int64_t now);
    void dimEntry(NativeBrightnessRecord& head, std::size_t index, authority::NativePowerReservation& reservation);
    void writeDimmed(const NativeBrightnessRecord::Entry& entry, float expected,
                     authority::NativePowerReservation& reservation);
    void restoreUsing(authority::NativePowerReservation& reservation);
    void restoreEntry(NativeBrightnessRecord::Entry& entry);
    std::shared_ptr<authority::NativePowerReservation> reserved();

    std::string owner_;
    std::string runtime_;
    std::string deviceId_;
    std::shared_ptr<NativeBrightnessBackend> backend_;
    std::shared_ptr<NativeBrightnessJournal> journal_;
    Reserve reserve_;
    Authorize authorize_;
    std::shared_ptr<NativeBrightnessContinuation> continuation_;
    std::shared_ptr<NativePowerEffectOwnership> manualOwnership_;
    std::optional<std::string> nativeIntentId_;
    std::optional<authority::NativePowerResourceOwner> physicalOwner_;
    std::optional<NativeBrightnessRecord> record_;
    bool claimed_ = false;
    bool superseded_ = false;
    std::set<NativeBrightnessTarget> attempted_;
    // What each target read right after this session's own dimming write: a restore that finds
    // that value again puts `before` back instead of taking it for someone else's change.
    std::map<NativeBrightnessTarget, float> readBack_;
};

}  // namespace vantorel::power
