#include "power/keepawake/keepawake_review.h"

#include <cmath>

#include "core/record.h"

namespace vantorel::power::keepawake {

std::string_view toString(NativePowerReviewError) { return "invalid"; }

VT_RECORD_TABLE(NativeHumanPowerReview, VT_FIELD(NativeHumanPowerReview, domain),
                VT_FIELD(NativeHumanPowerReview, runtime), VT_FIELD(NativeHumanPowerReview, deviceId),
                VT_FIELD(NativeHumanPowerReview, ownerVersion), VT_FIELD(NativeHumanPowerReview, sessionGeneration),
                VT_FIELD(NativeHumanPowerReview, settingsRevision), VT_FIELD(NativeHumanPowerReview, active),
                VT_FIELD(NativeHumanPowerReview, startedWall), VT_FIELD(NativeHumanPowerReview, startedUptime),
                VT_FIELD(NativeHumanPowerReview, expiresWall), VT_FIELD(NativeHumanPowerReview, deadlineUptime),
                VT_FIELD(NativeHumanPowerReview, clamshell), VT_FIELD(NativeHumanPowerReview, preventDisplaySleep),
                VT_FIELD(NativeHumanPowerReview, preferences));

namespace {

constexpr double kMaxExact = 9'007'199'254'740'991.0;  // 2^53 - 1
constexpr std::int64_t kTwoTo53 = 9'007'199'254'740'992;

[[noreturn]] void invalid() { throw NativePowerReviewFailure(NativePowerReviewError::invalid); }

bool lowerHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool timeInRange(const std::optional<double>& value) {
    return !value || (std::isfinite(*value) && *value >= 0 && *value <= kMaxExact);
}

}  // namespace

std::string NativeHumanPowerReview::version() const {
    if (deviceId.empty() || deviceId.size() > 256) invalid();
    if (!lowerHex64(ownerVersion)) invalid();
    if (!timeInRange(startedWall) || !timeInRange(startedUptime) || !timeInRange(expiresWall) ||
        !timeInRange(deadlineUptime))
        invalid();
    if (preferences.dimIdleThresholdSeconds < 0 || preferences.dimIdleThresholdSeconds >= kTwoTo53) invalid();
    if (expiresWall.has_value() != deadlineUptime.has_value()) invalid();
    if (startedWall.has_value() != active || startedUptime.has_value() != active) invalid();
    if (!active && (expiresWall || clamshell || preventDisplaySleep)) invalid();
    if (active && expiresWall && !(*expiresWall > *startedWall)) invalid();
    if (deadlineUptime && !(startedUptime && *deadlineUptime > *startedUptime)) invalid();
    auto digest =
        NativePowerReviewDigest::encodeText(core::encodeRecord(*this, NativePowerReviewDigest::writerOptions()));
    // Text that is not UTF-8 cannot be written.
    if (!digest) invalid();
    return std::move(*digest);
}

}  // namespace vantorel::power::keepawake
