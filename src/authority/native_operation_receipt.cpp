#include "authority/native_operation_receipt.h"

#include "authority/authority_errors.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

// Wire names in case order.
constexpr std::string_view kReceiptStateNames[] = {"executing", "accepted", "succeeded", "notStarted", "uncertain"};
constexpr std::string_view kEvidenceNames[] = {"reserved",        "synchronousReturn", "nativeCallback",
                                               "authorityDenied", "effectFailure",     "interrupted"};

template <typename E, size_t N>
std::string_view nameOf(const std::string_view (&names)[N], E value) {
    const auto index = static_cast<size_t>(value);
    return index < N ? names[index] : std::string_view();
}

template <typename E, size_t N>
std::optional<E> valueOf(const std::string_view (&names)[N], std::string_view text) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

bool receiptCounter(int64_t value) { return value >= 1 && value <= NativeOperationReceipt::kMaxCounter; }

[[noreturn]] void invalidRecord() { throw NativeOperationFailure(NativeOperationError::invalidRecord); }

}  // namespace

// Fields in byte order of their names: the order receipts have always been written in.
VT_RECORD_TABLE_WITH(NativeOperationReceipt, core::IntegerPolicy::integralFloat,
                     VT_FIELD(NativeOperationReceipt, attempt), VT_FIELD(NativeOperationReceipt, binding),
                     VT_FIELD(NativeOperationReceipt, createdAt), VT_FIELD(NativeOperationReceipt, deviceEpoch),
                     VT_FIELD(NativeOperationReceipt, evidence).wireNames(kEvidenceNames),
                     VT_FIELD(NativeOperationReceipt, executionId),
                     VT_FIELD(NativeOperationReceipt, reference).writeNullWhenAbsent(),
                     VT_FIELD(NativeOperationReceipt, schemaVersion),
                     VT_FIELD(NativeOperationReceipt, state).wireNames(kReceiptStateNames),
                     VT_FIELD(NativeOperationReceipt, updatedAt), VT_FIELD(NativeOperationReceipt, version))

std::string_view toString(NativeOperationState state) { return nameOf(kReceiptStateNames, state); }
std::string_view toString(NativeOperationEvidence evidence) { return nameOf(kEvidenceNames, evidence); }

std::optional<NativeOperationState> nativeOperationStateFromString(std::string_view text) {
    return valueOf<NativeOperationState>(kReceiptStateNames, text);
}

std::optional<NativeOperationEvidence> nativeOperationEvidenceFromString(std::string_view text) {
    return valueOf<NativeOperationEvidence>(kEvidenceNames, text);
}

bool NativeOperationReceipt::validOutcome(NativeOperationState state, NativeOperationEvidence evidence,
                                          const std::optional<std::string>& reference) {
    using S = NativeOperationState;
    using E = NativeOperationEvidence;
    switch (state) {
        case S::executing: return evidence == E::reserved && !reference;
        case S::accepted: return evidence == E::synchronousReturn;
        case S::succeeded: return evidence == E::synchronousReturn || evidence == E::nativeCallback;
        case S::notStarted: return evidence == E::authorityDenied && !reference;
        case S::uncertain: return evidence == E::effectFailure || evidence == E::interrupted;
    }
    return false;
}

void NativeOperationReceipt::validate() const {
    binding.validate();
    if (schemaVersion != kSchemaVersion) invalidRecord();
    if (!core::isUuid(executionId)) invalidRecord();
    if (deviceEpoch.empty() || deviceEpoch.size() > kMaxDeviceEpochBytes) invalidRecord();
    if (!receiptCounter(attempt) || !receiptCounter(version) || !receiptCounter(createdAt) || !receiptCounter(updatedAt)) invalidRecord();
    if (updatedAt < createdAt || version < attempt) invalidRecord();
    if (reference && !core::isUuid(*reference)) invalidRecord();
    if (!validOutcome(state, evidence, reference)) invalidRecord();
}

core::Expected<NativeOperationReceipt, core::DecodeError> NativeOperationReceipt::fromJson(
    const core::json::Value& value) {
    return core::decodeRecord<NativeOperationReceipt>(value);
}

core::Expected<NativeOperationReceipt, core::DecodeError> NativeOperationReceipt::fromJson(std::string_view text) {
    return core::decodeRecordText<NativeOperationReceipt>(text, core::NativeRemoteInput::kLimits);
}

std::optional<std::string> NativeOperationReceipt::toJson() const { return core::encodeRecord(*this); }

}  // namespace vantorel::authority
