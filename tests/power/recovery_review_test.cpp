// The review's judgements (material, the two consents, same contents) on hand-made reviews, and
// the capture against the real journals of a private authority folder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/uuid.h"
#include "recovery_test_support.h"

namespace recovery_review_tests {

using namespace vantorel::power;
using namespace vantorel::power::recovery_testing;
using SleepPhase = SleepSwitchRecord::Phase;
using EntryPhase = NativeBrightnessRecord::Phase;
using Phase = NativePowerRecoveryController::Phase;

vantorel::authority::NativePowerResourceOwner someOwner() {
    vantorel::authority::NativePowerResourceOwner owner;
    owner.id = vantorel::core::uuidUpper();
    owner.runtime = vantorel::core::uuidUpper();
    owner.deviceId = kDevice;
    return owner;
}

SleepSwitchRecord sleepRecord(SleepPhase phase, bool withOwner) {
    SleepSwitchRecord record;
    record.id = vantorel::core::uuidUpper();
    record.owner = vantorel::core::uuidUpper();
    record.runtime = vantorel::core::uuidUpper();
    if (withOwner) record.physicalOwner = someOwner();
    record.phase = phase;
    return record;
}

NativeBrightnessRecord brightnessRecord(std::vector<EntryPhase> phases, bool withOwner) {
    NativeBrightnessRecord record;
    record.id = vantorel::core::uuidUpper();
    record.owner = vantorel::core::uuidUpper();
    record.runtime = vantorel::core::uuidUpper();
    if (withOwner) record.physicalOwner = someOwner();
    const NativeBrightnessTarget targets[] = {displayTarget(), keyboardTarget()};
    for (std::size_t i = 0; i < phases.size(); ++i)
        record.entries.push_back({.target = targets[i % 2], .before = 0.5, .observedBefore = 0.5, .written = 0,
                                  .phase = phases[i]});
    return record;
}

struct JudgementCase {
    const char* name;
    std::function<void(NativePowerRecoveryReview&)> make;
    bool material;
    bool legacy;
    bool uncertain;
};

TEST(RecoveryReviewJudgements, MaterialAndConsentsFollowTheJournalsAndProbes) {
    const JudgementCase cases[] = {
        {"settled everything", [](auto& r) {
             r.pmset = sleepRecord(SleepPhase::restored, false);
             r.brightness = brightnessRecord({EntryPhase::restored, EntryPhase::abandoned}, false);
             r.pmsetObserved = true;
         }, false, false, false},
        {"own prefixed assertion alone", [](auto& r) { r.assertions.push_back({42, "Vantorel keep awake", "t"}); },
         true, false, false},
        {"another copy alone", [](auto& r) { r.otherInstances = {77}; }, true, false, false},
        {"recovery nonce", [](auto& r) { r.ownership.recoveryNonce = vantorel::core::uuidUpper(); }, true, false,
         false},
        {"legacy flag", [](auto& r) { r.legacyDirty = true; }, true, true, false},
        {"open sleep without owner", [](auto& r) { r.pmset = sleepRecord(SleepPhase::applied, false); }, true, true,
         false},
        {"applied sleep with owner", [](auto& r) { r.pmset = sleepRecord(SleepPhase::applied, true); }, true, false,
         false},
        {"uncertain sleep", [](auto& r) { r.pmset = sleepRecord(SleepPhase::uncertain, true); }, true, false, true},
        {"launching sleep", [](auto& r) { r.pmset = sleepRecord(SleepPhase::launching, true); }, true, false, true},
        {"inherited entry only", [](auto& r) {
             r.brightness = brightnessRecord({EntryPhase::inherited, EntryPhase::restored}, true);
         }, true, false, false},
        {"planned entry", [](auto& r) { r.brightness = brightnessRecord({EntryPhase::planned}, true); }, true, false,
         true},
        {"open brightness without owner", [](auto& r) {
             r.brightness = brightnessRecord({EntryPhase::applied}, false);
         }, true, true, false},
    };
    for (const auto& c : cases) {
        NativePowerRecoveryReview review;
        review.deviceId = kDevice;
        c.make(review);
        EXPECT_EQ(review.hasMaterial(), c.material) << c.name;
        EXPECT_EQ(review.requiresLegacyConsent(), c.legacy) << c.name;
        EXPECT_EQ(review.requiresUncertainConsent(), c.uncertain) << c.name;
    }
}

TEST(RecoveryReviewJudgements, SameContentsIgnoresIdentityAndTimesOnly) {
    NativePowerRecoveryReview a;
    a.id = vantorel::core::uuidUpper();
    a.deviceId = kDevice;
    a.createdAt = 1000;
    a.createdUptime = 5;
    a.brightness = brightnessRecord({EntryPhase::applied}, true);
    a.brightnessObserved = {{displayTarget(), 0.5f, false}};
    a.assertions = {{1, "vantorel-a", "t"}};
    NativePowerRecoveryReview b = a;
    b.id = vantorel::core::uuidUpper();
    b.createdAt = 99'999;
    b.createdUptime = 77;
    EXPECT_TRUE(a.sameContents(b));

    NativePowerRecoveryReview moved = b;
    moved.brightnessObserved[0].value = std::nextafter(0.5f, 1.0f);
    EXPECT_FALSE(a.sameContents(moved));
    NativePowerRecoveryReview more = b;
    more.assertions.push_back({2, "vantorel-b", "t"});
    EXPECT_FALSE(a.sameContents(more));
    NativePowerRecoveryReview phased = b;
    phased.brightness->entries[0].phase = EntryPhase::restored;
    EXPECT_FALSE(a.sameContents(phased));
    NativePowerRecoveryReview unread = b;
    unread.brightnessObserved[0].value.reset();
    EXPECT_FALSE(a.sameContents(unread));

    // A NaN never equals anything, not even itself.
    NativePowerRecoveryReview nan = a;
    nan.brightnessObserved[0].value = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(nan.sameContents(nan));
    EXPECT_FALSE(nan.brightnessObserved[0] == nan.brightnessObserved[0]);
}

class RecoveryCaptureTest : public ::testing::Test {
protected:
    RecoveryBench bench;
};

TEST_F(RecoveryCaptureTest, EmptyJournalsGiveCompleteAndAReviewWithoutMaterial) {
    auto controller = bench.controller();
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::complete);
    ASSERT_TRUE(controller->review());
    EXPECT_FALSE(controller->review()->hasMaterial());
    EXPECT_EQ(controller->review()->deviceId, kDevice);
    EXPECT_TRUE(vantorel::core::isUuid(controller->review()->id));
    EXPECT_EQ(controller->review()->createdAt, bench.scheduler.clock().wallMillis());
}

TEST_F(RecoveryCaptureTest, EveryEntryIsReadInOrderIncludingAnObsoleteOne) {
    const auto owner = bench.acquireOwner();
    bench.seedBrightness({{displayTarget(kOldBoot), 0.8f}, {keyboardTarget(), 0.4f}},
                         {EntryPhase::applied, EntryPhase::restored}, owner);
    bench.brightness->values[displayTarget(kOldBoot)] = 0.25f;
    bench.instances = {9, 3};
    auto controller = bench.controller();
    controller->refresh(kDevice);
    ASSERT_EQ(controller->phase(), Phase::review);
    const auto& review = *controller->review();
    ASSERT_EQ(review.brightnessObserved.size(), 2u);
    EXPECT_EQ(review.brightnessObserved[0].target, displayTarget(kOldBoot));
    EXPECT_EQ(review.brightnessObserved[0].value, 0.25f);
    EXPECT_TRUE(review.brightnessObserved[0].obsolete);
    EXPECT_EQ(review.brightnessObserved[1].value, std::nullopt);
    EXPECT_FALSE(review.brightnessObserved[1].obsolete);
    EXPECT_EQ(review.otherInstances, (std::vector<int32_t>{3, 9}));
    EXPECT_TRUE(review.ownership.owner.has_value());
    // The capture writes nothing.
    EXPECT_TRUE(bench.brightness->writes.empty());
}

TEST_F(RecoveryCaptureTest, AFailingProbeFailsTheWholeCaptureAndABusyLockWaitsForTheHelper) {
    bench.seedSleep(false, SleepPhase::applied, std::nullopt);
    auto controller = bench.controller();
    bench.instancesFail = true;
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::unavailable);
    EXPECT_FALSE(controller->review());

    bench.instancesFail = false;
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::review);

    // An obsolete-target probe without a boot identifier ends the capture.
    bench.seedBrightness({{displayTarget(), 0.8f}}, {EntryPhase::applied}, std::nullopt);
    bench.boot.reset();
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::unavailable);

    bench.boot = kBoot;
    auto held = bench.holdLock();
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::waitingForHelper);
    EXPECT_FALSE(controller->review());
    held->release();

    // The journals stay open for the folder they were opened in: another folder is refused.
    const auto home = bench.folder;
    bench.folder = bench.temp.path() / "elsewhere";
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::unavailable);
    bench.folder = home;
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::review);

    // Another device identity is stale, which a refresh shows as unavailable.
    bench.currentDevice = "device-other";
    controller->refresh(kDevice);
    EXPECT_EQ(controller->phase(), Phase::unavailable);
}

}  // namespace recovery_review_tests
