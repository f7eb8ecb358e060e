#pragma once
// The durable outcome of one typed operation: its binding, the execution that ran it, the
// state it reached, the evidence for that state, an optional reference and its counters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authority/native_operation_binding.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/record_decl.h"

namespace vantorel::authority {

// The JSON values equal the case names.
enum class NativeOperationState { executing, accepted, succeeded, notStarted, uncertain };
enum class NativeOperationEvidence {
    reserved,
    synchronousReturn,
    nativeCallback,
    authorityDenied,
    effectFailure,
    interrupted,
};

std::string_view toString(NativeOperationState state);
std::string_view toString(NativeOperationEvidence evidence);
std::optional<NativeOperationState> nativeOperationStateFromString(std::string_view text);
std::optional<NativeOperationEvidence> nativeOperationEvidenceFromString(std::string_view text);

struct NativeOperationReceipt {
    static constexpr int64_t kSchemaVersion = 1;
    static constexpr int64_t kMaxCounter = 9'007'199'254'740'991;  // 2^53 - 1
    static constexpr size_t kMaxDeviceEpochBytes = 128;

    int64_t schemaVersion = kSchemaVersion;
    NativeOperationBinding binding;
    // UUID text of either case.
    std::string executionId;
    // The connection epoch the operation ran under.
    std::string deviceEpoch;
    int64_t attempt = 0;
    int64_t version = 0;
    NativeOperationState state = NativeOperationState::executing;
    NativeOperationEvidence evidence = NativeOperationEvidence::reserved;
    // UUID text the effect returned, if any.
    std::optional<std::string> reference;
    // Milliseconds since 1970.
    int64_t createdAt = 0;
    int64_t updatedAt = 0;

    // Throws NativeOperationFailure: invalidBinding for the binding, invalidRecord for the
    // first other rule that fails.
    void validate() const;
    // Whether the state, the evidence and the presence of a reference belong together.
    static bool validOutcome(NativeOperationState state, NativeOperationEvidence evidence,
                             const std::optional<std::string>& reference);

    // Every member but "reference" required ("reference" missing or null reads as none); a
    // state or evidence outside its cases is refused; integers read as exact 64-bit integers or
    // integral floats within ±2^53. Does not validate.
    static core::Expected<NativeOperationReceipt, core::DecodeError> fromJson(const core::json::Value& value);
    // The same from stored text, through the strict reader with the remote-input limits.
    static core::Expected<NativeOperationReceipt, core::DecodeError> fromJson(std::string_view text);
    // All eleven members in byte order of their names; an absent reference is written as null.
    // None when a text is not UTF-8.
    std::optional<std::string> toJson() const;

    bool operator==(const NativeOperationReceipt&) const = default;
};

VT_RECORD(NativeOperationReceipt);

}  // namespace vantorel::authority
