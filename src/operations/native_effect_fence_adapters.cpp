#include "operations/native_effect_fence_adapters.h"

#include "operations/native_typed_operation_ref.h"

namespace vantorel::operations {

authority::NativeJobEffectFence::JobBinding NativeJobFence::jobBinding(
    const protocol::NativeTypedOperation& operation) {
    auto bound = fence_->jobBinding(NativeTypedOperationRef(operation));
    return {std::move(bound.binding), std::move(bound.parametersJson)};
}

void NativeJobFence::begin() {
    fence_->step({}, [] {});
}

authority::NativeCommandEffectFenceMaker nativeCommandEffectFenceMaker(core::Scheduler& mainQueue) {
    return [&mainQueue](authority::NativeCommandEffectFenceSpec spec) -> std::shared_ptr<authority::NativeCommandEffectFence> {
        NativeEffectFence::Identity identity;
        identity.binding = std::move(spec.binding);
        identity.parametersJson = std::move(spec.parametersJson);
        return std::make_shared<NativeCommandFence>(
            NativeEffectFence::create(mainQueue, std::move(spec.check), {}, std::move(identity)));
    };
}

}  // namespace vantorel::operations
