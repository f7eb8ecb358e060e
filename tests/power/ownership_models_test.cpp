// The human power command models: deadline arithmetic on both clocks, the controller snapshot's
// derived deadline, and golden digests of the two review domains.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/record.h"
#include "power/ownership/native_human_power_models.h"

namespace ownership_model_tests {

using namespace vantorel::power;
using CommandError = NativeHumanPowerCommandError;

constexpr const char* kRuntime = "11111111-1111-4111-8111-111111111111";
constexpr const char* kRevision = "22222222-2222-4222-8222-222222222222";
constexpr const char* kOwnerId = "33333333-3333-4333-8333-333333333333";
constexpr const char* kSession = "44444444-4444-4444-8444-444444444444";
constexpr const char* kAction = "55555555-5555-4555-8555-555555555555";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::optional<CommandError> commandErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHumanPowerCommandFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

TEST(OwnershipModelsTest, remainingTakesTheNearerEndOfTheTwoClocks) {
    struct Case {
        const char* name;
        NativeHumanPowerDeadline deadline;
        double wall;
        double uptime;
        std::optional<double> left;
        std::optional<CommandError> error;
    };
    const std::vector<Case> cases = {
        {"open-ended", {}, 1000, 50, std::nullopt, std::nullopt},
        {"bounded", {1600, 650}, 1000, 50, 600, std::nullopt},
        {"wall clock moved past its end", {1600, 650}, 1700, 50, std::nullopt, CommandError::staleReview},
        {"uptime past its end", {1600, 650}, 1000, 700, std::nullopt, CommandError::staleReview},
        {"wall nearer", {1100, 650}, 1000, 50, 100, std::nullopt},
        {"exactly at the end", {1600, 650}, 1600, 50, std::nullopt, CommandError::staleReview},
        {"wall bound only", {1600, std::nullopt}, 1000, 50, std::nullopt, CommandError::effectFailed},
        {"uptime bound only", {std::nullopt, 650}, 1000, 50, std::nullopt, CommandError::effectFailed},
        {"clock not finite", {}, kNaN, 50, std::nullopt, CommandError::effectFailed},
        {"uptime infinite", {1600, 650}, 1000, kInf, std::nullopt, CommandError::effectFailed},
        {"end not finite", {kNaN, 650}, 1000, 50, std::nullopt, CommandError::staleReview},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<double> left;
        EXPECT_EQ(commandErrorOf([&] { left = c.deadline.remaining(c.wall, c.uptime); }), c.error);
        if (!c.error) {
            EXPECT_EQ(left, c.left);
        }
    }
}

TEST(OwnershipModelsTest, extendingChecksItsRangeAndOverflowAndKeepsOpenEndedOpen) {
    const NativeHumanPowerDeadline bounded{1000, 50};
    for (const int64_t minutes : {int64_t{0}, int64_t{-5}, NativeHumanPowerDeadline::kMaxExtensionMinutes + 1})
        EXPECT_EQ(commandErrorOf([&] { bounded.extending(minutes); }), CommandError::unsupported) << minutes;
    EXPECT_EQ(bounded.extending(30), (NativeHumanPowerDeadline{2800, 1850}));
    EXPECT_EQ(NativeHumanPowerDeadline{}.extending(30), NativeHumanPowerDeadline{});
    // The largest count passes the range test; only a sum beyond 2^53 - 1 seconds fails.
    const int64_t most = NativeHumanPowerDeadline::kMaxExtensionMinutes;
    EXPECT_EQ(NativeHumanPowerDeadline{}.extending(most), NativeHumanPowerDeadline{});
    EXPECT_EQ(commandErrorOf([&] { NativeHumanPowerDeadline{0, 0}.extending(most); }), std::nullopt);
    EXPECT_EQ(commandErrorOf([&] { NativeHumanPowerDeadline{9'000'000'000'000'000.0, 0}.extending(most); }),
              CommandError::unsupported);
}

TEST(OwnershipModelsTest, theControllerDeadlineComesFromItsRecord) {
    NativeMCPPowerCommandSnapshot snapshot;
    snapshot.runtime = kRuntime;
    EXPECT_FALSE(snapshot.deadline());
    snapshot.record.emplace();
    snapshot.record->expiresAt = 1'700'000'000'000;
    snapshot.record->deadlineUptime = 1800.5;
    EXPECT_EQ(snapshot.deadline(), (NativeHumanPowerDeadline{1'700'000'000.0, 1800.5}));
    snapshot.record->expiresAt.reset();
    snapshot.record->deadlineUptime.reset();
    EXPECT_EQ(snapshot.deadline(), NativeHumanPowerDeadline{});
}

NativeHumanPowerOwnerReview ownerReview() {
    NativeHumanPowerOwnerReview review;
    review.runtime = kRuntime;
    review.effectRevision = kRevision;
    review.deviceId = "device/A";
    review.generation = 4;
    review.ownerId = kOwnerId;
    review.ownerGeneration = 4;
    return review;
}

TEST(OwnershipModelsTest, theOwnerReviewDigestIsGolden) {
    auto review = ownerReview();
    EXPECT_EQ(vantorel::core::encodeRecord(review, NativePowerReviewDigest::writerOptions()),
              "{\"deviceId\":\"device\\/A\",\"domain\":\"vantorel.human-power-owner-review.v1\",\"effectRevision\":\"" +
                  std::string(kRevision) + "\",\"generation\":4,\"ownerGeneration\":4,\"ownerId\":\"" + kOwnerId +
                  "\",\"runtime\":\"" + kRuntime + "\"}");
    EXPECT_EQ(NativePowerReviewDigest::encode(review),
              "667330fa889b97ac9de33d64235be6630faba3ad0857955319d7b747e7b23bf4");
    EXPECT_EQ(NativePowerReviewDigest::encode(review), NativePowerReviewDigest::encode(ownerReview()));
    // Without an owner both owner keys are left out, not written as null.
    review.generation = 0;
    review.ownerId.reset();
    review.ownerGeneration.reset();
    EXPECT_EQ(NativePowerReviewDigest::encode(review),
              "5021cc230ed8a0ffcf7a6282e269619ecbacb7a356a1635fd02a63744f1c4d16");
}

// The command review as this area sees it; the stored preferences join it where the commands are built.
struct CommandReviewTarget {
    std::string domain = "vantorel.human-power-command-review.v1";
    std::string runtime;
    std::string deviceId;
    NativeHumanPowerSessionSnapshot manual;
    NativeHumanPowerOwnershipObservation ownership;
    NativeMCPPowerCommandSnapshot native;
    NativeHumanPowerSettings sessionSettings;
    std::optional<std::string> pending;
    bool recovery = false;
    std::vector<std::string> commands;
};
VT_RECORD(CommandReviewTarget);
VT_RECORD_TABLE(CommandReviewTarget, VT_FIELD(CommandReviewTarget, domain), VT_FIELD(CommandReviewTarget, runtime),
                VT_FIELD(CommandReviewTarget, deviceId), VT_FIELD(CommandReviewTarget, manual),
                VT_FIELD(CommandReviewTarget, ownership), VT_FIELD(CommandReviewTarget, native),
                VT_FIELD(CommandReviewTarget, sessionSettings), VT_FIELD(CommandReviewTarget, pending),
                VT_FIELD(CommandReviewTarget, recovery), VT_FIELD(CommandReviewTarget, commands))

CommandReviewTarget commandTarget() {
    CommandReviewTarget target;
    target.runtime = kRuntime;
    target.deviceId = "device/A";
    target.manual = {kRuntime, kSession, kRevision, true, 1'780'000'000.0, 3600.5, 1'780'001'800.0, 5400.5, false, true};
    NativePowerOwnerRecord owner;
    owner.id = kOwnerId;
    owner.kind = NativePowerOwnerRecord::Kind::human;
    owner.runtime = kRuntime;
    owner.deviceId = "device/A";
    owner.generation = 4;
    owner.createdAt = 1'780'000'000'000;
    owner.createdUptime = 3600.5;
    target.ownership.snapshot.generation = 4;
    target.ownership.snapshot.owner = owner;
    target.ownership.runtime = kRuntime;
    target.ownership.effectRevision = kRevision;
    target.ownership.localAction = kAction;
    target.ownership.localOwnerId = kOwnerId;
    target.ownership.localOwnerCurrent = true;
    target.native.runtime = kRuntime;
    target.native.pendingPreparations = {"a", "b"};
    target.sessionSettings = {false, true, true, 30};
    target.commands = {"extend", "stop"};
    return target;
}

std::optional<std::string> commandVersion(const CommandReviewTarget& target) {
    return NativePowerReviewDigest::encodeText(
        vantorel::core::encodeRecord(target, NativePowerReviewDigest::writerOptions()));
}

TEST(OwnershipModelsTest, theCommandReviewDigestIsGoldenAndEveryFieldTakesPart) {
    const auto target = commandTarget();
    EXPECT_EQ(commandVersion(target), "49fa631f9a0e66d3d8e39bf3ecc76394a3a2ecbb61dc540fe8f902496e44b21d");
    EXPECT_EQ(commandVersion(commandTarget()), commandVersion(target));

    const std::vector<std::pair<const char*, std::function<void(CommandReviewTarget&)>>> changes = {
        {"pending appears", [](auto& t) { t.pending = kAction; }},
        {"false to true", [](auto& t) { t.recovery = true; }},
        {"session end absent", [](auto& t) { t.manual.expiresWall.reset(); }},
        {"nested owner uptime", [](auto& t) { t.ownership.snapshot.owner->createdUptime += 0.001; }},
        {"controller valid", [](auto& t) { t.native.valid = true; }},
        {"command order", [](auto& t) { t.commands = {"stop", "extend"}; }},
        {"threshold", [](auto& t) { t.sessionSettings.dimIdleThresholdSeconds = 31; }},
    };
    for (const auto& [name, change] : changes) {
        auto changed = commandTarget();
        change(changed);
        EXPECT_NE(commandVersion(changed), commandVersion(target)) << name;
    }
    auto broken = commandTarget();
    broken.manual.startedUptime = kNaN;
    EXPECT_FALSE(commandVersion(broken));
    EXPECT_FALSE(NativePowerReviewDigest::encode(broken.manual));
}

TEST(OwnershipModelsTest, settingsAreWrittenInSortedKeyOrderAndFalseIsKept) {
    const NativeHumanPowerSettings settings{false, true, true, 30};
    const auto text = vantorel::core::encodeRecord(settings, NativePowerReviewDigest::writerOptions());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("{\"clamshell\":", 0), 0u);
    EXPECT_EQ(*text, "{\"clamshell\":false,\"dimIdleThresholdSeconds\":30,\"dimWhenIdle\":true,\"preventDisplaySleep\":true}");
    EXPECT_EQ(NativePowerReviewDigest::encode(settings),
              "44ddb68870afb84286e073b6337d93e041bf988646df0988aacdb7bac216fb02");
}

}  // namespace ownership_model_tests
