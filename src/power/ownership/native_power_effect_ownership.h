#pragma once
// How effect code asks whether it may act now, and on whose behalf. Every effect on the power
// resource (an assertion, the lid-closed setting, a brightness change) is made for exactly one
// owner of the ownership journal: a cloud intent's owner session or the local user's human owner.

#include <functional>
#include <optional>
#include <type_traits>

#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_intent.h"

namespace vantorel::power {

// The lease store's cloud continuation holds an owner through the authority-side part of this
// interface (observation, effect scope, requireCurrent); the power side adds the rest.
class NativePowerEffectOwnership : public authority::NativePowerEffectOwnership {
public:
    using Reservation = authority::NativePowerReservation;

    // Inherited: withEffectScope runs an effect inside the ownership fence with the fence's step
    // checks around it; withObservation runs a body that only observes, inside the fence, without
    // a step; requireCurrent proves the held owner is still the journal's current head owner.

    // The owner effects are made for; none while nothing is acquired.
    virtual std::optional<authority::NativePowerResourceOwner> resourceOwner() const = 0;
    // An acquired owner is held that has not been released yet.
    virtual bool hasPendingOwnership() const = 0;
    // Before the first effect: the owner can still become, or is, the head owner.
    virtual void checkInitialOwnership(Reservation& reservation) = 0;
    // Every later fence check on the held owner fails; nothing is written.
    virtual void invalidate() = 0;
    // After the effects were undone: releases the owner in the journal and drops it.
    virtual void releaseAfterCleanup(Reservation& reservation) = 0;

    // The scopes returning the body's value.
    template <typename F>
    auto effectScope(Reservation& reservation, F&& body) -> std::invoke_result_t<F> {
        return run<std::invoke_result_t<F>>(
            [&](const std::function<void()>& b) { withEffectScope(reservation, b); }, std::forward<F>(body));
    }
    template <typename F>
    auto observation(Reservation& reservation, F&& body) -> std::invoke_result_t<F> {
        return run<std::invoke_result_t<F>>(
            [&](const std::function<void()>& b) { withObservation(reservation, b); }, std::forward<F>(body));
    }

private:
    template <typename R, typename Scope, typename F>
    static R run(Scope&& scope, F&& body) {
        if constexpr (std::is_void_v<R>) {
            scope([&] { body(); });
        } else {
            std::optional<R> result;
            scope([&] { result.emplace(body()); });
            return std::move(*result);
        }
    }
};

// The owner effects carry, built field by field from an owner record.
template <typename Record>
authority::NativePowerResourceOwner resourceOwnerOf(const Record& record) {
    authority::NativePowerResourceOwner owner;
    owner.id = record.id;
    owner.generation = record.generation;
    owner.runtime = record.runtime;
    owner.deviceId = record.deviceId;
    owner.kind = record.kind == Record::Kind::native ? authority::NativePowerResourceOwner::Kind::native
                                                     : authority::NativePowerResourceOwner::Kind::human;
    owner.intentId = record.intentId;
    return owner;
}

}  // namespace vantorel::power
