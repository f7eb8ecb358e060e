#pragma once
// The typed job operations ("jobs:submit", "jobs:cancel") as the authority store carries them out:
// the job row and the operation's final receipt are written inside the operation's durable fence,
// in the same transaction as the lease checks, so a job exists exactly when its operation
// succeeded. The effect fence belongs to the operations area, which implements the small view
// below; nothing here reaches upward.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "authority/native_operation_binding.h"
#include "authority/native_operation_effect_result.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::authority {

class CapabilityLeasePersistence;

// The effect fence as a job operation uses it. Each call throws
// storage::NativeDispatchFailure(invalidCommand) when the call is off the fence's thread or the
// fence is closed; the fence's own check passes its error through.
class NativeJobEffectFence {
public:
    struct JobBinding {
        NativeOperationBinding binding;
        std::string parametersJson;
    };
    virtual ~NativeJobEffectFence() = default;
    // The fence's binding and parameters, proven to be this very job operation, then its check.
    virtual JobBinding jobBinding(const protocol::NativeTypedOperation& operation) = 0;
    // The open-fence condition and the fence's check.
    virtual void verify() = 0;
    // verify(), then marks the fence begun and tells its creator.
    virtual void begin() = 0;
};

// The start of a prepared job operation: called on the fence's thread while the operation's
// durable fence runs its effect; returns `succeeded` with the job identifier as reference.
using NativeSupervisedJobStart = std::function<NativeOperationEffectResult(NativeJobEffectFence& fence)>;

// Only submitJob and cancelJob are job operations; any other case throws
// storage::NativeDispatchFailure(unsupported) before anything runs. `now` (milliseconds since
// 1970) dates the job and defaults to the clock's wall time; the clock dates the final receipt
// and must outlive the start.
NativeSupervisedJobStart prepareSupervisedJob(std::shared_ptr<CapabilityLeasePersistence> storage,
                                              const protocol::NativeTypedOperation& operation,
                                              const core::Clock& clock, std::function<int64_t()> now = {});

}  // namespace vantorel::authority
