// The controller's status, refresh interval and dimming decision for one session state.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "power/intents/native_power_controller_status.h"

namespace {

using vantorel::authority::NativePowerIntentRecord;
using vantorel::power::NativePowerSessionPhase;
using vantorel::power::NativePowerSessionState;

constexpr std::int64_t kStatusCreatedAt = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
constexpr double kStatusCreatedUptime = 500.0;

NativePowerIntentRecord statusRecord() {
    NativePowerIntentRecord record;
    record.createdAt = kStatusCreatedAt;
    record.createdUptime = kStatusCreatedUptime;
    record.expiresAt = kStatusCreatedAt + 3'600'000;
    record.deadlineUptime = kStatusCreatedUptime + 3600.0;
    record.settings.enabled = true;
    record.settings.durationMinutes = 60;
    record.settings.dimWhenIdle = true;
    record.settings.dimIdleThresholdSeconds = 30;
    return record;
}

TEST(PowerControllerStatus, RemainingSecondsTrustsNeitherClockBehindCreation) {
    struct Case {
        const char* what;
        std::function<void(NativePowerIntentRecord&)> change;
        double uptime;
        std::int64_t wall;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"both clocks 100 s on", {}, kStatusCreatedUptime + 100, kStatusCreatedAt + 100'000, 3500},
        {"wall nearer", {}, kStatusCreatedUptime + 10, kStatusCreatedAt + 100'500, 3499},
        {"wall behind creation", {}, kStatusCreatedUptime + 10, kStatusCreatedAt - 1, 0},
        {"uptime behind creation", {}, kStatusCreatedUptime - 1, kStatusCreatedAt + 1000, 0},
        {"deadline passed", {}, kStatusCreatedUptime + 4000, kStatusCreatedAt + 4'000'000, 0},
        {"no deadlines", [](auto& r) { r.expiresAt.reset(); r.deadlineUptime.reset(); }, kStatusCreatedUptime,
         kStatusCreatedAt, 0},
        {"far deadlines capped",
         [](auto& r) {
             r.expiresAt = kStatusCreatedAt + 90'000'000;
             r.deadlineUptime = kStatusCreatedUptime + 90'000;
         },
         kStatusCreatedUptime, kStatusCreatedAt, 28'800},
        {"uptime not a number", {}, std::numeric_limits<double>::quiet_NaN(), kStatusCreatedAt, 0},
    };
    for (const auto& c : cases) {
        auto record = statusRecord();
        if (c.change) c.change(record);
        EXPECT_EQ(vantorel::power::nativePowerRemainingSeconds(record, c.uptime, c.wall), c.expected) << c.what;
    }
}

TEST(PowerControllerStatus, ModeAndFlagsFollowThePhase) {
    NativePowerSessionState session{statusRecord()};
    session.record.settings.preventDisplaySleep = true;
    const double up = kStatusCreatedUptime + 60;
    const std::int64_t wall = kStatusCreatedAt + 60'000;

    auto status = vantorel::power::nativePowerStatus(session, true, up, wall);
    EXPECT_FALSE(status.active);
    EXPECT_EQ(status.mode, "starting");
    EXPECT_EQ(status.powerTransitionPending, true);
    EXPECT_EQ(status.powerRecoveryRequired, false);
    EXPECT_EQ(status.remainingSeconds, 3540);
    EXPECT_EQ(status.startedAt, "2027-01-15T08:00:00Z");
    EXPECT_EQ(status.expiresAt, "2027-01-15T09:00:00Z");
    EXPECT_TRUE(status.preventDisplaySleep);
    EXPECT_TRUE(status.pmsetSupported);
    EXPECT_EQ(status.dimIdleThresholdSeconds, 30);
    EXPECT_FALSE(status.prefClamshell.has_value());
    EXPECT_FALSE(status.screenBrightness.has_value());

    session.phase = NativePowerSessionPhase::active;
    status = vantorel::power::nativePowerStatus(session, false, up, wall);
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.mode, "idle_only");
    EXPECT_EQ(status.powerTransitionPending, false);
    session.record.settings.clamshell = true;
    EXPECT_EQ(vantorel::power::nativePowerStatus(session, false, up, wall).mode, "clamshell_enabled");
    // A wall clock set back before creation: still running, but nothing is shown as left.
    status = vantorel::power::nativePowerStatus(session, false, up, kStatusCreatedAt - 5000);
    EXPECT_EQ(status.remainingSeconds, 0);
    EXPECT_FALSE(status.active);

    session.phase = NativePowerSessionPhase::stopping;
    session.valid = false;
    status = vantorel::power::nativePowerStatus(session, false, up, wall);
    EXPECT_EQ(status.mode, "stopping");
    EXPECT_FALSE(status.preventDisplaySleep);
    EXPECT_FALSE(status.active);
    session.phase = NativePowerSessionPhase::recoveryRequired;
    status = vantorel::power::nativePowerStatus(session, false, up, wall);
    EXPECT_EQ(status.mode, "recoveryRequired");
    EXPECT_EQ(status.powerRecoveryRequired, true);
    EXPECT_EQ(status.powerTransitionPending, false);
}

TEST(PowerControllerStatus, DimmingDecisionAndInterval) {
    const auto settings = statusRecord().settings;  // threshold 30 s
    const double old = kStatusCreatedUptime + 100;
    struct Case {
        std::optional<bool> audio;
        std::optional<double> idle;
        double uptime;
        bool dim;
        const char* status;
    };
    const std::vector<Case> cases = {
        {false, 30.0, old, true, "active"},
        {false, 29.9, old, false, "waiting_for_idle"},
        {true, 600.0, old, false, "paused_audio"},
        {std::nullopt, 600.0, old, false, "unavailable"},
        {false, std::nullopt, old, false, "unavailable"},
        {false, std::numeric_limits<double>::infinity(), old, false, "waiting_for_idle"},
        // Idle long before the session began: not before the session is 30 s old.
        {false, 600.0, kStatusCreatedUptime + 29, false, "waiting_for_idle"},
        {false, 600.0, kStatusCreatedUptime + 30, true, "active"},
    };
    for (const auto& c : cases) {
        const auto decision =
            vantorel::power::nativePowerDimDecision(settings, kStatusCreatedUptime, c.audio, c.idle, c.uptime);
        EXPECT_EQ(decision.dim, c.dim) << c.status << " " << c.uptime;
        EXPECT_EQ(decision.status, c.status) << c.uptime;
    }
    EXPECT_DOUBLE_EQ(vantorel::power::nativePowerRefreshInterval(false), 1.0);
    EXPECT_DOUBLE_EQ(vantorel::power::nativePowerRefreshInterval(true), 0.2);
}

}  // namespace
