#pragma once
// The checks every parameters text passes before any action's schema looks at it.

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "operations/native_typed_operation.h"

namespace vantorel::operations {

// At most kNativeParametersMaxBytes, JSON whose top level is an object of strings, numbers and
// Booleans, no key twice (by the raw-byte scan, the same keys as the parsed object), no string
// that looks like a credential.
core::Expected<core::json::Document, NativeParametersError> readNativeParameters(std::string_view json);

// The keys of an object of scalars found by scanning the raw bytes: every quoted text followed
// (after JSON white space) by a colon, its escapes resolved. invalidArguments when a key repeats,
// malformedJson when a key's escapes do not decode.
core::Expected<std::vector<std::string>, NativeParametersError> scanNativeParameterKeys(std::string_view json);

// A private-key block marker or a live secret, restricted or webhook-signing key of a payment
// provider anywhere in the text.
bool looksLikeCredential(std::string_view text);

}  // namespace vantorel::operations
