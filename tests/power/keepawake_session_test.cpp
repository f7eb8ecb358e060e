// The keep-awake session on virtual time: starts and their log lines, assertion names and
// timeouts, leftovers after a failed release, restarts, clocks, wake re-validation, and the
// minutes of remote and panel requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/uuid.h"
#include "keepawake_test_support.h"
#include "power/keepawake/keep_awake_session.h"

namespace keepawake_session_tests {

using vantorel::core::LogCapture;
using vantorel::power::NativeHumanPowerDeadline;
using vantorel::power::keepawake::KeepAwakeSession;
using vantorel::testing::keepawake::FakeKeepAwakeSystem;
using vantorel::testing::keepawake::FakeHumanOwner;
using vantorel::testing::keepawake::FakeSleepSwitchProvider;
using Duration = KeepAwakeSession::SessionDuration;
using Assertion = KeepAwakeSession::Assertion;

// "Vantorel:human:<UUID>:<UUID>:<label>" with upper-case UUIDs.
bool isLocalName(const std::string& name, const std::string& label) {
    const std::string prefix = "Vantorel:human:";
    if (!name.starts_with(prefix)) return false;
    const std::string rest = name.substr(prefix.size());
    if (rest.size() != 36 + 1 + 36 + 1 + label.size()) return false;
    const auto upperUuid = [](std::string_view text) {
        for (const char c : text)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')) return false;
        return vantorel::core::isUuid(text);
    };
    return upperUuid(rest.substr(0, 36)) && rest[36] == ':' && upperUuid(rest.substr(37, 36)) && rest[73] == ':' &&
           rest.substr(74) == label;
}

class KeepAwakeSessionTest : public ::testing::Test {
protected:
    std::unique_ptr<KeepAwakeSession> make(std::shared_ptr<FakeHumanOwner> owner = nullptr) {
        auto service = std::make_unique<KeepAwakeSession>(sys_.io(), sleepSwitch_, owner);
        service->configure("device-K");
        return service;
    }
    std::shared_ptr<FakeHumanOwner> owner() { return std::make_shared<FakeHumanOwner>(folder_); }
    std::optional<int64_t> remaining(KeepAwakeSession& s) { return s.getStatus().remainingSeconds; }

    FakeKeepAwakeSystem sys_;
    std::filesystem::path folder_ = sys_.temp.path() / "authority";
    std::shared_ptr<FakeSleepSwitchProvider> sleepSwitch_ =
        std::make_shared<FakeSleepSwitchProvider>(sys_.scheduler, folder_);
};

TEST(KeepAwakeDurations, RawValuesSecondsAndLabels) {
    struct Row {
        int64_t minutes;
        std::optional<Duration> duration;
        std::optional<int64_t> seconds;
        std::string label;
    };
    const Row rows[] = {
        {5, Duration::minutes5, 300, "5 min"},     {10, Duration::minutes10, 600, "10 min"},
        {15, Duration::minutes15, 900, "15 min"},  {30, Duration::minutes30, 1800, "30 min"},
        {60, Duration::hour1, 3600, "1 hour"},     {120, Duration::hours2, 7200, "2 hours"},
        {240, Duration::hours4, 14400, "4 hours"}, {480, Duration::hours8, 28800, "8 hours"},
        {0, Duration::indefinite, std::nullopt, "Indefinite"}, {45, std::nullopt, std::nullopt, ""},
        {-5, std::nullopt, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.minutes);
        EXPECT_EQ(KeepAwakeSession::durationFromMinutes(row.minutes), row.duration);
        if (!row.duration) continue;
        EXPECT_EQ(KeepAwakeSession::secondsOf(*row.duration), row.seconds);
        EXPECT_EQ(KeepAwakeSession::labelOf(*row.duration), row.label);
    }
    EXPECT_EQ(KeepAwakeSession::allDurations().front(), Duration::minutes5);
    EXPECT_EQ(KeepAwakeSession::allDurations().back(), Duration::indefinite);
}

TEST_F(KeepAwakeSessionTest, OneHourStartLogsNamesAssertionsAndReportsItsStatus) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::hour1, false, false);
    EXPECT_TRUE(log.contains("[Caffeine] Starting session: duration=1 hour, clamshell=false, preventDisplaySleep=false"));
    EXPECT_TRUE(log.contains("[Caffeine] Timer set: expires at "));
    ASSERT_EQ(sys_.created.size(), 2u);
    EXPECT_EQ(sys_.created[0].type, "PreventUserIdleSystemSleep");
    EXPECT_TRUE(isLocalName(sys_.created[0].name, "IdleSleep")) << sys_.created[0].name;
    EXPECT_EQ(sys_.created[1].type, "PreventSystemSleep");
    EXPECT_TRUE(isLocalName(sys_.created[1].name, "SystemSleep")) << sys_.created[1].name;
    // The name carries the session's generation.
    EXPECT_NE(sys_.created[0].name.find(s->sessionGeneration()), std::string::npos);
    EXPECT_NEAR(sys_.created[0].timeout, 3600, 1);

    const auto status = s->getStatus();
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.mode, "idle_plus_system");
    EXPECT_FALSE(status.preventDisplaySleep);
    EXPECT_EQ(status.remainingSeconds, 3600);
    EXPECT_TRUE(status.startedAt && status.expiresAt);
    EXPECT_EQ(status.powerRecoveryRequired, false);
    EXPECT_EQ(sys_.registry->liveCount(), 2u);

    // The timer ends it on time, and the stop releases both assertions.
    sys_.advance(3599);
    EXPECT_TRUE(s->isActive());
    sys_.advance(1);
    EXPECT_FALSE(s->isActive());
    EXPECT_EQ(s->getStatus().mode, "inactive");
    EXPECT_EQ(sys_.registry->liveCount(), 0u);
    EXPECT_TRUE(s->ownedAssertions().empty());
}

TEST_F(KeepAwakeSessionTest, AssertionTimeoutsFollowTheSessionEndUpToEightHours) {
    struct Row {
        std::optional<double> seconds;  // none: indefinite
        double timeout;
    };
    for (const Row row : {Row{600, 600}, Row{std::nullopt, 28800}, Row{9 * 3600, 28800}, Row{28800, 28800}}) {
        auto s = make();
        sys_.created.clear();
        if (row.seconds) {
            s->startSessionCustomSeconds(*row.seconds, false, true, std::nullopt);
        } else {
            s->startSession(Duration::indefinite, false, true);
        }
        ASSERT_EQ(sys_.created.size(), 3u);
        for (const auto& created : sys_.created) EXPECT_NEAR(created.timeout, row.timeout, 1.0);
        EXPECT_EQ(sys_.created[0].type, "PreventUserIdleDisplaySleep");
        s->stopOwnedSession(false);
    }
}

TEST_F(KeepAwakeSessionTest, IndefiniteSessionHasNoTimerNoEndAndNoRemainingSeconds) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::indefinite, false, false);
    EXPECT_TRUE(log.contains("[Caffeine] Indefinite session — no timer"));
    const auto status = s->getStatus();
    EXPECT_TRUE(status.active);
    EXPECT_FALSE(status.expiresAt);
    EXPECT_FALSE(status.remainingSeconds);
    EXPECT_NE(status.mode, "inactive");
}

TEST_F(KeepAwakeSessionTest, CustomStartLogsSecondsWithAFraction) {
    LogCapture log;
    auto s = make();
    s->startSessionCustomSeconds(600, true, false, std::nullopt);
    EXPECT_TRUE(log.contains("[Caffeine] Starting custom session: duration=600.0s, clamshell=true, preventDisplaySleep=false"));
}

TEST_F(KeepAwakeSessionTest, HumanOwnerNamesEveryAssertionForItselfInsideItsScope) {
    auto o = owner();
    auto s = make(o);
    s->startSessionCustomSeconds(600, false, false, std::nullopt);
    ASSERT_TRUE(s->isActive());
    ASSERT_EQ(sys_.created.size(), 2u);
    const std::string prefix = "Vantorel:power:" + o->owner.id + ":" + std::to_string(o->owner.generation) + ":";
    for (const auto& [created, label] : {std::pair{sys_.created[0], "IdleSleep"}, {sys_.created[1], "SystemSleep"}}) {
        EXPECT_TRUE(created.name.starts_with(prefix)) << created.name;
        EXPECT_TRUE(created.name.ends_with(std::string(":") + label)) << created.name;
        EXPECT_EQ(created.name.size(), prefix.size() + 36 + 1 + std::string(label).size());
    }
    EXPECT_EQ(o->scopes, 2);
    EXPECT_NEAR(sys_.created[0].timeout, 600, 1);
}

TEST_F(KeepAwakeSessionTest, FailedReleaseRequiresRecoveryAndRefusesTheNextStart) {
    auto s = make();
    s->startSession(Duration::minutes10, false, false);
    sys_.releaseStatus = -1;
    s->stopOwnedSession(false);
    EXPECT_TRUE(s->holds(Assertion::idleSleep));
    EXPECT_TRUE(s->powerRecoveryRequired());
    EXPECT_EQ(s->getStatus().powerRecoveryRequired, true);
    EXPECT_EQ(s->getStatus().mode, "inactive");

    sys_.releaseStatus.reset();
    const auto created = sys_.created.size();
    s->startSession(Duration::hour1, false, false);
    EXPECT_EQ(s->lastPowerError(), "POWER_CLEANUP_PENDING");
    // A start that skips admission meets the leftover check.
    s->startSessionCustomSeconds(60, false, false, std::nullopt);
    EXPECT_EQ(s->lastPowerError(), "POWER_CLEANUP_PENDING");
    EXPECT_EQ(s->setSessionMinutes(5, std::nullopt, false, false), "POWER_CLEANUP_PENDING");
    EXPECT_EQ(sys_.created.size(), created);
    EXPECT_FALSE(s->isActive());
}

TEST_F(KeepAwakeSessionTest, RestartKeepsCallbacksSilentAndTheOldTimerCannotEndTheNewSession) {
    auto s = make();
    int willStop = 0;
    int inactive = 0;
    s->onKeepAwakeWillStop = [&] { ++willStop; };
    s->onStateChange = [&](bool active, bool, bool, std::optional<double>) { inactive += active ? 0 : 1; };
    s->startSession(Duration::minutes5, false, false);
    const auto first = s->sessionGeneration();
    s->startSession(Duration::hour1, false, false);
    EXPECT_NE(s->sessionGeneration(), first);
    EXPECT_EQ(willStop, 0);
    EXPECT_EQ(inactive, 0);
    sys_.advance(301);
    EXPECT_TRUE(s->isActive());
    EXPECT_EQ(sys_.registry->liveCount(), 2u);
    EXPECT_EQ(inactive, 0);
    s->stopOwnedSession(false);
    EXPECT_EQ(willStop, 1);
    EXPECT_GE(inactive, 1);
}

TEST_F(KeepAwakeSessionTest, WallClockSetBackNeverLengthensTheSessionAndEndsItOnWake) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::minutes10, false, false);
    sys_.advance(60);
    EXPECT_EQ(remaining(*s), 540);
    auto& clock = sys_.scheduler.manualClock();
    clock.setWall(clock.wallMillis() - 3'600'000);
    EXPECT_EQ(remaining(*s), 540);
    clock.setWall(clock.wallMillis() + 3'600'000 + 120'000);
    EXPECT_EQ(remaining(*s), 420);
    clock.setWall(clock.wallMillis() - 3'600'000);
    sys_.wake();
    EXPECT_FALSE(s->isActive());
    EXPECT_FALSE(s->lastPowerError());
    EXPECT_EQ(log.count("[Caffeine] Ending the session: the wall clock was set back"), 1u);
}

TEST_F(KeepAwakeSessionTest, WakeFourMinutesIntoTenReArmsTheTimerForTheRest) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::minutes10, false, false);
    sys_.advance(240);
    sys_.wake();
    EXPECT_TRUE(log.contains("[Caffeine] ☀️ System woke — re-validating assertions..."));
    EXPECT_TRUE(log.contains("[Caffeine] ⏰ Recalculated timer: 360s remaining"));
    EXPECT_TRUE(log.contains("[Caffeine] ☀️ Wake re-validation complete"));
    sys_.advance(359);
    EXPECT_TRUE(s->isActive());
    sys_.advance(1);
    EXPECT_FALSE(s->isActive());
}

TEST_F(KeepAwakeSessionTest, WakeAfterTheDeadlinePassedInSleepEndsWithoutRecalculating) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::minutes10, false, false);
    // Asleep for 30 minutes: the uptime clock stood still, the wall clock did not.
    auto& clock = sys_.scheduler.manualClock();
    clock.setWall(clock.wallMillis() + 30 * 60'000);
    sys_.wake();
    EXPECT_FALSE(s->isActive());
    EXPECT_FALSE(log.contains("Recalculated timer"));
}

TEST_F(KeepAwakeSessionTest, WakeWithoutSessionDoesNothing) {
    LogCapture log;
    auto s = make();
    sys_.wake();
    EXPECT_FALSE(log.contains("[Caffeine]"));
}

TEST_F(KeepAwakeSessionTest, DroppedAssertionIsReCreatedOnWakeWithItsLogLine) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::indefinite, false, false);
    const auto old = s->assertionId(Assertion::idleSleep);
    // The kernel let it go.
    ASSERT_EQ(sys_.registry->release(old), 0);
    sys_.wake();
    EXPECT_TRUE(log.contains("[Caffeine] ⚠️ IdleSleep assertion was released by kernel — re-creating"));
    EXPECT_FALSE(log.contains("SystemSleep assertion was released"));
    EXPECT_TRUE(s->isActive());
    EXPECT_NE(s->assertionId(Assertion::idleSleep), old);
    EXPECT_EQ(s->ownedAssertions().count(old), 0u);
    EXPECT_EQ(sys_.registry->liveCount(), 2u);
}

TEST_F(KeepAwakeSessionTest, WhileTheResourceIsControlledElsewhereAWakeChecksClocksOnly) {
    LogCapture log;
    auto s = make();
    s->startSession(Duration::indefinite, false, false);
    ASSERT_EQ(sys_.registry->release(s->assertionId(Assertion::idleSleep)), 0);
    s->canChangeSession = [] { return false; };
    const auto created = sys_.created.size();
    sys_.wake();
    EXPECT_EQ(sys_.created.size(), created);
    EXPECT_FALSE(log.contains("re-creating"));
    // The clocks are still checked.
    auto& clock = sys_.scheduler.manualClock();
    clock.setWall(clock.wallMillis() - 1000);
    sys_.wake();
    EXPECT_FALSE(s->isActive());
}

TEST_F(KeepAwakeSessionTest, LidClosedNotConfirmedAfterWakeRequiresRecoveryButKeepsRunning) {
    auto s = make();
    s->startSession(Duration::hour1, true, false);
    for (int i = 0; i < 300; ++i) sys_.scheduler.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(s->sessionClamshellEffective());
    sleepSwitch_->backend->setting = false;  // someone switched sleep back on
    sys_.wake();
    EXPECT_TRUE(s->isActive());
    EXPECT_FALSE(s->getStatus().clamshellEffective);
    EXPECT_TRUE(s->getStatus().clamshellRequested);
    EXPECT_EQ(s->getStatus().powerRecoveryRequired, true);
    EXPECT_FALSE(s->pmsetDisableSleepActive());
}

TEST_F(KeepAwakeSessionTest, WithHumanOwnerAnExpiredAssertionIsRenewedWithinASecond) {
    auto o = owner();
    auto s = make(o);
    s->startSession(Duration::indefinite, false, false);
    const auto oldId = s->assertionId(Assertion::idleSleep);
    const auto oldName = sys_.created[0].name;
    // After 8 hours the kernel drops both; the owner check renews them.
    sys_.advance(28800);
    sys_.advance(1);
    EXPECT_TRUE(s->isActive());
    EXPECT_NE(s->assertionId(Assertion::idleSleep), oldId);
    EXPECT_EQ(sys_.registry->liveCount(), 2u);
    EXPECT_NE(sys_.created.back().name, oldName);
    EXPECT_TRUE(sys_.created.back().name.starts_with("Vantorel:power:" + o->owner.id));
}

TEST_F(KeepAwakeSessionTest, OwnerNoLongerCurrentEndsTheSessionAtTheNextCheck) {
    LogCapture log;
    auto o = owner();
    auto s = make(o);
    s->startSession(Duration::hour1, false, false);
    o->observeFails = true;
    sys_.advance(1);
    EXPECT_FALSE(s->isActive());
    EXPECT_FALSE(s->lastPowerError());
    // Nothing on screen says why: the log does, once.
    EXPECT_EQ(log.count("[Caffeine] Ending the session: the local owner's claim on the power resource no longer "
                        "holds (stale)"),
              1u);
}

TEST_F(KeepAwakeSessionTest, ReadBackThatDiffersFailsTheStartAndTheStopReleases) {
    struct Row {
        const char* what;
        std::function<void(vantorel::power::keepawake::KeepAwakePowerIO::Properties&)> tamper;
    };
    const Row rows[] = {
        {"longer timeout", [](auto& p) { p["TimeoutSeconds"] = 99999.0; }},
        {"other action", [](auto& p) { p["TimeoutAction"] = std::string("TimeoutActionTurnOff"); }},
        {"no timeout", [](auto& p) { p.erase("TimeoutSeconds"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto s = make();
        sys_.tamper = row.tamper;
        s->startSession(Duration::minutes10, false, false);
        EXPECT_EQ(s->lastPowerError(), "POWER_START_FAILED");
        EXPECT_TRUE(s->powerRecoveryRequired());
        EXPECT_FALSE(s->isActive());
        EXPECT_EQ(sys_.registry->liveCount(), 0u);
        sys_.tamper = nullptr;
    }
}

TEST_F(KeepAwakeSessionTest, ReleaseOfAnIdThatNamesAnotherAssertionReleasesNothing) {
    auto s = make();
    s->startSession(Duration::minutes10, false, false);
    const int before = sys_.releases;
    sys_.tamper = [](auto& p) { p["AssertName"] = std::string("Someone else"); };
    s->stopOwnedSession(false);
    EXPECT_EQ(sys_.releases, before);
    EXPECT_FALSE(s->holds(Assertion::idleSleep));
    EXPECT_TRUE(s->ownedAssertions().empty());
}

// Nothing here keeps the machine awake (no logind on a system bus): a start is answered before it
// takes anything, and leaves no recovery owed.
TEST_F(KeepAwakeSessionTest, WithNothingToKeepTheMachineAwakeNoStartIsTried) {
    auto inhibitor = std::make_shared<vantorel::platform::FakeSleepInhibitor>();
    inhibitor->unavailable = true;
    sys_.registry = std::make_shared<vantorel::platform::PowerAssertionRegistry>(sys_.scheduler, inhibitor);
    auto s = make();
    EXPECT_FALSE(s->assertionsSupported());
    EXPECT_EQ(s->setSessionMinutes(10, std::string("replace"), true, true), "POWER_UNAVAILABLE");
    s->startSession(Duration::minutes10, false, false);
    EXPECT_EQ(s->lastPowerError(), "POWER_UNAVAILABLE");
    EXPECT_FALSE(s->isActive());
    EXPECT_TRUE(sys_.created.empty());
    EXPECT_FALSE(s->powerRecoveryRequired());
    EXPECT_EQ(s->getStatus().powerRecoveryRequired, false);

    inhibitor->unavailable = false;
    EXPECT_EQ(s->setSessionMinutes(10, std::string("replace"), false, true), std::nullopt);
    EXPECT_TRUE(s->isActive());
    EXPECT_FALSE(inhibitor->live().empty());
}

TEST_F(KeepAwakeSessionTest, RefusedCreationStopsTheSessionWithStartFailed) {
    auto s = make();
    sys_.refuseFrom = 1;  // "SystemSleep"
    s->startSession(Duration::minutes10, false, false);
    EXPECT_EQ(s->lastPowerError(), "POWER_START_FAILED");
    EXPECT_FALSE(s->isActive());
    EXPECT_EQ(sys_.registry->liveCount(), 0u);
    EXPECT_EQ(sys_.created.size(), 2u);
}

TEST_F(KeepAwakeSessionTest, FixedDeadlineAlreadyPassedFailsAtTheFirstAssertion) {
    auto s = make();
    const double now = static_cast<double>(sys_.scheduler.clock().wallMillis()) / 1000.0;
    const double up = static_cast<double>(sys_.scheduler.clock().uptimeMillis()) / 1000.0;
    s->startSessionCustomSeconds(600, false, false, NativeHumanPowerDeadline{now - 1, up - 1});
    EXPECT_EQ(s->lastPowerError(), "POWER_START_FAILED");
    EXPECT_FALSE(s->isActive());
    EXPECT_TRUE(sys_.created.empty());
}

TEST_F(KeepAwakeSessionTest, FixedDeadlinePassingWhileAssertionsAreMadeEndsWithDeadlineExpired) {
    auto s = make();
    const double now = static_cast<double>(sys_.scheduler.clock().wallMillis()) / 1000.0;
    const double up = static_cast<double>(sys_.scheduler.clock().uptimeMillis()) / 1000.0;
    // The wall clock passes the deadline right after the last assertion was made.
    sys_.afterCreate = [this] {
        auto& clock = sys_.scheduler.manualClock();
        if (sys_.created.size() == 2) clock.setWall(clock.wallMillis() + 3000);
    };
    s->startSessionCustomSeconds(2, false, false, NativeHumanPowerDeadline{now + 2, up + 2});
    EXPECT_EQ(s->lastPowerError(), "POWER_DEADLINE_EXPIRED");
    EXPECT_FALSE(s->isActive());
    EXPECT_FALSE(s->getStatus().active);
    EXPECT_EQ(sys_.registry->liveCount(), 0u);
}

TEST_F(KeepAwakeSessionTest, UpdateAddsAndRemovesTheDisplayAssertionAndRenewsTheRevision) {
    auto s = make();
    s->updateSession(false, true);
    EXPECT_TRUE(sys_.created.empty());
    s->startSession(Duration::minutes30, false, false);
    const auto revision = s->humanPowerSettingsRevision();
    s->updateSession(false, true);
    EXPECT_NE(s->humanPowerSettingsRevision(), revision);
    EXPECT_TRUE(s->getStatus().preventDisplaySleep);
    EXPECT_EQ(sys_.created.back().type, "PreventUserIdleDisplaySleep");
    EXPECT_NEAR(sys_.created.back().timeout, 1800, 1);
    s->updateSession(false, false);
    EXPECT_FALSE(s->getStatus().preventDisplaySleep);
    EXPECT_EQ(sys_.registry->liveCount(), 2u);
}

TEST_F(KeepAwakeSessionTest, CloudSessionStatusIsPassedOnWithLocalRecoveryAdded) {
    auto s = make();
    vantorel::protocol::KeepAwakeStatusResult cloud;
    cloud.active = true;
    cloud.mode = "starting";
    cloud.powerRecoveryRequired = false;
    s->externalStatus = [&] { return std::optional(cloud); };
    EXPECT_EQ(s->getStatus().mode, "starting");
    EXPECT_EQ(s->getStatus().powerRecoveryRequired, false);
    s->externalRecoveryRequired = [] { return true; };
    EXPECT_EQ(s->getStatus().powerRecoveryRequired, true);
}

// ---- minutes from requests ----

TEST_F(KeepAwakeSessionTest, ExtendAndMinutesTable) {
    constexpr int64_t kMax = KeepAwakeSession::kMaxSessionMinutes;
    struct Row {
        const char* what;
        std::optional<int64_t> runningMinutes;  // a 10-minute or indefinite (0) session first
        int64_t minutes;
        std::optional<std::string> mode;
        std::optional<std::string> error;
        std::optional<int64_t> remainingAfter;  // none: no end
        bool activeAfter;
    };
    const Row rows[] = {
        {"extend 15 with 10 left", 10, 15, "extend", std::nullopt, 1500, true},
        {"negative", 10, -1, "extend", "INVALID_DURATION", 600, true},
        {"huge", 10, std::numeric_limits<int64_t>::max(), "extend", "INVALID_DURATION", 600, true},
        {"just beyond the largest", 10, kMax + 1, std::nullopt, "INVALID_DURATION", 600, true},
        {"largest session ends past year 9999", std::nullopt, kMax, std::nullopt, "INVALID_DURATION", std::nullopt,
         false},
        {"minimum int", 10, std::numeric_limits<int64_t>::min(), std::nullopt, "INVALID_DURATION", 600, true},
        {"extend an indefinite session only updates", 0, 15, "extend", std::nullopt, std::nullopt, true},
        {"extend with nothing running starts", std::nullopt, 15, "extend", std::nullopt, 900, true},
        {"zero is indefinite", 10, 0, "set", std::nullopt, std::nullopt, true},
        {"45 is custom", std::nullopt, 45, std::nullopt, std::nullopt, 2700, true},
        {"a listed duration replaces", 10, 60, std::nullopt, std::nullopt, 3600, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto s = make();
        if (row.runningMinutes) {
            s->setSessionMinutes(*row.runningMinutes, std::nullopt, false, false);
            ASSERT_TRUE(s->isActive());
        }
        EXPECT_EQ(s->setSessionMinutes(row.minutes, row.mode, false, false), row.error);
        EXPECT_EQ(s->isActive(), row.activeAfter);
        EXPECT_EQ(remaining(*s), row.remainingAfter);
    }
}

TEST_F(KeepAwakeSessionTest, ExtendOnASessionWhoseEndJustPassed) {
    auto s = make();
    s->setSessionMinutes(10, std::nullopt, false, false);
    // The wall clock ran past the end while the timer had not fired yet.
    auto& clock = sys_.scheduler.manualClock();
    clock.setWall(clock.wallMillis() + 601'000);
    EXPECT_EQ(s->setSessionMinutes(0, "extend", false, false), "INVALID_DURATION");
    EXPECT_FALSE(s->setSessionMinutes(15, "extend", false, false));
    EXPECT_EQ(remaining(*s), 900);
}

TEST_F(KeepAwakeSessionTest, RefusedAdmissionWinsOverAnInvalidDuration) {
    auto s = make();
    s->canChangeSession = [] { return false; };
    EXPECT_EQ(s->setSessionMinutes(-1, std::nullopt, false, false), "POWER_CONTROLLED");
    auto o = owner();
    auto t = make(o);
    o->observeFails = true;
    EXPECT_EQ(t->setSessionMinutes(10, std::nullopt, false, false), "POWER_OWNERSHIP_REQUIRED");
    EXPECT_TRUE(t->powerRecoveryRequired());
}

}  // namespace keepawake_session_tests
