#pragma once
// The effect fence as the authority layer's job and human power steps see it.

#include <memory>

#include "authority/native_human_power_command_authority.h"
#include "authority/native_supervised_job_store.h"
#include "operations/native_effect_fence.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::operations {

// A job operation's start runs through its dispatch fence.
class NativeJobFence final : public authority::NativeJobEffectFence {
public:
    explicit NativeJobFence(std::shared_ptr<NativeEffectFence> fence) : fence_(std::move(fence)) {}
    JobBinding jobBinding(const protocol::NativeTypedOperation& operation) override;
    void verify() override { fence_->verify(); }
    // The open-fence condition and check, then the fence is marked begun and its creator told.
    void begin() override;

private:
    std::shared_ptr<NativeEffectFence> fence_;
};

// The fence a human power command's step runs in: an effect fence on the step's thread.
class NativeCommandFence final : public authority::NativeCommandEffectFence {
public:
    explicit NativeCommandFence(std::shared_ptr<NativeEffectFence> fence) : fence_(std::move(fence)) {}
    void close() override { fence_->close(); }
    void require() override { fence_->verify(); }
    void step(const std::function<void()>& body) override { fence_->step({}, body); }
    NativeEffectFence& effectFence() { return *fence_; }

private:
    std::shared_ptr<NativeEffectFence> fence_;
};

// Makes the effect fences of human power command steps; the scheduler must outlive them.
authority::NativeCommandEffectFenceMaker nativeCommandEffectFenceMaker(core::Scheduler& mainQueue);

}  // namespace vantorel::operations
