#include "power/ownership/native_human_power_models.h"

#include <algorithm>
#include <cmath>

#include "core/digest.h"
#include "core/record.h"
#include "power/native_power_failures.h"

namespace vantorel::power {

namespace {

constexpr double kMaxModelClockValue = 9'007'199'254'740'991.0;


template <typename T>
std::optional<std::string> digestOf(const T& value) {
    return NativePowerReviewDigest::encodeText(core::encodeRecord(value, NativePowerReviewDigest::writerOptions()));
}

}  // namespace

VT_RECORD_TABLE(NativeHumanPowerSessionSnapshot, VT_FIELD(NativeHumanPowerSessionSnapshot, runtime),
                VT_FIELD(NativeHumanPowerSessionSnapshot, generation),
                VT_FIELD(NativeHumanPowerSessionSnapshot, settingsRevision),
                VT_FIELD(NativeHumanPowerSessionSnapshot, active), VT_FIELD(NativeHumanPowerSessionSnapshot, startedWall),
                VT_FIELD(NativeHumanPowerSessionSnapshot, startedUptime),
                VT_FIELD(NativeHumanPowerSessionSnapshot, expiresWall),
                VT_FIELD(NativeHumanPowerSessionSnapshot, deadlineUptime),
                VT_FIELD(NativeHumanPowerSessionSnapshot, clamshell),
                VT_FIELD(NativeHumanPowerSessionSnapshot, preventDisplaySleep))

VT_RECORD_TABLE(NativeMCPPowerCommandSnapshot, VT_FIELD(NativeMCPPowerCommandSnapshot, runtime),
                VT_FIELD(NativeMCPPowerCommandSnapshot, handoff),
                VT_FIELD(NativeMCPPowerCommandSnapshot, pendingPreparations),
                VT_FIELD(NativeMCPPowerCommandSnapshot, record), VT_FIELD(NativeMCPPowerCommandSnapshot, physicalOwner),
                VT_FIELD(NativeMCPPowerCommandSnapshot, phase), VT_FIELD(NativeMCPPowerCommandSnapshot, valid))

VT_RECORD_TABLE(NativeHumanPowerOwnershipObservation, VT_FIELD(NativeHumanPowerOwnershipObservation, snapshot),
                VT_FIELD(NativeHumanPowerOwnershipObservation, runtime),
                VT_FIELD(NativeHumanPowerOwnershipObservation, effectRevision),
                VT_FIELD(NativeHumanPowerOwnershipObservation, localAction),
                VT_FIELD(NativeHumanPowerOwnershipObservation, localOwnerId),
                VT_FIELD(NativeHumanPowerOwnershipObservation, localOwnerCurrent))

VT_RECORD_TABLE(NativeHumanPowerSettings, VT_FIELD(NativeHumanPowerSettings, clamshell),
                VT_FIELD(NativeHumanPowerSettings, preventDisplaySleep), VT_FIELD(NativeHumanPowerSettings, dimWhenIdle),
                VT_FIELD(NativeHumanPowerSettings, dimIdleThresholdSeconds))

VT_RECORD_TABLE(NativeHumanPowerPreferences, VT_FIELD(NativeHumanPowerPreferences, revision),
                VT_FIELD(NativeHumanPowerPreferences, clamshell),
                VT_FIELD(NativeHumanPowerPreferences, preventDisplaySleep),
                VT_FIELD(NativeHumanPowerPreferences, dimWhenIdle),
                VT_FIELD(NativeHumanPowerPreferences, dimIdleThresholdSeconds))

VT_RECORD_TABLE(NativeHumanPowerOwnerReview, VT_FIELD(NativeHumanPowerOwnerReview, domain),
                VT_FIELD(NativeHumanPowerOwnerReview, runtime), VT_FIELD(NativeHumanPowerOwnerReview, effectRevision),
                VT_FIELD(NativeHumanPowerOwnerReview, deviceId), VT_FIELD(NativeHumanPowerOwnerReview, generation),
                VT_FIELD(NativeHumanPowerOwnerReview, ownerId), VT_FIELD(NativeHumanPowerOwnerReview, ownerGeneration))

std::string_view toString(NativeHumanPowerCommandError error) {
    switch (error) {
    case NativeHumanPowerCommandError::staleReview: return "staleReview";
    case NativeHumanPowerCommandError::busy: return "busy";
    case NativeHumanPowerCommandError::contextWithdrawn: return "contextWithdrawn";
    case NativeHumanPowerCommandError::unsupported: return "unsupported";
    case NativeHumanPowerCommandError::cleanupPending: return "cleanupPending";
    case NativeHumanPowerCommandError::persistenceFailed: return "persistenceFailed";
    case NativeHumanPowerCommandError::effectFailed: return "effectFailed";
    }
    return "unknown";
}

// ---- Deadline ----

std::optional<double> NativeHumanPowerDeadline::remaining(double wall, double uptime) const {
    if (!std::isfinite(wall) || !std::isfinite(uptime)) fail(NativeHumanPowerCommandError::effectFailed);
    if (!expiresWall && !deadlineUptime) return std::nullopt;
    if (!expiresWall || !deadlineUptime) fail(NativeHumanPowerCommandError::effectFailed);
    // Whichever clock reaches its end first ends the session.
    const double left = std::min(*expiresWall - wall, *deadlineUptime - uptime);
    if (!std::isfinite(left) || !(left > 0)) fail(NativeHumanPowerCommandError::staleReview);
    return left;
}

NativeHumanPowerDeadline NativeHumanPowerDeadline::extending(int64_t minutes) const {
    if (minutes < 1 || minutes > kMaxExtensionMinutes) fail(NativeHumanPowerCommandError::unsupported);
    if (!expiresWall || !deadlineUptime) return {};
    const double seconds = static_cast<double>(minutes) * 60.0;
    NativeHumanPowerDeadline extended{*expiresWall + seconds, *deadlineUptime + seconds};
    const auto fits = [](double v) { return std::isfinite(v) && v <= kMaxModelClockValue; };
    if (!fits(*extended.expiresWall) || !fits(*extended.deadlineUptime))
        fail(NativeHumanPowerCommandError::unsupported);
    return extended;
}

std::optional<NativeHumanPowerDeadline> NativeMCPPowerCommandSnapshot::deadline() const {
    if (!record) return std::nullopt;
    NativeHumanPowerDeadline deadline;
    if (record->expiresAt) deadline.expiresWall = static_cast<double>(*record->expiresAt) / 1000.0;
    deadline.deadlineUptime = record->deadlineUptime;
    return deadline;
}

// ---- Digest ----

namespace NativePowerReviewDigest {

core::json::WriterOptions writerOptions() { return core::json::WriterOptions{.escapeSlash = true, .canonical = true}; }

std::optional<std::string> encodeText(const std::optional<std::string>& canonicalJson) {
    if (!canonicalJson) return std::nullopt;
    return core::sha256Hex(*canonicalJson);
}

std::optional<std::string> encode(const NativeHumanPowerSessionSnapshot& value) { return digestOf(value); }
std::optional<std::string> encode(const NativeMCPPowerCommandSnapshot& value) { return digestOf(value); }
std::optional<std::string> encode(const NativeHumanPowerOwnershipObservation& value) { return digestOf(value); }
std::optional<std::string> encode(const NativeHumanPowerSettings& value) { return digestOf(value); }
std::optional<std::string> encode(const NativeHumanPowerOwnerReview& value) { return digestOf(value); }

}  // namespace NativePowerReviewDigest

}  // namespace vantorel::power
