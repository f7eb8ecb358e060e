#include "authority/native_operation_execute.h"

#include "core/record.h"
#include "core/strict_json.h"

namespace vantorel::authority {

VT_RECORD_TABLE(NativeOperationWireCommand, VT_FIELD(NativeOperationWireCommand, claimId),
                VT_FIELD(NativeOperationWireCommand, revision), VT_FIELD(NativeOperationWireCommand, token),
                VT_FIELD(NativeOperationWireCommand, holder), VT_FIELD(NativeOperationWireCommand, action),
                VT_FIELD(NativeOperationWireCommand, operationId),
                VT_FIELD(NativeOperationWireCommand, parametersJson))

VT_RECORD_TABLE(NativeOperationExecute, VT_FIELD(NativeOperationExecute, deviceEpoch),
                VT_FIELD(NativeOperationExecute, binding), VT_FIELD(NativeOperationExecute, command))

core::Expected<NativeOperationWireCommand, core::DecodeError> NativeOperationWireCommand::fromJson(
    const core::json::Value& value) {
    return core::decodeRecord<NativeOperationWireCommand>(value);
}

std::optional<std::string> NativeOperationWireCommand::toJson() const { return core::encodeRecord(*this); }

core::Expected<NativeOperationExecute, core::DecodeError> NativeOperationExecute::fromJson(
    const core::json::Value& value) {
    return core::decodeRecord<NativeOperationExecute>(value);
}

core::Expected<NativeOperationExecute, core::DecodeError> NativeOperationExecute::fromJson(std::string_view text) {
    return core::decodeRecordText<NativeOperationExecute>(text, core::NativeRemoteInput::kLimits);
}

std::optional<std::string> NativeOperationExecute::toJson() const { return core::encodeRecord(*this); }

}  // namespace vantorel::authority
