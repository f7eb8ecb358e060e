#pragma once
// The value types of the reviewed human power commands: what the reviewer sees of the keep-awake
// session, of the cloud side and of the ownership journal, the settings a command asks for, the
// stored preferences it changes, the deadline arithmetic, the command error, and the one digest
// that turns a review into a version.
// The reviewed structures are only written, never read: their field names are the JSON keys that
// enter the digests, and every field takes part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "authority/native_power_intent.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/record_decl.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::power {

// Ordered: the position is the case number.
enum class NativeHumanPowerCommandError {
    staleReview,
    busy,
    contextWithdrawn,
    unsupported,
    cleanupPending,
    persistenceFailed,
    effectFailed,
};

std::string_view toString(NativeHumanPowerCommandError error);
using NativeHumanPowerCommandFailure = core::NativeFailure<NativeHumanPowerCommandError>;

// The end of a bounded session in both clocks; both absent for an open-ended session.
struct NativeHumanPowerDeadline {
    static constexpr int64_t kMaxExtensionMinutes = 150'119'987'579;  // minutes whose ms stay within 2^53 - 1

    std::optional<double> expiresWall;     // seconds since 1970
    std::optional<double> deadlineUptime;  // uptime seconds

    // Seconds left, none for an open-ended session. effectFailed for a non-finite clock or one
    // bound without the other; staleReview once either clock reached its end.
    std::optional<double> remaining(double wall, double uptime) const;
    // Both ends moved by `minutes`; unsupported outside 1 to kMaxExtensionMinutes or on overflow.
    NativeHumanPowerDeadline extending(int64_t minutes) const;

    bool operator==(const NativeHumanPowerDeadline&) const = default;
};

// The local keep-awake session as it reports itself.
struct NativeHumanPowerSessionSnapshot {
    std::string runtime;           // UUID
    std::string generation;        // UUID of the session instance
    std::string settingsRevision;  // UUID
    bool active = false;
    std::optional<double> startedWall;
    std::optional<double> startedUptime;
    std::optional<double> expiresWall;
    std::optional<double> deadlineUptime;
    bool clamshell = false;
    bool preventDisplaySleep = false;

    // Field by field; a NaN never equals.
    bool operator==(const NativeHumanPowerSessionSnapshot&) const = default;
};

// The cloud side's power state, filled by the power controller.
struct NativeMCPPowerCommandSnapshot {
    std::string runtime;                           // UUID
    std::optional<std::string> handoff;            // UUID
    std::vector<std::string> pendingPreparations;  // sorted
    std::optional<authority::NativePowerIntentRecord> record;
    std::optional<authority::NativePowerResourceOwner> physicalOwner;
    std::optional<std::string> phase;
    bool valid = false;

    // None without a record; else the record's expiresAt in seconds and its deadlineUptime.
    std::optional<NativeHumanPowerDeadline> deadline() const;
};

// The ownership journal as the local human owner sees it.
struct NativeHumanPowerOwnershipObservation {
    NativePowerOwnershipSnapshot snapshot;
    std::string runtime;         // UUID
    std::string effectRevision;  // UUID
    std::optional<std::string> localAction;
    std::optional<std::string> localOwnerId;
    bool localOwnerCurrent = false;

    bool operator==(const NativeHumanPowerOwnershipObservation&) const = default;
};

// The power settings a command asks for.
struct NativeHumanPowerSettings {
    bool clamshell = false;
    bool preventDisplaySleep = false;
    bool dimWhenIdle = false;
    int64_t dimIdleThresholdSeconds = 30;

    bool operator==(const NativeHumanPowerSettings&) const = default;
};

// The stored power preferences: what the application state keeps, the keep-awake session reviews
// and the commands change one at a time.
struct NativeHumanPowerPreferences {
    std::string revision;  // upper-case UUID
    bool clamshell = false;
    bool preventDisplaySleep = false;
    bool dimWhenIdle = false;
    int64_t dimIdleThresholdSeconds = 300;
};

// One stored preference changed by a "replace" or "preferences" command, with its new value.
struct NativeHumanPowerPreferenceChange {
    struct Clamshell {
        bool value;
    };
    struct PreventDisplaySleep {
        bool value;
    };
    struct DimWhenIdle {
        bool value;
    };
    struct DimIdleThresholdSeconds {
        int64_t value;
    };
    std::variant<Clamshell, PreventDisplaySleep, DimWhenIdle, DimIdleThresholdSeconds> change;
};

// What the commands' review answers: the version of the current target and its allowed commands.
struct NativeHumanPowerCommandReview {
    std::string version;
    std::vector<std::string> commands;
};

// The human owner's review; its digest is the owner review version.
struct NativeHumanPowerOwnerReview {
    static constexpr const char* kDomain = "vantorel.human-power-owner-review.v1";

    std::string domain = kDomain;
    std::string runtime;
    std::string effectRevision;
    std::string deviceId;
    int64_t generation = 0;
    std::optional<std::string> ownerId;
    std::optional<int64_t> ownerGeneration;
};

VT_RECORD(NativeHumanPowerSessionSnapshot);
VT_RECORD(NativeMCPPowerCommandSnapshot);
VT_RECORD(NativeHumanPowerOwnershipObservation);
VT_RECORD(NativeHumanPowerSettings);
VT_RECORD(NativeHumanPowerPreferences);
VT_RECORD(NativeHumanPowerOwnerReview);

// The one review-versioning routine: JSON with keys sorted at every level, compact, "/" escaped,
// whole doubles written as integers; SHA-256; 64 lower-case hex characters. None when the value
// cannot be written (a non-finite number, text that is not UTF-8).
namespace NativePowerReviewDigest {
std::optional<std::string> encode(const NativeHumanPowerSessionSnapshot& value);
std::optional<std::string> encode(const NativeMCPPowerCommandSnapshot& value);
std::optional<std::string> encode(const NativeHumanPowerOwnershipObservation& value);
std::optional<std::string> encode(const NativeHumanPowerSettings& value);
std::optional<std::string> encode(const NativeHumanPowerOwnerReview& value);
// For reviews declared elsewhere: the digest of JSON text written with writerOptions(); none stays none.
std::optional<std::string> encodeText(const std::optional<std::string>& canonicalJson);
// The writer options every review is written with.
core::json::WriterOptions writerOptions();
}  // namespace NativePowerReviewDigest

}  // namespace vantorel::power
