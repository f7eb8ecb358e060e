// The cloud power controller on fake bindings and virtual time, over real stores in a temporary
// folder: admission, start, the refresh cycle and dimming, stopping, withdrawal, disconnection,
// the human hand-off and the status outputs.
#include <gtest/gtest.h>

#include "operations/native_dispatch_error.h"
#include "power_controller_support.h"

namespace vantorel::power::testing {
namespace {

using authority::fixtures::errorOf;
using PE = authority::NativePowerIntentError;
using Kind = authority::NativeOperationEffectResult::Kind;

constexpr const char* kHourKeepAwake = R"({"enabled":true,"durationMinutes":60})";
constexpr const char* kHourNoDisplay = R"({"enabled":true,"durationMinutes":60,"preventDisplaySleep":false})";
constexpr const char* kDimAfter30 =
    R"({"enabled":true,"durationMinutes":60,"dimWhenIdle":true,"dimIdleThresholdSeconds":30})";
constexpr const char* kOneMinute = R"({"enabled":true,"durationMinutes":1})";
constexpr const char* kEightHours = R"({"enabled":true,"durationMinutes":480})";
constexpr const char* kLidClosed = R"({"enabled":true,"durationMinutes":60,"clamshell":true})";
constexpr const char* kDisable = R"({"enabled":false})";

// ---- Admission and start ----

TEST_F(PowerControllerTest, AnEnablingIntentStartsHoldsItsAssertionsAndBecomesActive) {
    auto op = run(kHourKeepAwake);
    ASSERT_TRUE(op.result);
    EXPECT_EQ(op.result->kind, Kind::accepted);
    EXPECT_EQ(op.result->reference, op.preparation->id());
    EXPECT_EQ(registry->liveCount(), 3u);

    // Before the startup task ran: starting, with its remaining time already shown.
    const auto starting = controller->getStatus();
    ASSERT_TRUE(starting);
    EXPECT_FALSE(starting->active);
    EXPECT_EQ(starting->mode, "starting");
    EXPECT_EQ(starting->powerTransitionPending, true);
    EXPECT_EQ(starting->remainingSeconds, 3'600);

    scheduler.runPending();
    EXPECT_EQ(mode(), "idle_only");
    EXPECT_TRUE(controller->getStatus()->active);
    EXPECT_EQ(controller->getStatus()->powerTransitionPending, false);
    EXPECT_EQ(receiptOf(op)->state, authority::NativeOperationState::succeeded);
    EXPECT_EQ(timerIntervals, std::vector<double>{1.0});
    EXPECT_TRUE(controller->hasSession());
    EXPECT_EQ(controller->currentSettings()->durationMinutes, 60);
}

TEST_F(PowerControllerTest, DisablingWithNoSessionSucceedsAtOnce) {
    auto op = run(kDisable);
    ASSERT_TRUE(op.result);
    EXPECT_EQ(op.result->kind, Kind::succeeded);
    EXPECT_EQ(op.result->reference, op.preparation->id());
    EXPECT_FALSE(controller->hasSession());
    scheduler.runPending();
    EXPECT_EQ(receiptOf(op)->state, authority::NativeOperationState::succeeded);
    // The lock of the intent was given up.
    EXPECT_NO_THROW(authority::NativePowerReservation::make(folder, authority::fixtures::kDevice));
}

TEST_F(PowerControllerTest, DisablingARunningSessionCompletesWhenItsCleanupEnds) {
    run(kHourKeepAwake);
    scheduler.runPending();
    auto off = run(kDisable);
    EXPECT_EQ(off.result->kind, Kind::accepted);
    EXPECT_EQ(mode(), "stopping");
    scheduler.runPending();
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_EQ(receiptOf(off)->state, authority::NativeOperationState::succeeded);
    EXPECT_TRUE(ownershipClean());
}

TEST_F(PowerControllerTest, ASecondEnablingIntentIsBusyWhateverThePhase) {
    run(kHourKeepAwake);
    EXPECT_EQ(errorOf<PE>([&] { prepare(kHourKeepAwake); }), PE::busy);  // starting
    scheduler.runPending();
    EXPECT_EQ(errorOf<PE>([&] { prepare(kHourKeepAwake); }), PE::busy);  // active
    EXPECT_EQ(registry->liveCount(), 3u);
}

TEST_F(PowerControllerTest, AdmissionRefusals) {
    struct Case {
        const char* name;
        std::function<void(PowerControllerTest&)> arrange;
        const char* parameters;
    } cases[] = {
        {"context gone", [](auto& t) { t.context = false; }, kHourKeepAwake},
        {"local keep-awake holds power", [](auto& t) { t.legacyIdle = false; }, kHourKeepAwake},
        {"hand-off open", [](auto& t) { t.controller->beginHumanHandoff(core::uuidUpper(), false); }, kHourKeepAwake},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshPowerController t;
        t.SetUp();
        c.arrange(t);
        EXPECT_EQ(errorOf<PE>([&] { t.prepare(c.parameters); }), PE::busy);
        // Nothing stays: the lock is free.
        EXPECT_NO_THROW(authority::NativePowerReservation::make(t.folder, authority::fixtures::kDevice));
        t.TearDown();
    }
}

TEST_F(PowerControllerTest, LidClosedModeNeedsALaptopAndTheSleepSwitch) {
    pmsetSupported = true;
    laptop = false;
    EXPECT_EQ(errorOf<storage::NativeDispatchError>([&] { prepare(kLidClosed); }),
              storage::NativeDispatchError::unsupported);
    laptop = true;
    pmsetSupported = false;
    EXPECT_EQ(errorOf<storage::NativeDispatchError>([&] { prepare(kLidClosed); }),
              storage::NativeDispatchError::unsupported);
    // The same intent without lid-closed mode is admitted.
    auto op = run(kHourKeepAwake);
    EXPECT_EQ(op.result->kind, Kind::accepted);
}

TEST_F(PowerControllerTest, LidClosedModeCompletesOnlyOnceSleepIsOffAndIsPutBackOnStop) {
    laptop = true;
    pmsetSupported = true;
    auto op = run(kLidClosed);
    EXPECT_EQ(pmset->launches, std::vector<bool>{true});
    EXPECT_EQ(mode(), "starting");
    advanceSeconds(1.0);
    EXPECT_EQ(mode(), "clamshell_enabled");
    EXPECT_TRUE(controller->getStatus()->clamshellEffective);
    EXPECT_EQ(receiptOf(op)->state, authority::NativeOperationState::succeeded);

    controller->disconnect(std::nullopt);
    advanceSeconds(3.0);
    EXPECT_EQ(pmset->launches, (std::vector<bool>{true, false}));
    EXPECT_FALSE(pmset->disabled);
    EXPECT_FALSE(controller->hasSession());
    EXPECT_TRUE(ownershipClean());
}

TEST_F(PowerControllerTest, SleepSwitchedBackOnBySomeoneElseEndsTheSession) {
    laptop = true;
    pmsetSupported = true;
    run(kLidClosed);
    advanceSeconds(1.0);
    ASSERT_EQ(mode(), "clamshell_enabled");
    pmset->disabled = false;
    advanceSeconds(3.0);
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(cancellations(), std::vector<std::string>{"connectionWithdrawn"});
    EXPECT_TRUE(ownershipClean());
}

TEST_F(PowerControllerTest, AFailedLidClosedChangeFailsTheOperationAndStopsTheSession) {
    laptop = true;
    pmsetSupported = true;
    pmset->exitStatus = 1;
    auto op = run(kLidClosed);
    EXPECT_EQ(op.result->kind, Kind::accepted);
    advanceSeconds(3.0);
    EXPECT_NE(receiptOf(op)->state, authority::NativeOperationState::succeeded);
    EXPECT_EQ(cancellations(), std::vector<std::string>{"connectionWithdrawn"});
    EXPECT_EQ(registry->liveCount(), 0u);
}

TEST_F(PowerControllerTest, AnIntentNotAdmittedOrPreparedBeforeAHandOffIsStaleAtStart) {
    // Not admitted.
    {
        Operation op;
        op.parameters = kHourKeepAwake;
        op.prepared = prepare(kHourKeepAwake);
        op.preparation = std::static_pointer_cast<NativePowerIntentPreparation>(op.prepared.powerIntent);
        op.binding = authority::fixtures::makeBinding("keep-awake:set", kHourKeepAwake);
        EXPECT_EQ(errorOf<PE>([&] { start(op); }), PE::stale);
        EXPECT_FALSE(controller->hasSession());
    }
    // Admitted, then a hand-off began: the lock was taken away and the start is refused.
    auto op = admitted(kHourKeepAwake);
    const auto token = controller->beginHumanHandoff(core::uuidUpper(), true);
    EXPECT_TRUE(controller->humanCommandSnapshot().pendingPreparations.empty());
    EXPECT_EQ(errorOf<PE>([&] { start(op); }), PE::stale);
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(registry->liveCount(), 0u);
    controller->finishHumanHandoff(token);
}

TEST_F(PowerControllerTest, AnAdmissionForOtherParametersThanPreparedIsStale) {
    auto prepared = prepare(kHourKeepAwake);
    auto preparation = std::static_pointer_cast<NativePowerIntentPreparation>(prepared.powerIntent);
    const auto binding = authority::fixtures::makeBinding("keep-awake:set", kEightHours);
    auto receipt = makeReceipt(binding);
    seed(receipt);
    installLease(binding);
    EXPECT_EQ(errorOf<PE>([&] { preparation->admit({binding, receipt.executionId, 1, kEightHours}); }), PE::stale);
    EXPECT_EQ(count("SELECT count(*) AS n FROM native_power_intents"), 0);
    EXPECT_FALSE(preparation->admission());
}

// Refuses to record a success; every other outcome reaches the receipt journal.
struct SuccessRefusingJournal final : authority::NativeOperationOutcomeJournal {
    std::shared_ptr<authority::NativeOperationOutcomeJournal> inner;
    std::optional<authority::NativeOperationReceipt> finish(const authority::NativeOperationBinding& binding,
                                                            const std::string& executionId,
                                                            authority::NativeOperationState state,
                                                            authority::NativeOperationEvidence evidence,
                                                            const std::optional<std::string>& reference) override {
        if (state == authority::NativeOperationState::succeeded) {
            throw authority::NativeOperationFailure(authority::NativeOperationError::storageUnavailable);
        }
        return inner->finish(binding, executionId, state, evidence, reference);
    }
};

TEST_F(PowerControllerTest, ACompletionThatRefusesTheSuccessFailsTheOperationAndStopsTheSession) {
    auto refusing = std::make_shared<SuccessRefusingJournal>();
    refusing->inner = journal;
    outcomes = refusing;
    auto op = run(kHourKeepAwake);
    scheduler.runPending();
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(receiptOf(op)->state, authority::NativeOperationState::uncertain);
    EXPECT_EQ(cancellations(), std::vector<std::string>{"connectionWithdrawn"});
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(ownershipClean());
}

// ---- Refresh ----

TEST_F(PowerControllerTest, TheCycleRefreshesLostAssertionsEveryFiveSecondsAndAtOnceAfterAWake) {
    run(kHourNoDisplay);
    scheduler.runPending();
    ASSERT_EQ(registry->liveCount(), 2u);
    // Someone else releases one of them.
    for (std::uint32_t id = 1; id < 100; ++id) {
        if (registry->properties(id)) {
            registry->release(id);
            break;
        }
    }
    ASSERT_EQ(registry->liveCount(), 1u);
    advanceSeconds(2.0);
    EXPECT_EQ(registry->liveCount(), 1u);  // not yet five seconds since the last check
    ASSERT_TRUE(wake);
    wake();
    EXPECT_EQ(registry->liveCount(), 2u);
    EXPECT_EQ(mode(), "idle_only");
}

TEST_F(PowerControllerTest, ABusyLockOnlyDelaysTheCycle) {
    run(kHourKeepAwake);
    scheduler.runPending();
    const int64_t before = clock.uptimeMillis();
    {
        auto other = authority::NativePowerReservation::make(folder, authority::fixtures::kDevice);
        advanceSeconds(3.0);
        EXPECT_EQ(mode(), "idle_only");
        EXPECT_GE(timerIntervals.size(), 3u);
    }
    advanceSeconds(6.0);
    EXPECT_EQ(mode(), "idle_only");
    EXPECT_TRUE(cancellations().empty());
    EXPECT_GT(clock.uptimeMillis(), before);
}

TEST_F(PowerControllerTest, APassedDeadlineStopsTheSessionWithTheReasonExpired) {
    run(kOneMinute);
    scheduler.runPending();
    advanceSeconds(59.0);
    EXPECT_EQ(mode(), "idle_only");
    advanceSeconds(3.0);
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(cancellations(), std::vector<std::string>{"expired"});
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(ownershipClean());
}

TEST_F(PowerControllerTest, AnyOtherCycleErrorEndsTheSession) {
    run(kHourKeepAwake);
    scheduler.runPending();
    context = false;
    advanceSeconds(1.0);
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(cancellations(), std::vector<std::string>{"connectionWithdrawn"});
}

// ---- Dimming ----

TEST_F(PowerControllerTest, DimStatusesAndTheShorterIntervalWhileDimmed) {
    run(kDimAfter30);
    scheduler.runPending();
    struct Step {
        const char* name;
        std::optional<bool> audio;
        std::optional<double> idle;
        double wait;
        const char* status;
        bool dimmed;
    } steps[] = {
        // The user was idle long before, but the session is not yet 30 seconds old.
        {"too young to dim", false, 1'000.0, 1.0, "waiting_for_idle", false},
        {"audio unknown", std::nullopt, 1'000.0, 1.0, "unavailable", false},
        {"idle unknown", false, std::nullopt, 1.0, "unavailable", false},
        {"audio plays", true, 1'000.0, 1.0, "paused_audio", false},
        {"old enough, idle, quiet", false, 1'000.0, 30.0, "active", true},
        {"the user is back", false, 0.0, 0.2, "waiting_for_idle", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        audioRunning = s.audio;
        idleSeconds = s.idle;
        advanceSeconds(s.wait);
        EXPECT_EQ(controller->dimStatus(), s.status);
        EXPECT_EQ(controller->getStatus()->dimModeActive, s.dimmed);
        EXPECT_EQ(timerIntervals.back(), s.dimmed ? 0.2 : 1.0);
    }
    EXPECT_FLOAT_EQ(brightness->value, 0.8F);
    EXPECT_FALSE(brightness->writes.empty());
}

// ---- Stopping ----

TEST_F(PowerControllerTest, DisconnectionAndWithdrawalStopOnlyTheirSession) {
    auto op = run(kHourKeepAwake);
    scheduler.runPending();

    auto other = op.binding;
    other.holder = "holder-2";
    controller->withdraw(other);
    controller->disconnect(std::string("9:" + core::uuidUpper()));
    scheduler.runPending();
    EXPECT_EQ(mode(), "idle_only");

    controller->disconnect(std::nullopt);
    EXPECT_EQ(mode(), "stopping");
    scheduler.runPending();
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(cancellations(), std::vector<std::string>{"deviceDisconnected"});
    EXPECT_EQ(registry->liveCount(), 0u);
}

TEST_F(PowerControllerTest, AMatchingWithdrawalStopsTheSession) {
    auto op = run(kHourKeepAwake);
    scheduler.runPending();
    controller->withdraw(op.binding);
    scheduler.runPending();
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(cancellations(), std::vector<std::string>{"connectionWithdrawn"});
}

TEST_F(PowerControllerTest, ACleanupThatCannotReleaseTheOwnerLeavesRecoveryRequired) {
    run(kHourKeepAwake);
    scheduler.runPending();
    {
        // Another holder has the lock while the cleanup runs.
        auto other = authority::NativePowerReservation::make(folder, authority::fixtures::kDevice);
        controller->disconnect(std::nullopt);
        scheduler.runPending();
        EXPECT_EQ(mode(), "recoveryRequired");
        EXPECT_EQ(controller->getStatus()->powerRecoveryRequired, true);
        std::optional<bool> awaited;
        controller->awaitCleanup().then([&](bool value) { awaited = value; });
        scheduler.runPending();
        EXPECT_EQ(awaited, false);
        EXPECT_TRUE(controller->hasSession());
        EXPECT_EQ(errorOf<PE>([&] { prepare(kHourKeepAwake); }), PE::busy);
    }
    // A later stop runs the cleanup again and releases it.
    controller->disconnect(std::nullopt);
    scheduler.runPending();
    EXPECT_FALSE(controller->hasSession());
    EXPECT_TRUE(ownershipClean());
}

// ---- Hand-off and status ----

TEST_F(PowerControllerTest, AHandOffStopsTheSessionAndOnlyItsOwnTokenEndsIt) {
    run(kHourKeepAwake);
    scheduler.runPending();

    EXPECT_EQ(controller->humanCommandSnapshot().phase, "active");
    const std::string first = controller->beginHumanHandoff(core::uuidUpper(), false);
    EXPECT_EQ(mode(), "idle_only");
    bool cleaned = true;
    controller->awaitCleanup().then([&](bool value) { cleaned = value; });
    scheduler.runPending();
    EXPECT_FALSE(cleaned);  // never stopped

    const std::string second = controller->beginHumanHandoff(core::uuidUpper(), true);
    EXPECT_FALSE(controller->isCurrentHumanHandoff(first));
    std::optional<bool> awaited;
    controller->awaitCleanup().then([&](bool value) { awaited = value; });
    scheduler.runPending();
    EXPECT_EQ(awaited, true);
    EXPECT_EQ(cancellations(), std::vector<std::string>{"humanTakeover"});

    controller->finishHumanHandoff(first);
    EXPECT_TRUE(controller->humanHandoffPending());
    controller->finishHumanHandoff(second);
    EXPECT_FALSE(controller->humanHandoffPending());

    const auto snapshot = controller->humanCommandSnapshot();
    EXPECT_EQ(snapshot.runtime, controller->runtime());
    EXPECT_FALSE(snapshot.record);
    EXPECT_FALSE(snapshot.phase);
    EXPECT_FALSE(snapshot.valid);
}

TEST_F(PowerControllerTest, RemainingSecondsFollowTheClocks) {
    run(kEightHours);
    scheduler.runPending();
    EXPECT_EQ(controller->getStatus()->remainingSeconds, 28'800);
    const auto record = *controller->currentRecord();
    // The wall clock set back before the intent's creation: nothing is trusted.
    clock.setWall(record.createdAt - 1'000);
    const auto status = controller->getStatus();
    EXPECT_EQ(status->remainingSeconds, 0);
    EXPECT_FALSE(status->active);
    EXPECT_TRUE(controller->hasSession());
}

TEST_F(PowerControllerTest, TheSnapshotListsPendingPreparationsSorted) {
    auto first = prepare(kDisable);
    std::static_pointer_cast<NativePowerIntentPreparation>(first.powerIntent)->heldReservation()->release();
    auto second = prepare(kDisable);
    const auto snapshot = controller->humanCommandSnapshot();
    ASSERT_EQ(snapshot.pendingPreparations.size(), 2u);
    EXPECT_LT(snapshot.pendingPreparations[0], snapshot.pendingPreparations[1]);
    EXPECT_FALSE(snapshot.record);
}

}  // namespace
}  // namespace vantorel::power::testing
