#pragma once
// The checks every parameters text passes before any action's schema looks at it.

#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::protocol {

// At most kNativeParametersMaxBytes, JSON whose top level is an object of strings, numbers and
// Booleans, no key twice (compared with escapes resolved: invalidArguments; a key whose escapes
// do not decode: malformedJson), no string that looks like a credential.
core::Expected<core::json::Document, NativeParametersError> readNativeParameters(std::string_view json);

// A private-key block marker or a live secret, restricted or webhook-signing key of a payment
// provider anywhere in the text.
bool looksLikeCredential(std::string_view text);

}  // namespace vantorel::protocol
