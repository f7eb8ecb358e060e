#include "authority/native_power_intent.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <variant>

#include "authority/capability_lease_authority.h"
#include "core/failure.h"
#include "core/record.h"
#include "core/uuid.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::authority {

namespace {

constexpr std::string_view kIntentStateNames[] = {"prepared", "starting", "applied", "notStarted", "uncertain"};
constexpr std::string_view kKindNames[] = {"native", "human"};
constexpr std::string_view kReasonNames[] = {"ownerStopped", "connectionWithdrawn", "humanTakeover", "expired",
                                             "clockInvalid", "effectUncertain",     "deviceDisconnected"};

// Records are small; the limit only stops a runaway text before the field checks.
constexpr core::json::Limits kRecordLimits{.maxBytes = 256 * 1024, .maxDepth = 16};

[[noreturn]] void invalid() { throw NativePowerIntentFailure(NativePowerIntentError::invalid); }

bool intentCounter(int64_t value) { return value >= 1 && value <= kNativePowerMaxCounter; }
bool utf8Bytes(const std::string& text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
}

using core::canonicalizeUuid;
using core::canonicalUuidOr;

bool canonicalUuid(std::string& text) { return canonicalizeUuid(text); }
bool canonicalUuid(std::optional<std::string>& text) { return !text || canonicalizeUuid(*text); }

core::DecodeError notUuid(const char* field) { return core::DecodeError{field, "expected a UUID"}; }

template <typename E, size_t N>
std::string_view intentNameOf(const std::string_view (&names)[N], E value) {
    const auto index = static_cast<size_t>(value);
    return index < N ? names[index] : std::string_view();
}

}  // namespace

VT_RECORD_TABLE(NativePowerSettings, VT_FIELD(NativePowerSettings, enabled),
                VT_FIELD(NativePowerSettings, durationMinutes), VT_FIELD(NativePowerSettings, clamshell),
                VT_FIELD(NativePowerSettings, preventDisplaySleep), VT_FIELD(NativePowerSettings, dimWhenIdle),
                VT_FIELD(NativePowerSettings, dimIdleThresholdSeconds))

VT_RECORD_TABLE(NativePowerIntentRecord, VT_FIELD(NativePowerIntentRecord, schemaVersion),
                VT_FIELD(NativePowerIntentRecord, id), VT_FIELD(NativePowerIntentRecord, binding),
                VT_FIELD(NativePowerIntentRecord, executionId), VT_FIELD(NativePowerIntentRecord, attempt),
                VT_FIELD(NativePowerIntentRecord, deviceEpoch), VT_FIELD(NativePowerIntentRecord, claimId),
                VT_FIELD(NativePowerIntentRecord, sourceLeaseGeneration),
                VT_FIELD(NativePowerIntentRecord, sourceClaimRevision),
                VT_FIELD(NativePowerIntentRecord, runtimeInstance), VT_FIELD(NativePowerIntentRecord, generation),
                VT_FIELD(NativePowerIntentRecord, previousEffectiveId), VT_FIELD(NativePowerIntentRecord, createdAt),
                VT_FIELD(NativePowerIntentRecord, createdUptime), VT_FIELD(NativePowerIntentRecord, deadlineUptime),
                VT_FIELD(NativePowerIntentRecord, expiresAt), VT_FIELD(NativePowerIntentRecord, parametersJson),
                VT_FIELD(NativePowerIntentRecord, settings),
                VT_FIELD(NativePowerIntentRecord, state).wireNames(kIntentStateNames))

VT_RECORD_TABLE(NativePowerResourceOwner, VT_FIELD(NativePowerResourceOwner, id),
                VT_FIELD(NativePowerResourceOwner, generation), VT_FIELD(NativePowerResourceOwner, runtime),
                VT_FIELD(NativePowerResourceOwner, deviceId),
                VT_FIELD(NativePowerResourceOwner, kind).wireNames(kKindNames),
                VT_FIELD(NativePowerResourceOwner, intentId))

// ---- Settings ----

NativePowerSettings NativePowerSettings::decode(std::string_view parametersJson) {
    auto decoded = protocol::NativeTypedOperation::decode("keep-awake:set", parametersJson);
    if (!decoded) throw core::NativeFailure<protocol::NativeParametersError>(decoded.error());
    const auto* keepAwake = std::get_if<protocol::NativeTypedOperation::KeepAwake>(&decoded->payload);
    if (keepAwake == nullptr) invalid();

    NativePowerSettings settings;
    settings.enabled = keepAwake->enabled;
    settings.durationMinutes = keepAwake->minutes;
    if (keepAwake->enabled) {
        settings.clamshell = keepAwake->clamshell.value_or(false);
        settings.preventDisplaySleep = keepAwake->display.value_or(true);
        settings.dimWhenIdle = keepAwake->dim.value_or(false);
    }
    settings.dimIdleThresholdSeconds = keepAwake->idle.value_or(30);
    return settings;
}

// ---- Intent record ----

void NativePowerIntentRecord::validate() const {
    binding.validate();
    if (schemaVersion != 1) invalid();
    if (binding.action != "keep-awake:set") invalid();
    if (!core::isUuid(executionId)) invalid();
    if (!intentCounter(attempt)) invalid();
    if (previousEffectiveId && canonicalUuidOr(*previousEffectiveId) == canonicalUuidOr(id)) invalid();
    if (deviceEpoch.empty()) invalid();
    if (!utf8Bytes(claimId, 1, kMaxClaimIdBytes)) invalid();
    if (!intentCounter(sourceLeaseGeneration) || !intentCounter(sourceClaimRevision) || !intentCounter(generation)) invalid();
    if (createdAt < 1 || createdAt > kMaxCreatedAt) invalid();
    // Zero of either sign and subnormals pass; NaN fails every comparison.
    if (!(createdUptime >= 0.0 && createdUptime <= kMaxCreatedUptime)) invalid();
    if (deadlineUptime.has_value() != settings.durationMinutes.has_value()) invalid();
    if (deadlineUptime && *deadlineUptime != createdUptime + double(*settings.durationMinutes) * 60.0) invalid();
    if (parametersJson.size() > kMaxParametersBytes) invalid();
    if (CapabilityLeaseAuthority::digest(parametersJson) != binding.parametersHash) invalid();
    if (NativePowerSettings::decode(parametersJson) != settings) invalid();
    if (expiresAt.has_value() != settings.durationMinutes.has_value()) invalid();
    // Both operands are bounded above (createdAt by its limit, minutes by the decoder's 480).
    if (expiresAt && *expiresAt != createdAt + *settings.durationMinutes * 60'000) invalid();
}

core::Expected<NativePowerIntentRecord, core::DecodeError> NativePowerIntentRecord::fromJson(std::string_view text) {
    auto record = core::decodeRecordText<NativePowerIntentRecord>(text, kRecordLimits);
    if (!record) return record;
    if (!canonicalUuid(record->id)) return core::unexpected(notUuid("id"));
    if (!canonicalUuid(record->runtimeInstance)) return core::unexpected(notUuid("runtimeInstance"));
    if (!canonicalUuid(record->previousEffectiveId)) return core::unexpected(notUuid("previousEffectiveId"));
    return record;
}

std::optional<std::string> NativePowerIntentRecord::toJson() const {
    // UUIDs are written upper-case whatever case they were made in.
    NativePowerIntentRecord written = *this;
    canonicalUuid(written.id);
    canonicalUuid(written.runtimeInstance);
    canonicalUuid(written.previousEffectiveId);
    return core::encodeRecord(written);
}

std::string_view toString(NativePowerIntentRecord::State state) { return intentNameOf(kIntentStateNames, state); }

// ---- Resource owner ----

void NativePowerResourceOwner::validate() const {
    if (!intentCounter(generation)) invalid();
    if (!utf8Bytes(deviceId, 1, 256)) invalid();
    if (intentId.has_value() != (kind == Kind::native)) invalid();
}

std::string NativePowerResourceOwner::assertionName(std::string_view purpose, std::string_view nonce) const {
    validate();
    if (purpose.empty() || purpose.size() > 24) invalid();
    for (const char c : purpose) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) invalid();
    }
    if (!core::isUuid(id) || !core::isUuid(nonce)) invalid();
    return "Vantorel:power:" + canonicalUuidOr(id) + ":" + std::to_string(generation) + ":" +
           canonicalUuidOr(std::string(nonce)) + ":" +
           std::string(purpose);
}

core::Expected<NativePowerResourceOwner, core::DecodeError> NativePowerResourceOwner::fromJson(std::string_view text) {
    auto owner = core::decodeRecordText<NativePowerResourceOwner>(text, kRecordLimits);
    if (owner && !owner->canonicalizeUuids()) return core::unexpected(notUuid("owner"));
    return owner;
}

bool NativePowerResourceOwner::canonicalizeUuids() {
    return canonicalUuid(id) && canonicalUuid(runtime) && canonicalUuid(intentId);
}

std::optional<std::string> NativePowerResourceOwner::toJson() const {
    NativePowerResourceOwner written = *this;
    canonicalUuid(written.id);
    canonicalUuid(written.runtime);
    canonicalUuid(written.intentId);
    return core::encodeRecord(written);
}

std::string_view toString(NativePowerResourceOwner::Kind kind) { return intentNameOf(kKindNames, kind); }

// ---- Cancellation reasons ----

std::string_view toString(NativePowerCancellationReason reason) { return intentNameOf(kReasonNames, reason); }

std::optional<NativePowerCancellationReason> nativePowerCancellationReasonFromString(std::string_view text) {
    for (size_t i = 0; i < std::size(kReasonNames); ++i) {
        if (kReasonNames[i] == text) return static_cast<NativePowerCancellationReason>(i);
    }
    return std::nullopt;
}

}  // namespace vantorel::authority
