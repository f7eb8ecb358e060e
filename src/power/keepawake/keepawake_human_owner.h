#pragma once
// What the keep-awake session uses of the local user's claim on the power resource, as one small
// interface: the system form wraps the process's NativeHumanPowerOwner, tests put a fake in its
// place. Every call is made on the main thread; failures are the owner's own errors.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authority/native_power_intent.h"

namespace vantorel::authority {
class NativePowerReservation;
}

namespace vantorel::power {
class NativeHumanPowerOwner;
}

namespace vantorel::power::keepawake {

class KeepAwakeHumanOwner {
public:
    using Reservation = authority::NativePowerReservation;
    virtual ~KeepAwakeHumanOwner() = default;

    virtual void configure(const std::string& deviceId) = 0;
    // An acquired owner handle is held.
    virtual bool holdsHandle() const = 0;
    virtual bool hasPendingAction() const = 0;
    // The token of the current action; throws when it cannot be read.
    virtual std::optional<std::string> currentAction() = 0;
    virtual bool isCurrentAction(const std::string& token) const = 0;
    virtual std::string effectRevision() const = 0;
    virtual std::optional<authority::NativePowerResourceOwner> resourceOwner() const = 0;

    virtual void observeCurrent() = 0;
    // After observeCurrent() failed: what took the claim's place, for the log; empty when unknown.
    virtual std::string whyNotCurrent() { return {}; }
    virtual std::shared_ptr<Reservation> reserve() = 0;
    virtual void withEffectScope(Reservation& reservation, const std::function<void()>& body) = 0;
    virtual void requireCurrent(Reservation& reservation) = 0;
    // Marks the held handle invalid: every later check of it fails.
    virtual void invalidateHandle() = 0;
    virtual void cancelAction(const std::string& token) = 0;
    virtual void finishAction(const std::string& token) = 0;
    virtual void releaseAfterCleanup(Reservation& reservation) = 0;
    virtual std::string reviewVersion(bool active) = 0;

    static std::shared_ptr<KeepAwakeHumanOwner> of(std::shared_ptr<NativeHumanPowerOwner> owner);
};

}  // namespace vantorel::power::keepawake
