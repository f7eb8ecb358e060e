// Lid-closed mode and the human power hooks: the serial queue of journalled switches, what each
// job checks again after its waits, the stop before quitting that drains the queue, and the end
// of human actions.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "keepawake_test_support.h"
#include "power/intents/sleep_switch_session.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_models.h"

namespace keepawake_lid_tests {

using vantorel::power::NativeHumanPowerCommandError;
using vantorel::power::NativeHumanPowerCommandFailure;
using vantorel::power::NativeHumanPowerDeadline;
using vantorel::power::NativeHumanPowerSettings;
using vantorel::power::keepawake::KeepAwakeSession;
using vantorel::testing::keepawake::FakeKeepAwakeSystem;
using vantorel::testing::keepawake::FakeHumanOwner;
using vantorel::testing::keepawake::FakeSleepSwitchProvider;
using vantorel::testing::keepawake::runToEnd;
using Duration = KeepAwakeSession::SessionDuration;

class KeepAwakeLidTest : public ::testing::Test {
protected:
    std::unique_ptr<KeepAwakeSession> make(std::shared_ptr<FakeHumanOwner> owner = nullptr) {
        auto service = std::make_unique<KeepAwakeSession>(sys_.io(), sleepSwitch_, owner);
        service->configure("device-K");
        return service;
    }
    // Lets every queued job run to its end (guardian runs and confirmations included).
    void settle() {
        for (int i = 0; i < 300; ++i) sys_.scheduler.advance(std::chrono::milliseconds(10));
    }
    std::vector<bool> launches() const { return sleepSwitch_->backend->launches; }

    FakeKeepAwakeSystem sys_;
    std::filesystem::path folder_ = sys_.temp.path() / "authority";
    std::shared_ptr<FakeSleepSwitchProvider> sleepSwitch_ =
        std::make_shared<FakeSleepSwitchProvider>(sys_.scheduler, folder_);
};

TEST_F(KeepAwakeLidTest, SwitchIsJournalledConfirmedAndUndoneAtTheStop) {
    auto s = make();
    s->startSession(Duration::hour1, true, false);
    EXPECT_TRUE(s->powerTransitionPending());
    EXPECT_FALSE(s->sessionClamshellEffective());
    EXPECT_TRUE(launches().empty());  // queued, not run inline
    settle();
    EXPECT_EQ(launches(), std::vector<bool>{true});
    EXPECT_TRUE(s->sessionClamshellEffective());
    EXPECT_TRUE(s->pmsetDisableSleepActive());
    EXPECT_FALSE(s->powerTransitionPending());
    auto status = s->getStatus();
    EXPECT_EQ(status.mode, "clamshell_enabled");
    EXPECT_TRUE(status.clamshellRequested && status.clamshellEffective && status.pmsetSupported);

    s->stopOwnedSession(false);
    settle();
    EXPECT_EQ(launches(), (std::vector<bool>{true, false}));
    EXPECT_EQ(sleepSwitch_->backend->setting, false);
    EXPECT_FALSE(s->pmsetDisableSleepActive());
    EXPECT_FALSE(s->pmsetSession());
    EXPECT_FALSE(s->powerRecoveryRequired());
    EXPECT_FALSE(s->powerTransitionPending());
}

TEST_F(KeepAwakeLidTest, QueueIdentityAndWaitFollowTheLastJob) {
    auto s = make();
    EXPECT_FALSE(s->lidClosedWorkId());
    bool waited = false;
    auto idle = [](KeepAwakeSession* service, bool* done) -> QCoro::Task<void> {
        co_await service->awaitLidClosedWork();
        *done = true;
    };
    auto first = idle(s.get(), &waited);
    EXPECT_TRUE(waited);  // nothing queued: at once

    s->startSession(Duration::hour1, true, false);
    const auto id = s->lidClosedWorkId();
    ASSERT_TRUE(id);
    waited = false;
    auto second = idle(s.get(), &waited);
    sys_.scheduler.runPending();
    EXPECT_FALSE(waited);  // the guardian is still running
    settle();
    EXPECT_TRUE(waited);
    EXPECT_EQ(s->lidClosedWorkId(), id);
    s->stopOwnedSession(false);
    EXPECT_NE(s->lidClosedWorkId(), id);
    settle();
}

TEST_F(KeepAwakeLidTest, ToggledOnThenOffBeforeTheJobRunsLaunchesNothing) {
    auto s = make();
    s->startSession(Duration::hour1, false, false);
    s->updateSession(true, false);
    s->updateSession(false, false);
    settle();
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(sleepSwitch_->sessions, 0);
    EXPECT_FALSE(s->pmsetDisableSleepActive());
    EXPECT_FALSE(s->powerRecoveryRequired());
    EXPECT_FALSE(s->powerTransitionPending());
    EXPECT_TRUE(s->isActive());
}

TEST_F(KeepAwakeLidTest, NotOfferedOnADesktopOrWithoutTheSudoersRight) {
    for (const bool desktop : {true, false}) {
        SCOPED_TRACE(desktop ? "desktop" : "no sudoers right");
        sys_.sources->battery = !desktop;
        sys_.sudoers = desktop;
        auto s = make();
        s->startSession(Duration::minutes10, true, false);
        settle();
        const auto status = s->getStatus();
        EXPECT_TRUE(status.clamshellRequested);
        EXPECT_FALSE(status.clamshellEffective);
        EXPECT_EQ(status.mode, "idle_plus_system");
        EXPECT_TRUE(launches().empty());
        s->stopOwnedSession(false);
        settle();
    }
}

TEST_F(KeepAwakeLidTest, FailedGuardianStopsTheSessionAndRequiresRecovery) {
    // The guardian switches sleep off but reports failure, and so does the switch back.
    sleepSwitch_->backend->exitStatus = 1;
    vantorel::core::LogCapture log;
    auto s = make();
    s->startSession(Duration::hour1, true, false);
    settle();
    EXPECT_EQ(launches(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(s->isActive());
    EXPECT_FALSE(s->sessionClamshellEffective());
    EXPECT_TRUE(s->powerRecoveryRequired());
    // The unfinished record stays for power recovery.
    ASSERT_TRUE(s->pmsetSession());
    EXPECT_TRUE(s->pmsetSession()->hasPendingSnapshot());
    EXPECT_TRUE(s->hasLocalPowerResources());
    // Nothing else tells the owner: no code is left, one log line says why.
    EXPECT_FALSE(s->lastPowerError());
    EXPECT_EQ(log.count("[Caffeine] Ending the session"), 1u);
    EXPECT_EQ(log.count("[Caffeine] Ending the session: lid-closed mode could not be switched on"), 1u);
}

TEST_F(KeepAwakeLidTest, SudoersRemovedBeforeTheJobRunsStopsAndThenClearsRecovery) {
    auto s = make();
    s->startSession(Duration::hour1, true, false);
    sys_.sudoers = false;
    settle();
    EXPECT_FALSE(s->isActive());
    EXPECT_TRUE(launches().empty());
    // The switch-back found nothing journalled and nothing held.
    EXPECT_FALSE(s->powerRecoveryRequired());
}

TEST_F(KeepAwakeLidTest, LegacyFlagKeepsRecoveryUntilAJournalledSwitchClearsIt) {
    sys_.defaults->set("VuzeduvuVovavav.pmsetDisableSleepActive", true);
    auto s = make();
    EXPECT_TRUE(s->powerRecoveryRequired());
    s->startSession(Duration::hour1, true, false);
    settle();
    EXPECT_TRUE(s->sessionClamshellEffective());
    EXPECT_FALSE(s->powerRecoveryRequired());
    EXPECT_EQ(sys_.defaults->boolValue("VuzeduvuVovavav.pmsetDisableSleepActive"), false);
}

TEST_F(KeepAwakeLidTest, TerminationReturnsTrueOnlyAfterTheQueueDrains) {
    auto o = std::make_shared<FakeHumanOwner>(folder_);
    auto s = make(o);
    s->startSession(Duration::hour1, true, false);
    // The enable job starts and its guardian is running.
    sys_.scheduler.runPending();
    ASSERT_EQ(launches(), std::vector<bool>{true});

    std::optional<bool> result;
    auto drive = [](KeepAwakeSession* service, std::optional<bool>* out) -> QCoro::Task<void> {
        out->emplace(co_await service->stopOwnedPowerForTermination());
    };
    auto running = drive(s.get(), &result);
    sys_.scheduler.runPending();
    EXPECT_FALSE(result);
    EXPECT_TRUE(s->powerTransitionPending());
    settle();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    // The stopped session's switch was restored, and nothing was applied after the stop.
    EXPECT_EQ(launches(), (std::vector<bool>{true, false}));
    EXPECT_EQ(sleepSwitch_->backend->setting, false);
    EXPECT_FALSE(s->pmsetDisableSleepActive());
    EXPECT_FALSE(s->hasOwnedPowerResources());
    EXPECT_FALSE(o->handle);
    EXPECT_EQ(o->released, 1);
}

TEST_F(KeepAwakeLidTest, TerminationFailsWhenThePendingActionCannotBeCancelled) {
    auto o = std::make_shared<FakeHumanOwner>(folder_);
    auto s = make(o);
    s->startSession(Duration::hour1, false, false);
    o->action = "action-1";
    o->cancelFails = true;
    EXPECT_EQ(runToEnd(sys_.scheduler, s->stopOwnedPowerForTermination()), false);
    EXPECT_TRUE(s->powerRecoveryRequired());
    EXPECT_TRUE(s->isActive());
}

TEST_F(KeepAwakeLidTest, TerminationWithDimmingStillPendingReportsFalse) {
    auto s = make();
    s->additionalCleanupPending = [] { return true; };
    s->startSession(Duration::minutes10, false, false);
    EXPECT_EQ(runToEnd(sys_.scheduler, s->stopOwnedPowerForTermination()), false);
    s->additionalCleanupPending = [] { return false; };
    EXPECT_EQ(runToEnd(sys_.scheduler, s->stopOwnedPowerForTermination()), true);
}

TEST_F(KeepAwakeLidTest, FinishingAHumanActionReleasesAnIdleOwner) {
    auto o = std::make_shared<FakeHumanOwner>(folder_);
    auto s = make(o);
    o->action = "action-1";
    s->humanActionContext = [] { return true; };
    s->startSession(Duration::minutes10, false, false);
    EXPECT_TRUE(s->finishHumanPowerChange("action-1", false));
    EXPECT_FALSE(s->humanActionContext);
    // Still holding assertions: the owner stays.
    EXPECT_TRUE(o->handle);
    s->stopOwnedSession(false);
    settle();
    EXPECT_FALSE(o->handle);

    o->acquire();
    o->releaseFails = true;
    EXPECT_TRUE(s->finishHumanPowerChange("other", true));
    EXPECT_EQ(s->lastPowerError(), "POWER_CLEANUP_PENDING");
    EXPECT_TRUE(s->powerRecoveryRequired());
}

TEST_F(KeepAwakeLidTest, WithdrawnHumanActionRefusesEveryAssertion) {
    auto o = std::make_shared<FakeHumanOwner>(folder_);
    auto s = make(o);
    s->humanActionContext = [] { return false; };
    s->startSession(Duration::minutes10, false, false);
    EXPECT_EQ(s->lastPowerError(), "POWER_START_FAILED");
    EXPECT_TRUE(sys_.created.empty());
    EXPECT_FALSE(s->isActive());
}

TEST_F(KeepAwakeLidTest, HumanCommandStartWithDeadlineAndItsFailures) {
    auto o = std::make_shared<FakeHumanOwner>(folder_);
    auto s = make(o);
    const double now = static_cast<double>(sys_.scheduler.clock().wallMillis()) / 1000.0;
    const double up = static_cast<double>(sys_.scheduler.clock().uptimeMillis()) / 1000.0;
    NativeHumanPowerSettings settings;
    settings.preventDisplaySleep = true;
    s->startHumanCommandSession(NativeHumanPowerDeadline{now + 900, up + 600}, settings);
    EXPECT_TRUE(s->isActive());
    EXPECT_EQ(s->getStatus().remainingSeconds, 600);
    EXPECT_TRUE(s->sessionPreventDisplaySleep());
    const auto snapshot = s->humanCommandSessionSnapshot();
    EXPECT_TRUE(snapshot.active);
    EXPECT_EQ(snapshot.deadlineUptime, up + 600);
    EXPECT_EQ(snapshot.expiresWall, now + 900);

    // Open-ended: an indefinite session.
    s->startHumanCommandSession(NativeHumanPowerDeadline{}, settings);
    EXPECT_FALSE(s->getStatus().remainingSeconds);

    const auto errorOf = [&](const std::function<void()>& call) -> std::optional<NativeHumanPowerCommandError> {
        try {
            call();
        } catch (const NativeHumanPowerCommandFailure& failure) {
            return failure.error();
        }
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { s->startHumanCommandSession(NativeHumanPowerDeadline{now + 60, std::nullopt}, settings); }),
              NativeHumanPowerCommandError::effectFailed);
    s->canChangeSession = [] { return false; };
    EXPECT_EQ(errorOf([&] { s->startHumanCommandSession(NativeHumanPowerDeadline{}, settings); }),
              NativeHumanPowerCommandError::busy);
}

TEST_F(KeepAwakeLidTest, ReviewVersionIsOfferedOnlyInAQuietState) {
    auto o = std::make_shared<FakeHumanOwner>(folder_);
    auto s = make(o);
    vantorel::power::keepawake::NativeHumanPowerPreferences preferences;
    preferences.revision = "5A5A5A5A-0000-4000-8000-000000000001";
    s->startSession(Duration::minutes10, false, false);
    const auto version = s->humanPowerReviewVersion(preferences, false);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->size(), 64u);
    EXPECT_EQ(s->humanPowerReviewVersion(preferences, false), version);

    preferences.revision = "5A5A5A5A-0000-4000-8000-000000000002";
    EXPECT_NE(s->humanPowerReviewVersion(preferences, false), version);

    s->additionalCleanupPending = [] { return true; };
    EXPECT_FALSE(s->humanPowerReviewVersion(preferences, false));
    EXPECT_TRUE(s->humanPowerReviewVersion(preferences, true));
    s->additionalCleanupPending = [] { return false; };

    s->externalStatus = [] { return std::optional(vantorel::protocol::KeepAwakeStatusResult{}); };
    EXPECT_FALSE(s->humanPowerReviewVersion(preferences, false));
    s->externalStatus = nullptr;

    s->updateSession(true, false);  // a lid-closed job is queued
    EXPECT_FALSE(s->humanPowerReviewVersion(preferences, false));
    settle();
    EXPECT_TRUE(s->humanPowerReviewVersion(preferences, false));

    // A recorded start in the future of the clocks.
    auto& clock = sys_.scheduler.manualClock();
    clock.setWall(clock.wallMillis() - 60'000);
    EXPECT_FALSE(s->humanPowerReviewVersion(preferences, false));
}

}  // namespace keepawake_lid_tests
