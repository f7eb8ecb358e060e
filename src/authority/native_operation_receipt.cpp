#include "authority/native_operation_receipt.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "authority/authority_errors.h"
#include "authority/record_json.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

using nlohmann::json;
using namespace record_json;

constexpr std::array<std::pair<NativeOperationState, std::string_view>, 5> kStates = {{
    {NativeOperationState::executing, "executing"},
    {NativeOperationState::accepted, "accepted"},
    {NativeOperationState::succeeded, "succeeded"},
    {NativeOperationState::notStarted, "notStarted"},
    {NativeOperationState::uncertain, "uncertain"},
}};

constexpr std::array<std::pair<NativeOperationEvidence, std::string_view>, 6> kEvidence = {{
    {NativeOperationEvidence::reserved, "reserved"},
    {NativeOperationEvidence::synchronousReturn, "synchronousReturn"},
    {NativeOperationEvidence::nativeCallback, "nativeCallback"},
    {NativeOperationEvidence::authorityDenied, "authorityDenied"},
    {NativeOperationEvidence::effectFailure, "effectFailure"},
    {NativeOperationEvidence::interrupted, "interrupted"},
}};

template <typename E, size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) return name;
    }
    return {};
}

template <typename E, size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [v, name] : table) {
        if (name == text) return v;
    }
    return std::nullopt;
}

bool counter(int64_t value) { return value >= 1 && value <= NativeOperationReceipt::kMaxCounter; }

[[noreturn]] void invalidRecord() { throw NativeOperationFailure(NativeOperationError::invalidRecord); }

}  // namespace

std::string_view toString(NativeOperationState state) { return nameOf(kStates, state); }
std::string_view toString(NativeOperationEvidence evidence) { return nameOf(kEvidence, evidence); }

std::optional<NativeOperationState> nativeOperationStateFromString(std::string_view text) {
    return valueOf(kStates, text);
}

std::optional<NativeOperationEvidence> nativeOperationEvidenceFromString(std::string_view text) {
    return valueOf(kEvidence, text);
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
    if (!counter(attempt) || !counter(version) || !counter(createdAt) || !counter(updatedAt)) invalidRecord();
    if (updatedAt < createdAt || version < attempt) invalidRecord();
    if (reference && !core::isUuid(*reference)) invalidRecord();
    if (!validOutcome(state, evidence, reference)) invalidRecord();
}

NativeOperationReceipt NativeOperationReceipt::fromJson(const json& input) {
    const json& o = objectValue(input, "receipt");
    NativeOperationReceipt r;
    r.schemaVersion = integerMember(o, "schemaVersion");
    r.binding = NativeOperationBinding::fromJson(member(o, "binding"));
    r.executionId = stringMember(o, "executionId");
    r.deviceEpoch = stringMember(o, "deviceEpoch");
    r.attempt = integerMember(o, "attempt");
    r.version = integerMember(o, "version");
    const auto state = nativeOperationStateFromString(stringMember(o, "state"));
    if (!state) throw RecordDecodingError("member \"state\" is not an operation state");
    r.state = *state;
    const auto evidence = nativeOperationEvidenceFromString(stringMember(o, "evidence"));
    if (!evidence) throw RecordDecodingError("member \"evidence\" is not an operation evidence");
    r.evidence = *evidence;
    r.reference = optionalStringMember(o, "reference");
    r.createdAt = integerMember(o, "createdAt");
    r.updatedAt = integerMember(o, "updatedAt");
    return r;
}

json NativeOperationReceipt::toJson() const {
    return json{{"schemaVersion", schemaVersion},
                {"binding", binding.toJson()},
                {"executionId", executionId},
                {"deviceEpoch", deviceEpoch},
                {"attempt", attempt},
                {"version", version},
                {"state", toString(state)},
                {"evidence", toString(evidence)},
                {"reference", nullable(reference)},
                {"createdAt", createdAt},
                {"updatedAt", updatedAt}};
}

}  // namespace vantorel::authority
