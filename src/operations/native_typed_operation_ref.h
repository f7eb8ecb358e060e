#pragma once
// The decoded typed operation seen through the view the fence and the dispatcher take.

#include "operations/native_operation_hooks.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::operations {

// The typed form is a wire format and lives with the message model.
using protocol::NativeParametersError;
using protocol::NativeTypedOperation;
using protocol::kNativeParametersMaxBytes;

// Refers to the operation; it must outlive the reference.
class NativeTypedOperationRef final : public NativeTypedOperationView {
public:
    explicit NativeTypedOperationRef(const NativeTypedOperation& operation) : operation_(operation) {}
    // A schema failure throws NativeDispatchFailure(invalidArguments); text that is not JSON
    // throws the decoder's own malformedJson.
    bool equalsDecoded(std::string_view action, std::string_view parametersJson) const override;
    bool isHumanPower() const override { return operation_.kind() == NativeTypedOperation::Kind::humanPower; }
    const NativeTypedOperation& operation() const { return operation_; }

private:
    const NativeTypedOperation& operation_;
};

}  // namespace vantorel::operations
