// The controller's commands against the real journals: refresh, confirmation with its freshness,
// consents and owner agreement, and cancel.
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "recovery_test_support.h"

namespace recovery_controller_tests {

using namespace std::chrono_literals;
using namespace vantorel::power;
using namespace vantorel::power::recovery_testing;
using SleepPhase = SleepSwitchRecord::Phase;
using EntryPhase = NativeBrightnessRecord::Phase;
using Phase = NativePowerRecoveryController::Phase;
using Source = NativePowerRecoveryRefusal::Source;

class RecoveryControllerTest : public ::testing::Test {
protected:
    // An open, applied sleep change of the journal's current owner, and the controller's review of it.
    void seedOwnedSleep() {
        owner = bench.acquireOwner();
        bench.seedSleep(false, SleepPhase::applied, owner);
        bench.pmset->setting = true;
    }
    std::string reviewed() {
        controller->refresh(kDevice);
        EXPECT_EQ(controller->phase(), Phase::review);
        return controller->review() ? controller->review()->id : std::string();
    }
    std::optional<NativePowerRecoveryRefusal> confirm(const std::string& id, bool legacy = false,
                                                      bool uncertain = false) {
        return controller->beginConfirmation(id, legacy, uncertain);
    }

    RecoveryBench bench;
    std::unique_ptr<NativePowerRecoveryController> controller = bench.controller();
    vantorel::authority::NativePowerResourceOwner owner;
};

TEST_F(RecoveryControllerTest, StartsIdleAndConfirmsTheShownReviewUnderItsOwner) {
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_FALSE(controller->requiresReview());
    int notified = 0;
    controller->setObserver([&] { ++notified; });
    seedOwnedSleep();
    const std::string id = reviewed();
    const auto before = bench.ownership();
    EXPECT_EQ(confirm(id), std::nullopt);
    EXPECT_EQ(controller->phase(), Phase::restoring);
    EXPECT_TRUE(controller->hasOperation());
    EXPECT_TRUE(controller->requiresReview());
    EXPECT_GT(notified, 0);
    // The recovery took the resource over: the owner revoked, a pending request of its runtime.
    const auto after = bench.ownership();
    EXPECT_GT(after.generation, before.generation);
    ASSERT_TRUE(after.owner);
    EXPECT_EQ(after.owner->state, NativePowerOwnerRecord::State::revoked);
    ASSERT_TRUE(after.humanRequest);
    EXPECT_EQ(after.humanRequest->runtime, controller->runtime());
    // Every reservation was given back.
    EXPECT_NO_THROW(bench.holdLock()->release());
    // A second confirmation while the operation is held is stale.
    const auto again = confirm(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recovery, NativePowerRecoveryError::stale);
    EXPECT_EQ(controller->phase(), Phase::restoring);
}

TEST_F(RecoveryControllerTest, FreshForExactlyFiveMinutesOnBothClocks) {
    seedOwnedSleep();
    std::string id = reviewed();
    bench.scheduler.manualClock().advance(300'000);
    EXPECT_EQ(confirm(id), std::nullopt);
    EXPECT_TRUE(controller->cancel());

    id = reviewed();
    bench.scheduler.manualClock().advance(300'001);
    const auto late = confirm(id);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->recovery, NativePowerRecoveryError::stale);
    EXPECT_EQ(controller->phase(), Phase::stale);
    EXPECT_FALSE(controller->hasOperation());

    // An uptime that went backwards (a reboot) is stale as well.
    id = reviewed();
    bench.scheduler.manualClock().setUptime(bench.scheduler.clock().uptimeMillis() - 1);
    EXPECT_EQ(confirm(id)->recovery, NativePowerRecoveryError::stale);
    // A wall clock set back too.
    id = reviewed();
    bench.scheduler.manualClock().setWall(bench.scheduler.clock().wallMillis() - 1);
    EXPECT_EQ(confirm(id)->recovery, NativePowerRecoveryError::stale);
}

TEST_F(RecoveryControllerTest, PreconditionAndConsentFailuresChangeNothing) {
    // Nothing to restore: complete, and no confirmation of a review without material.
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::complete);
    const auto empty = confirm(controller->review()->id);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->recovery, NativePowerRecoveryError::stale);
    EXPECT_EQ(controller->phase(), Phase::complete);

    // Legacy and uncertain consents: an uncertain sleep record without a physical owner.
    bench.seedSleep(false, SleepPhase::uncertain, std::nullopt);
    const std::string id = reviewed();
    const auto head = bench.ownership();
    const struct {
        bool legacy, uncertain;
    } missing[] = {{false, false}, {true, false}, {false, true}};
    for (const auto& c : missing) {
        const auto refusal = confirm(id, c.legacy, c.uncertain);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->source, Source::recovery);
        EXPECT_EQ(refusal->recovery, NativePowerRecoveryError::consentRequired);
        EXPECT_EQ(controller->phase(), Phase::review);
    }
    // A wrong review identifier: stale, phase unchanged.
    const auto wrong = confirm(vantorel::core::uuidUpper(), true, true);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->recovery, NativePowerRecoveryError::stale);
    EXPECT_EQ(controller->phase(), Phase::review);
    EXPECT_EQ(bench.ownership(), head);
    EXPECT_EQ(bench.reservations, 2);  // the two refreshes only
    EXPECT_EQ(confirm(id, true, true), std::nullopt);
}

TEST_F(RecoveryControllerTest, AChangedWorldABusyLockOrAnotherOwnerRefuseTheConfirmation) {
    owner = bench.acquireOwner();
    bench.seedBrightness({{displayTarget(), 0.8f}}, {EntryPhase::applied}, owner);
    bench.brightness->values[displayTarget()] = 0.0f;

    // A brightness value that moved since the capture.
    std::string id = reviewed();
    bench.brightness->values[displayTarget()] = 0.01f;
    EXPECT_EQ(confirm(id)->recovery, NativePowerRecoveryError::stale);
    EXPECT_EQ(controller->phase(), Phase::stale);

    // A power lock held through another reservation.
    id = reviewed();
    {
        auto held = bench.holdLock();
        const auto busy = confirm(id);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->source, Source::powerLock);
        EXPECT_EQ(busy->powerLock, vantorel::authority::NativePowerIntentError::busy);
        EXPECT_EQ(controller->phase(), Phase::waitingForHelper);
        held->release();
    }

    // A record of another physical owner than the journal's current one.
    auto stranger = owner;
    stranger.id = vantorel::core::uuidUpper();
    bench.seedSleep(false, SleepPhase::applied, stranger);
    id = reviewed();
    const auto mismatch = confirm(id);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->recovery, NativePowerRecoveryError::unavailable);
    EXPECT_EQ(controller->phase(), Phase::unavailable);
    EXPECT_FALSE(controller->hasOperation());
}

TEST_F(RecoveryControllerTest, CancelDropsTheClaimButLeavesTheOwnerRevoked) {
    seedOwnedSleep();
    ASSERT_EQ(confirm(reviewed()), std::nullopt);
    EXPECT_TRUE(controller->cancel());
    EXPECT_EQ(controller->phase(), Phase::idle);
    EXPECT_FALSE(controller->hasOperation());
    EXPECT_FALSE(controller->review());
    const auto head = bench.ownership();
    ASSERT_TRUE(head.owner);
    EXPECT_EQ(head.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_FALSE(head.humanRequest);
    EXPECT_FALSE(head.recoveryNonce);
    // Cancelling again, with nothing held, is harmless.
    EXPECT_TRUE(controller->cancel());

    // A refresh with an operation held cancels its ticket first, then shows a new review.
    ASSERT_EQ(confirm(reviewed()), std::nullopt);
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::review);
    EXPECT_FALSE(controller->hasOperation());
    EXPECT_FALSE(bench.ownership().humanRequest);
}

}  // namespace recovery_controller_tests
