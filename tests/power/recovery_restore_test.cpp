// The restore run against the real journals of a private folder, with recording brightness and
// sleep-setting backends on virtual time: what is put back, what is left as the owner made it,
// and the phase every failure ends in.
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "recovery_test_support.h"

namespace recovery_restore_tests {

using namespace std::chrono_literals;
using namespace vantorel::power;
using namespace vantorel::power::recovery_testing;
using SleepPhase = SleepSwitchRecord::Phase;
using EntryPhase = NativeBrightnessRecord::Phase;
using Phase = NativePowerRecoveryController::Phase;

// Refresh, confirm with the given consents, then run; the phase the run ended in.
Phase confirmAndRun(RecoveryBench& bench, NativePowerRecoveryController& controller, bool legacy = false,
                    bool uncertain = false) {
    controller.refresh(kDevice);
    EXPECT_EQ(controller.phase(), Phase::review);
    if (!controller.review()) return controller.phase();
    EXPECT_EQ(controller.beginConfirmation(controller.review()->id, legacy, uncertain), std::nullopt);
    bench.brightness->reads.clear();
    bench.run(controller);
    EXPECT_FALSE(controller.isBusy());
    return controller.phase();
}

class RecoveryRestoreTest : public ::testing::Test {
protected:
    void SetUp() override { owner = bench.acquireOwner(); }

    Phase confirmAndRun(bool legacy = false, bool uncertain = false) {
        return recovery_restore_tests::confirmAndRun(bench, *controller, legacy, uncertain);
    }
    void expectClosedOwnership() {
        const auto head = bench.ownership();
        EXPECT_FALSE(head.owner);
        EXPECT_FALSE(head.humanRequest);
        EXPECT_FALSE(head.recoveryNonce);
        if (controller) {
            EXPECT_FALSE(controller->hasOperation());
        }
    }
    void expectLockFree() { EXPECT_NO_THROW(bench.holdLock()->release()); }

    RecoveryBench bench;
    std::unique_ptr<NativePowerRecoveryController> controller = bench.controller();
    vantorel::authority::NativePowerResourceOwner owner;
};

TEST_F(RecoveryRestoreTest, BrightnessEntriesFollowWhatTheTargetShowsNow) {
    // The journal records a dimmed value of 0; 0.01 agrees with it within 0.015, 0.40 does not.
    const struct {
        const char* name;
        float now;
        std::optional<float> landsAt;
        Phase phase;
        EntryPhase entry;
        std::vector<float> writes;
        float after;
    } cases[] = {
        {"still dimmed: put back", 0.01f, std::nullopt, Phase::complete, EntryPhase::restored, {0.80f}, 0.80f},
        {"changed by the owner: left alone", 0.40f, std::nullopt, Phase::complete, EntryPhase::abandoned, {}, 0.40f},
        {"write that does not read back", 0.0f, 0.5f, Phase::unavailable, EntryPhase::applied, {0.80f}, 0.5f},
    };
    for (const auto& c : cases) {
        RecoveryBench world;
        auto recovery = world.controller();
        const auto current = world.acquireOwner();
        world.seedBrightness({{displayTarget(), 0.80f}}, {EntryPhase::applied}, current);
        world.brightness->values[displayTarget()] = c.now;
        world.brightness->writeLandsAt = c.landsAt;
        EXPECT_EQ(recovery_restore_tests::confirmAndRun(world, *recovery), c.phase) << c.name;
        EXPECT_EQ(world.brightnessHead()->entries[0].phase, c.entry) << c.name;
        std::vector<float> written;
        for (const auto& [target, value] : world.brightness->writes) written.push_back(value);
        EXPECT_EQ(written, c.writes) << c.name;
        EXPECT_EQ(world.brightness->values[displayTarget()], c.after) << c.name;
        if (c.phase == Phase::complete) {
            const auto head = world.ownership();
            EXPECT_FALSE(head.owner || head.humanRequest || head.recoveryNonce) << c.name;
            EXPECT_FALSE(recovery->hasOperation()) << c.name;
        }
        EXPECT_NO_THROW(world.holdLock()->release()) << c.name;
    }
}

TEST_F(RecoveryRestoreTest, AnUnreadableOrOutOfRangeTargetIsUnavailable) {
    bench.seedBrightness({{displayTarget(), 0.80f}, {keyboardTarget(), 0.5f}}, {EntryPhase::applied, EntryPhase::applied},
                         owner);
    bench.brightness->values[displayTarget()] = 0.0f;
    bench.brightness->values[keyboardTarget()] = 1.2f;
    EXPECT_EQ(confirmAndRun(), Phase::unavailable);
    // The first entry's own transaction committed; the second kept its phase.
    const auto head = bench.brightnessHead();
    EXPECT_EQ(head->entries[0].phase, EntryPhase::restored);
    EXPECT_EQ(head->entries[1].phase, EntryPhase::applied);
    EXPECT_TRUE(controller->hasOperation());
    expectLockFree();
}

TEST_F(RecoveryRestoreTest, ATargetOfAnEarlierBootIsAbandonedWithoutBeingRead) {
    bench.seedBrightness({{displayTarget(kOldBoot), 0.80f}}, {EntryPhase::applied}, owner);
    bench.brightness->values[displayTarget(kOldBoot)] = 0.0f;
    EXPECT_EQ(confirmAndRun(), Phase::complete);
    EXPECT_EQ(bench.brightnessHead()->entries[0].phase, EntryPhase::abandoned);
    EXPECT_TRUE(bench.brightness->reads.empty());
    EXPECT_TRUE(bench.brightness->writes.empty());
}

TEST_F(RecoveryRestoreTest, SleepDisabledByTheAgentIsReEnabledByOneGuardianRun) {
    bench.seedSleep(false, SleepPhase::applied, owner);
    bench.pmset->setting = true;
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);

    // A journal opened beforehand: the lock stays with the guardian while it runs.
    auto lock = bench.holdLock();
    const std::shared_ptr<SleepSwitchJournal> journal = SleepSwitchJournal::open(bench.folder, *lock, kDevice);
    lock->release();
    // The record says "restoring" before the guardian is launched, so a crash during its run is
    // recovered as a restore in flight.
    std::optional<SleepPhase> phaseAtLaunch;
    bench.pmset->onLaunch = [&] { phaseAtLaunch = journal->current()->phase; };

    bool done = false;
    auto task = controller->progress();
    auto finished = task.then([&] { done = true; });
    // While the guardian runs: busy, the record journalled as restoring, the lock with the guardian.
    EXPECT_TRUE(controller->isBusy());
    EXPECT_EQ(journal->current()->phase, SleepPhase::restoring);
    EXPECT_THROW(bench.holdLock(), vantorel::authority::NativePowerIntentFailure);
    controller->refresh(kDevice);
    EXPECT_FALSE(controller->cancel());
    EXPECT_EQ(controller->phase(), Phase::restoring);
    for (int i = 0; i < 100 && !done; ++i) bench.scheduler.advance(10ms);
    ASSERT_TRUE(done);

    EXPECT_EQ(bench.pmset->launches, std::vector<bool>{false});
    EXPECT_EQ(phaseAtLaunch, SleepPhase::restoring);
    EXPECT_TRUE(bench.pmset->heldAtLaunch);
    EXPECT_EQ(bench.pmset->setting, false);
    EXPECT_EQ(bench.sleepHead()->phase, SleepPhase::restored);
    EXPECT_EQ(controller->phase(), Phase::complete);
    EXPECT_TRUE(controller->review());
    expectClosedOwnership();
    expectLockFree();
}

TEST_F(RecoveryRestoreTest, AFailedGuardianLeavesTheRecordUncertainAndARetryWithoutConsentIsStale) {
    bench.seedSleep(false, SleepPhase::applied, owner);
    bench.pmset->setting = true;
    bench.pmset->exitStatus = 1;
    EXPECT_EQ(confirmAndRun(), Phase::unavailable);
    EXPECT_EQ(bench.sleepHead()->phase, SleepPhase::uncertain);
    EXPECT_TRUE(controller->hasOperation());
    expectLockFree();

    bench.pmset->exitStatus = 0;
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::stale);
    EXPECT_EQ(bench.pmset->launches.size(), 1u);

    // A new review shows the uncertain change and needs the owner's uncertain consent.
    controller->refresh(kDevice);
    ASSERT_TRUE(controller->review());
    EXPECT_TRUE(controller->review()->requiresUncertainConsent());
}

TEST_F(RecoveryRestoreTest, SleepTheOwnerEnabledMeanwhileIsAbandoned) {
    bench.seedSleep(true, SleepPhase::applied, owner);
    bench.pmset->setting = false;
    EXPECT_EQ(confirmAndRun(), Phase::complete);
    EXPECT_EQ(bench.sleepHead()->phase, SleepPhase::abandoned);
    EXPECT_TRUE(bench.pmset->launches.empty());
    EXPECT_EQ(bench.pmset->setting, false);
}

TEST_F(RecoveryRestoreTest, AnOwnerStillAliveAtTheStartTouchesNothing) {
    bench.seedSleep(false, SleepPhase::applied, owner);
    bench.seedBrightness({{displayTarget(), 0.80f}}, {EntryPhase::applied}, owner);
    bench.pmset->setting = true;
    bench.brightness->values[displayTarget()] = 0.0f;
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);
    const auto sleepBefore = bench.sleepHead();
    const auto brightnessBefore = bench.brightnessHead();
    const auto ownershipBefore = bench.ownership();

    bench.assertions = {{4242, "Vantorel keep awake", "PreventUserIdleSystemSleep"}};
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::waitingForOwner);
    bench.assertions.clear();
    bench.instances = {77};
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::waitingForOwner);

    EXPECT_EQ(bench.sleepHead(), sleepBefore);
    EXPECT_EQ(bench.brightnessHead(), brightnessBefore);
    EXPECT_EQ(bench.ownership(), ownershipBefore);
    EXPECT_TRUE(bench.brightness->writes.empty());
    EXPECT_TRUE(bench.pmset->launches.empty());
    EXPECT_TRUE(controller->hasOperation());

    // Once the other copy is gone, a retry finishes the same operation.
    bench.instances.clear();
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::complete);
    expectClosedOwnership();
}

TEST_F(RecoveryRestoreTest, AnOwnerThatAppearsBeforeAnEffectStopsTheRun) {
    bench.seedBrightness({{displayTarget(), 0.80f}}, {EntryPhase::applied}, owner);
    bench.brightness->values[displayTarget()] = 0.0f;
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);
    int probes = 0;
    // The run's first probe passes; the effect check's finds an owner.
    bench.onAssertions = [&] {
        if (++probes == 2) bench.assertions = {{9, "vantorel x", "t"}};
    };
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::waitingForOwner);
    EXPECT_TRUE(bench.brightness->writes.empty());
    EXPECT_EQ(bench.brightnessHead()->entries[0].phase, EntryPhase::applied);
}

TEST_F(RecoveryRestoreTest, TheLegacyFlagNeedsConsentAndIsClearedWithIt) {
    bench.legacy = true;
    bench.pmset->setting = true;
    controller->refresh(kDevice);
    ASSERT_TRUE(controller->review()->requiresLegacyConsent());
    // Confirmed without the flag's consent is refused; with it the run clears the flag only.
    EXPECT_EQ(controller->beginConfirmation(controller->review()->id, false, false)->recovery,
              NativePowerRecoveryError::consentRequired);
    EXPECT_EQ(controller->beginConfirmation(controller->review()->id, true, false), std::nullopt);
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::complete);
    EXPECT_FALSE(bench.legacy);
    EXPECT_EQ(bench.pmset->setting, true);
    EXPECT_TRUE(bench.pmset->launches.empty());

    // A flag that will not clear is unavailable.
    bench.legacy = true;
    bench.legacyClears = false;
    EXPECT_EQ(confirmAndRun(true, false), Phase::unavailable);
}

TEST_F(RecoveryRestoreTest, ABusyLockOrAnExpiredOperationEndsTheRunWithoutEffects) {
    bench.seedBrightness({{displayTarget(), 0.80f}}, {EntryPhase::applied}, owner);
    bench.brightness->values[displayTarget()] = 0.0f;
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);

    {
        auto held = bench.holdLock();
        bench.run(*controller);
        EXPECT_EQ(controller->phase(), Phase::waitingForHelper);
        held->release();
    }
    bench.scheduler.manualClock().advance(300'001);
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::stale);
    EXPECT_TRUE(bench.brightness->writes.empty());
    EXPECT_EQ(bench.brightnessHead()->entries[0].phase, EntryPhase::applied);
    // Cancel, then a new review and run within the window completes.
    EXPECT_TRUE(controller->cancel());
    EXPECT_EQ(confirmAndRun(), Phase::complete);
    EXPECT_EQ(bench.brightness->values[displayTarget()], 0.80f);
}

TEST_F(RecoveryRestoreTest, AnOwnerReleasedSinceTheConfirmationIsAcceptedOnlyWithNothingOpen) {
    // Only the owner itself is left: its release meanwhile changes nothing that is owed.
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);
    bench.releaseOwner();
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::complete);
    expectClosedOwnership();

    // With a brightness entry still open, the released owner makes the plan stale.
    RecoveryBench world;
    auto recovery = world.controller();
    const auto current = world.acquireOwner();
    world.seedBrightness({{displayTarget(), 0.80f}}, {EntryPhase::applied}, current);
    world.brightness->values[displayTarget()] = 0.0f;
    recovery->refresh(kDevice);
    ASSERT_EQ(recovery->beginConfirmation(recovery->review()->id, false, false), std::nullopt);
    world.releaseOwner();
    world.run(*recovery);
    EXPECT_EQ(recovery->phase(), Phase::stale);
    EXPECT_TRUE(world.brightness->writes.empty());
}

TEST_F(RecoveryRestoreTest, AFailureAfterTheGuardianStartedStillWaitsForIt) {
    bench.seedSleep(false, SleepPhase::applied, owner);
    bench.pmset->setting = true;
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);
    // A legacy flag that appears after the confirmation has no consent: the step fails after the launch.
    bench.legacy = true;
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::unavailable);
    EXPECT_EQ(bench.pmset->launches, std::vector<bool>{false});
    // The guardian run was waited for: its record settled and the lock given back.
    EXPECT_EQ(bench.sleepHead()->phase, SleepPhase::restored);
    EXPECT_TRUE(bench.legacy);
    EXPECT_TRUE(controller->hasOperation());
    expectLockFree();
}

TEST_F(RecoveryRestoreTest, AControllerThatEndsDuringTheGuardianRunIsLeftAlone) {
    bench.seedSleep(false, SleepPhase::applied, owner);
    bench.pmset->setting = true;
    controller->refresh(kDevice);
    ASSERT_EQ(controller->beginConfirmation(controller->review()->id, false, false), std::nullopt);
    bool done = false;
    auto task = controller->progress();
    auto finished = task.then([&] { done = true; });
    controller.reset();
    for (int i = 0; i < 100 && !done; ++i) bench.scheduler.advance(10ms);
    EXPECT_TRUE(done);
    // The guardian's own step still settled its record and gave the lock back.
    EXPECT_EQ(bench.sleepHead()->phase, SleepPhase::restored);
    expectLockFree();
}

TEST_F(RecoveryRestoreTest, UnconfirmedChangesRestoreOnlyWithTheOwnersConsent) {
    // A guardian run that never confirmed: with the uncertain consent, sleep is switched back on.
    bench.seedSleep(false, SleepPhase::uncertain, owner);
    // A planned entry whose write never happened: the target still shows the owner's value.
    bench.seedBrightness({{displayTarget(), 0.80f}}, {EntryPhase::planned}, owner);
    bench.pmset->setting = true;
    bench.brightness->values[displayTarget()] = 0.80f;
    controller->refresh(kDevice);
    ASSERT_TRUE(controller->review()->requiresUncertainConsent());
    EXPECT_EQ(controller->beginConfirmation(controller->review()->id, false, false)->recovery,
              NativePowerRecoveryError::consentRequired);
    EXPECT_EQ(controller->beginConfirmation(controller->review()->id, false, true), std::nullopt);
    bench.run(*controller);
    EXPECT_EQ(controller->phase(), Phase::complete);
    EXPECT_EQ(bench.pmset->launches, std::vector<bool>{false});
    EXPECT_EQ(bench.sleepHead()->phase, SleepPhase::restored);
    EXPECT_EQ(bench.brightnessHead()->entries[0].phase, EntryPhase::abandoned);
    EXPECT_TRUE(bench.brightness->writes.empty());
}

TEST_F(RecoveryRestoreTest, PlansCompareRecordsButNotPhases) {
    SleepSwitchRecord sleep;
    sleep.id = vantorel::core::uuidUpper();
    sleep.phase = SleepPhase::restoring;
    SleepSwitchRecord moved = sleep;
    moved.phase = SleepPhase::restored;
    EXPECT_TRUE(NativePowerRecoveryController::samePlan(std::optional(moved), std::optional(sleep)));
    moved.generation += 1;
    EXPECT_FALSE(NativePowerRecoveryController::samePlan(std::optional(moved), std::optional(sleep)));
    EXPECT_TRUE(NativePowerRecoveryController::samePlan(std::optional<SleepSwitchRecord>(),
                                                        std::optional<SleepSwitchRecord>()));

    NativeBrightnessRecord record;
    record.entries.push_back({.target = displayTarget(), .before = 0.5, .observedBefore = 0.5, .written = 0,
                              .phase = EntryPhase::applied});
    NativeBrightnessRecord rephased = record;
    rephased.entries[0].phase = EntryPhase::restored;
    EXPECT_TRUE(NativePowerRecoveryController::samePlan(std::optional(rephased), std::optional(record)));
    NativeBrightnessRecord grown = record;
    grown.entries.push_back(record.entries[0]);
    EXPECT_FALSE(NativePowerRecoveryController::samePlan(std::optional(grown), std::optional(record)));
    EXPECT_FALSE(NativePowerRecoveryController::samePlan(std::optional(record), std::optional<NativeBrightnessRecord>()));
}

}  // namespace recovery_restore_tests
