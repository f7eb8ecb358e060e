#pragma once
// What every preparer hands back: the effect to start inside a fence, an optional wait for an
// effect that settles later, and the power intent preparation of a cloud "keep-awake:set".

#include <QCoroTask>
#include <functional>
#include <memory>

#include "operations/native_effect_fence.h"
#include "operations/native_operation_completion.h"
#include "authority/native_operation_effect_result.h"
#include "operations/native_operation_hooks.h"

namespace vantorel::operations {

struct NativePreparedOperation {
    // Null for every action but a cloud "keep-awake:set".
    std::shared_ptr<NativePowerIntentPreparation> powerIntent;
    // Main thread; waits until an effect begun by start has settled. Empty when absent.
    std::function<QCoro::Task<void>()> awaitSettlement;
    // Called on the fence's thread while the fence is open; throws the error of the failing step.
    std::function<NativeOperationEffectResult(NativeEffectFence& fence,
                                              const std::shared_ptr<NativeOperationCompletion>& completion)>
        start;
};

}  // namespace vantorel::operations
