#pragma once
// The review of the local keep-awake session whose version the human power commands compare
// against, so that a command is refused once what the owner saw has changed. Only ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/record_decl.h"
#include "power/ownership/native_human_power_models.h"

namespace vantorel::power::keepawake {

enum class NativePowerReviewError { invalid };
std::string_view toString(NativePowerReviewError error);
using NativePowerReviewFailure = core::NativeFailure<NativePowerReviewError>;

// The stored power preferences belong to the human power commands' models, which read them too.
using power::NativeHumanPowerPreferences;

struct NativeHumanPowerReview {
    static constexpr const char* kDomain = "vantorel.human-power-review.v1";

    std::string domain = kDomain;
    std::string runtime;
    std::string deviceId;
    std::string ownerVersion;
    std::string sessionGeneration;
    std::string settingsRevision;
    bool active = false;
    std::optional<double> startedWall;
    std::optional<double> startedUptime;
    std::optional<double> expiresWall;
    std::optional<double> deadlineUptime;
    bool clamshell = false;
    bool preventDisplaySleep = false;
    NativeHumanPowerPreferences preferences;

    // 64 lower-case hex digits; NativePowerReviewFailure(invalid) for an inconsistent snapshot.
    std::string version() const;
};

VT_RECORD(NativeHumanPowerReview);

}  // namespace vantorel::power::keepawake
