#pragma once
// The durable form of a cloud keep-awake intent ("keep-awake:set"), its effective settings, the
// owner every journalled power effect carries, and why an intent stopped. The lease store keeps
// each record as the JSON value of a native_power_intents row and validates every record it
// reads; the power controller, its fences and the effect sessions read settings and identity.
//
// JSON: keys are the field names, absent optionals are left out, UUIDs are written upper-case
// (read in either case), unknown keys are ignored, and a missing key, a value of another type or
// an unknown enumeration text makes the whole value unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "authority/native_operation_binding.h"
#include "authority/native_power_intent_error.h"
#include "core/decode_error.h"
#include "core/expected.h"
#include "core/record_decl.h"

namespace vantorel::authority {

inline constexpr int64_t kNativePowerMaxCounter = 9'007'199'254'740'991;  // 2^53 - 1

struct NativePowerSettings {
    bool enabled = false;
    std::optional<int64_t> durationMinutes;  // present exactly when enabled
    bool clamshell = false;
    bool preventDisplaySleep = false;
    bool dimWhenIdle = false;
    int64_t dimIdleThresholdSeconds = 30;

    // Derives the settings from the raw "keep-awake:set" parameters. The typed decoder's error
    // passes through as core::NativeFailure<protocol::NativeParametersError>; another action's
    // payload is invalid.
    static NativePowerSettings decode(std::string_view parametersJson);

    bool operator==(const NativePowerSettings&) const = default;
};

struct NativePowerIntentRecord {
    // Case order is the declaration order.
    enum class State { prepared, starting, applied, notStarted, uncertain };

    static constexpr int64_t kMaxCreatedAt = 9'007'199'225'940'991;        // 2^53 - 1 - 8 h in ms
    static constexpr double kMaxCreatedUptime = 9'007'199'254'712'191.0;  // 2^53 - 1 - 8 h in s
    static constexpr std::size_t kMaxParametersBytes = 50'000;
    static constexpr std::size_t kMaxClaimIdBytes = 128;

    int64_t schemaVersion = 1;
    std::string id;  // UUID
    NativeOperationBinding binding;
    std::string executionId;
    int64_t attempt = 1;
    std::string deviceEpoch;
    std::string claimId;
    int64_t sourceLeaseGeneration = 1;
    int64_t sourceClaimRevision = 1;
    std::string runtimeInstance;  // UUID
    int64_t generation = 1;
    std::optional<std::string> previousEffectiveId;  // UUID
    int64_t createdAt = 0;                             // wall clock, ms since 1970
    double createdUptime = 0;                          // uptime clock, s
    std::optional<double> deadlineUptime;
    std::optional<int64_t> expiresAt;
    std::string parametersJson;
    NativePowerSettings settings;
    State state = State::prepared;

    // The first broken rule: the binding's own failure (NativeOperationFailure), the typed
    // decoder's, or NativePowerIntentFailure(invalid).
    void validate() const;

    static core::Expected<NativePowerIntentRecord, core::DecodeError> fromJson(std::string_view text);
    // None when a text is not UTF-8 or a number cannot be written.
    std::optional<std::string> toJson() const;

    bool operator==(const NativePowerIntentRecord&) const = default;
};

std::string_view toString(NativePowerIntentRecord::State state);

struct NativePowerResourceOwner {
    enum class Kind { native, human };

    std::string id;  // UUID
    int64_t generation = 1;
    std::string runtime;  // UUID
    std::string deviceId;
    Kind kind = Kind::human;
    std::optional<std::string> intentId;  // UUID; present exactly for a native owner

    // NativePowerIntentFailure(invalid) unless well formed.
    void validate() const;
    // "Vantorel:power:<id>:<generation>:<nonce>:<purpose>"; the purpose is 1 to 24 ASCII letters.
    std::string assertionName(std::string_view purpose, std::string_view nonce) const;

    static core::Expected<NativePowerResourceOwner, core::DecodeError> fromJson(std::string_view text);
    std::optional<std::string> toJson() const;
    // For owners read inside another record: UUID members to upper case; false when one is not a UUID.
    bool canonicalizeUuids();

    bool operator==(const NativePowerResourceOwner&) const = default;
};

std::string_view toString(NativePowerResourceOwner::Kind kind);

// Raw values are the case names; the first reason stored for an intent stays.
enum class NativePowerCancellationReason {
    ownerStopped,
    connectionWithdrawn,
    humanTakeover,
    expired,
    clockInvalid,
    effectUncertain,
    deviceDisconnected,
};

std::string_view toString(NativePowerCancellationReason reason);
std::optional<NativePowerCancellationReason> nativePowerCancellationReasonFromString(std::string_view text);

VT_RECORD(NativePowerSettings);
VT_RECORD(NativePowerIntentRecord);
VT_RECORD(NativePowerResourceOwner);

}  // namespace vantorel::authority
