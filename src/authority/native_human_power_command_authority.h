#pragma once
// How a human power command runs its power steps: each step inside a fence, only while the
// permission lasts. The lease-backed permission of a typed human keep-awake change runs each step
// only while its lease still holds, its operation's receipt is still accepted for this execution,
// and inside the authority store's durable fence. The effect fence belongs to the operations area,
// which supplies the maker below; nothing here reaches upward.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "authority/capability_lease_records.h"
#include "authority/native_operation_binding.h"

namespace vantorel::authority {

class CapabilityLeaseAuthority;

// The effect fence a permission hands to a step, as seen from here.
class NativeCommandEffectFence {
public:
    virtual ~NativeCommandEffectFence() = default;
    // The step returned or failed: every use of the fence fails from now on.
    virtual void close() = 0;
    // On the fence's thread and open, then its check; the fence's own refusal otherwise.
    virtual void require() = 0;
    // One guarded effect: the conditions and the check twice, marked begun, then the body.
    virtual void step(const std::function<void()>& body) = 0;
};

// What a new effect fence is made of: it belongs to the calling thread, starts active and not
// begun, announces nothing on began, acts for no power intent and carries no human power
// authority factory.
struct NativeCommandEffectFenceSpec {
    // Re-run around every effect step; throws when the step may no longer run.
    std::function<void()> check;
    NativeOperationBinding binding;
    std::optional<std::string> parametersJson;
};

using NativeCommandEffectFenceMaker =
    std::function<std::shared_ptr<NativeCommandEffectFence>(NativeCommandEffectFenceSpec spec)>;

class NativePowerCommandPermission {
public:
    virtual ~NativePowerCommandPermission() = default;
    // Ends the permission; every later withFence fails.
    virtual void invalidate() = 0;
    // Runs the step with a fresh fence; the step's error (or the permission's) is thrown.
    virtual void withFence(const std::function<void(NativeCommandEffectFence&)>& step) = 0;

    // The same, returning the step's value.
    template <typename F>
    auto withFenceResult(F&& step) -> std::invoke_result_t<F, NativeCommandEffectFence&> {
        using R = std::invoke_result_t<F, NativeCommandEffectFence&>;
        if constexpr (std::is_void_v<R>) {
            withFence([&](NativeCommandEffectFence& fence) { step(fence); });
        } else {
            std::optional<R> result;
            withFence([&](NativeCommandEffectFence& fence) { result.emplace(step(fence)); });
            return std::move(*result);
        }
    }
};

// Main thread only. Holds its authority weakly: once the connection's authority is gone, every
// step is refused with forbidden.
class NativeHumanPowerCommandAuthority final : public NativePowerCommandPermission {
public:
    NativeHumanPowerCommandAuthority(std::weak_ptr<CapabilityLeaseAuthority> authority, CapabilityLeaseCommand command,
                                     NativeOperationBinding binding, std::string epoch, std::string executionId,
                                     NativeCommandEffectFenceMaker makeFence);

    void invalidate() override { active_.store(false); }
    // Throws CapabilityLeaseFailure: forbidden off the main thread, after invalidate(), without
    // the authority, or while the authority is busy; the claim check's failures; the durable
    // fence's refusals before the step began; effectOutcomeUncertain for anything failing after
    // (the continuation check included). NativeOperationFailure(identityConflict) when the
    // operation's identity does not match its claim.
    void withFence(const std::function<void(NativeCommandEffectFence&)>& step) override;

    bool isActive() const { return active_.load(); }

private:
    std::weak_ptr<CapabilityLeaseAuthority> authority_;
    CapabilityLeaseCommand command_;
    NativeOperationBinding binding_;
    std::string epoch_;
    std::string executionId_;
    std::atomic<bool> active_{true};
    NativeCommandEffectFenceMaker makeFence_;
};

}  // namespace vantorel::authority
