#pragma once
// The guard inside which an authorised effect acts. Before each side effect it proves, at that
// instant, that the call is on the creator's thread, that the creator's code still runs, that the
// creator's authority still holds and, where asked, that the stored parameters still are the
// operation the effect was prepared for.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "authority/native_human_power_command_authority.h"
#include "authority/native_operation_binding.h"
#include "authority/native_power_intent.h"
#include "operations/native_operation_hooks.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::operations {

class NativeEffectFence final {
public:
    // The creator's re-validation of its authority; throws when it no longer holds.
    using Check = std::function<void()>;
    // Told each time an effect step is about to run.
    using Began = std::function<void()>;
    using HumanPowerAuthorityFactory = std::function<std::shared_ptr<authority::NativeHumanPowerCommandAuthority>()>;

    // What the creator holds about the operation; a bare fence holds nothing.
    struct Identity {
        std::optional<authority::NativeOperationBinding> binding;
        // UUID text of the power intent the effect may act for.
        std::optional<std::string> powerIntentId;
        // The parameters as received; their digest is binding.parametersHash.
        std::optional<std::string> parametersJson;
        // Empty when absent.
        HumanPowerAuthorityFactory humanPowerAuthorityFactory;
    };

    struct JobBinding {
        authority::NativeOperationBinding binding;
        std::string parametersJson;
    };

    // Opens the fence on the calling thread. The last reference may be dropped on any thread;
    // the teardown finishes on the main thread.
    static std::shared_ptr<NativeEffectFence> create(core::Scheduler& mainQueue, Check check, Began began = {},
                                                     Identity identity = {});

    NativeEffectFence(const NativeEffectFence&) = delete;
    NativeEffectFence& operator=(const NativeEffectFence&) = delete;

    // Every accessor throws NativeDispatchFailure(invalidCommand) when a condition of the fence
    // fails; errors of the checks, the decoder, the factory and the body pass through unchanged.
    // A failing accessor changes nothing.

    // Runs one side effect: the open-fence condition, check, the caller's check, the condition and
    // check again, then marks the start and runs the body.
    template <typename Body>
    decltype(auto) step(const std::function<void()>& checking, Body&& body) {
        beginStep(checking);
        return std::forward<Body>(body)();
    }
    // For "focus", "apps:open", "files:open", "files:reveal" and "screen:lock".
    authority::NativeOperationBinding desktopBinding(const NativeTypedOperationView& operation) const;
    // For "jobs:submit" and "jobs:cancel".
    JobBinding jobBinding(const NativeTypedOperationView& operation) const;
    // For a human "keep-awake:change".
    std::shared_ptr<authority::NativeHumanPowerCommandAuthority> humanPowerAuthority(const NativeTypedOperationView& operation) const;
    // Succeeds only when the record carries this fence's binding and power intent.
    void requirePowerIntent(const authority::NativePowerIntentRecord& record) const;

    // The creator's own check before it hands the fence on: the open-fence condition and check.
    void verify() const;
    // The creator's code returned: every accessor fails from now on. Any thread.
    void close() { active_.store(false); }

    bool isActive() const { return active_.load(); }
    bool hasBegun() const { return hasBegun_.load(); }

private:
    NativeEffectFence(Check check, Began began, Identity identity);

    void requireOpen() const;
    void beginStep(const std::function<void()>& checking);
    void proveParameters(const NativeTypedOperationView& operation, std::span<const std::string_view> admitted) const;

    const std::thread::id thread_;
    Check check_;
    Began began_;
    std::atomic<bool> active_{true};
    std::atomic<bool> hasBegun_{false};
    const Identity identity_;
};

}  // namespace vantorel::operations
