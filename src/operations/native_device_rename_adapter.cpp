#include "operations/native_device_rename_adapter.h"

namespace vantorel::operations {

namespace {

class RenameFence final : public account::DeviceRenameFence {
public:
    explicit RenameFence(NativeEffectFence& fence) : fence_(fence) {}
    void step(const std::function<void()>& checking, const std::function<void()>& body) override {
        fence_.step(checking, body);
    }

private:
    NativeEffectFence& fence_;
};

class RenameCompletion final : public account::DeviceRenameCompletion {
public:
    explicit RenameCompletion(std::shared_ptr<NativeOperationCompletion> completion)
        : completion_(std::move(completion)) {}
    // The completion keeps the first outcome; a later one is refused there.
    void completed() override { completion_->completed(std::nullopt); }
    void failed() override { completion_->failed(); }

private:
    std::shared_ptr<NativeOperationCompletion> completion_;
};

}  // namespace

NativePreparedOperation nativeDeviceRenameOperation(account::PreparedDeviceRename prepared) {
    NativePreparedOperation operation;
    operation.start = [prepared = std::move(prepared)](NativeEffectFence& fence,
                                                       const std::shared_ptr<NativeOperationCompletion>& completion) {
        RenameFence hook(fence);
        prepared.start(hook, completion ? std::make_shared<RenameCompletion>(completion) : nullptr);
        return NativeOperationEffectResult{NativeOperationEffectResult::Kind::accepted, std::nullopt};
    };
    return operation;
}

}  // namespace vantorel::operations
