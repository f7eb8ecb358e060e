#pragma once
// The payload of "NATIVE_OPERATION_EXECUTE": which operation (its binding), the lease claim that
// authorises it with the parameters as JSON text, and the connection epoch the sender addresses.
// Keys are written in declaration order; the exact key set is the transport's rule. It lives with
// the lease transport that reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authority/native_operation_binding.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/record_decl.h"

namespace vantorel::core::json {
class Value;
}

namespace vantorel::authority {

// Mirrors the lease authority's protected command; on the wire every field is present.
struct NativeOperationWireCommand {
    std::string claimId;
    std::int64_t revision = 0;
    std::string token;  // the claim's bearer token: never logged
    std::string holder;
    std::string action;
    std::string operationId;
    std::string parametersJson;  // input of NativeTypedOperation::decode

    bool operator==(const NativeOperationWireCommand&) const = default;

    // Missing key, null or wrong type fails.
    static core::Expected<NativeOperationWireCommand, core::DecodeError> fromJson(const core::json::Value& value);
    // None when a text is not UTF-8.
    std::optional<std::string> toJson() const;
};

VT_RECORD(NativeOperationWireCommand);

struct NativeOperationExecute {
    std::string deviceEpoch;
    NativeOperationBinding binding;
    NativeOperationWireCommand command;

    bool operator==(const NativeOperationExecute&) const = default;

    static core::Expected<NativeOperationExecute, core::DecodeError> fromJson(const core::json::Value& value);
    // Through the strict reader with the remote-input limits.
    static core::Expected<NativeOperationExecute, core::DecodeError> fromJson(std::string_view text);
    std::optional<std::string> toJson() const;
};

VT_RECORD(NativeOperationExecute);

}  // namespace vantorel::authority
