// The keep-awake power IO's system table, the sudoers right test, the status record's JSON and
// the review's version checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/record.h"
#include "keepawake_test_support.h"
#include "platform/child_process.h"
#include "power/keepawake/keep_awake_power_io.h"
#include "power/keepawake/keepawake_review.h"
#include "protocol/status_payloads.h"

namespace keepawake_io_status_tests {

using vantorel::platform::CommandResult;
using vantorel::platform::SpawnSpec;
using vantorel::power::keepawake::KeepAwakePowerIO;
using vantorel::power::keepawake::NativeHumanPowerReview;
using vantorel::power::keepawake::NativePowerReviewFailure;
using vantorel::power::SleepSwitchSudoersRight;
using vantorel::protocol::KeepAwakeStatusResult;
using vantorel::testing::keepawake::FakeKeepAwakeSystem;

TEST(KeepAwakePowerIO, SystemTableBindsTheRegistryDefaultsBatteriesTimersAndWake) {
    FakeKeepAwakeSystem sys;
    KeepAwakePowerIO io = sys.io();

    std::uint32_t id = 0;
    EXPECT_EQ(io.create("PreventUserIdleSystemSleep", "Vantorel:x", id), vantorel::power::keepawake::kAssertionUnsupported);
    EXPECT_EQ(id, 0u);

    ASSERT_EQ(io.createBounded("PreventSystemSleep", "Vantorel:human:n", 120.0, id), 0);
    const auto properties = io.properties(id);
    ASSERT_TRUE(properties);
    EXPECT_EQ(std::get<std::string>(properties->at("AssertName")), "Vantorel:human:n");
    EXPECT_EQ(std::get<std::string>(properties->at("AssertType")), "PreventSystemSleep");
    EXPECT_EQ(std::get<std::int64_t>(properties->at("AssertLevel")), 255);
    EXPECT_EQ(std::get<double>(properties->at("TimeoutSeconds")), 120.0);
    EXPECT_EQ(std::get<std::string>(properties->at("TimeoutAction")), "TimeoutActionRelease");
    EXPECT_TRUE(io.alive(id));
    sys.advance(120);
    EXPECT_FALSE(io.alive(id));

    sys.sources->battery = false;
    EXPECT_FALSE(io.laptop());
    sys.sources->battery = true;
    EXPECT_TRUE(io.laptop());

    EXPECT_FALSE(io.legacyDirty());
    sys.defaults->set("VuzeduvuVovavav.pmsetDisableSleepActive", true);
    EXPECT_TRUE(io.legacyDirty());
    io.clearLegacyDirty();
    EXPECT_FALSE(io.legacyDirty());
    EXPECT_EQ(sys.defaults->boolValue("VuzeduvuVovavav.pmsetDisableSleepActive"), false);

    int fired = 0;
    auto timer = io.timer(2.5, [&] { ++fired; });
    sys.advance(2.4);
    EXPECT_EQ(fired, 0);
    sys.advance(10);
    EXPECT_EQ(fired, 1);
    auto cancelled = io.timer(1, [&] { ++fired; });
    cancelled->invalidate();
    sys.advance(2);
    EXPECT_EQ(fired, 1);

    int wakes = 0;
    const auto token = io.observeWake([&] { ++wakes; });
    ASSERT_TRUE(token);
    sys.monitor->emitPrepareForSleep(true);
    sys.scheduler.runPending();
    EXPECT_EQ(wakes, 0);
    sys.wake();
    EXPECT_EQ(wakes, 1);
    io.removeWake(*token);
    sys.wake();
    EXPECT_EQ(wakes, 1);

    const double before = io.uptime();
    sys.advance(3);
    EXPECT_DOUBLE_EQ(io.uptime() - before, 3.0);
}

// ---- the sudoers right (the guardian's exact command lines, not only the file) ----

class SudoersRightTest : public ::testing::Test {
protected:
    SleepSwitchSudoersRight right() {
        return SleepSwitchSudoersRight(rule_, paths_, [this](const SpawnSpec& spec, std::chrono::milliseconds limit) {
            calls_.push_back(spec);
            limit_ = limit;
            if (!answers_.empty()) {
                const auto answer = answers_.front();
                answers_.erase(answers_.begin());
                return answer;
            }
            return std::optional<CommandResult>(CommandResult{0, {}});
        });
    }

    vantorel::testing::TempDir temp_;
    std::filesystem::path rule_ = temp_.path() / "vadorozi-pmset";
    vantorel::platform::SleepSettingPaths paths_;
    std::vector<SpawnSpec> calls_;
    std::vector<std::optional<CommandResult>> answers_;
    std::chrono::milliseconds limit_{0};
};

TEST_F(SudoersRightTest, AsksSudoForBothExactCommandLinesWithoutAPrompt) {
    auto check = right();
    EXPECT_FALSE(check());
    EXPECT_TRUE(calls_.empty());  // no file: sudo is not asked

    vantorel::testing::writeText(rule_, "");
    EXPECT_TRUE(check());
    ASSERT_EQ(calls_.size(), 2u);
    for (const bool disable : {true, false}) {
        const auto& call = calls_[disable ? 0 : 1];
        EXPECT_EQ(call.executable, "/usr/bin/sudo");
        std::vector<std::string> expected = {"-n", "-l", "--", "/usr/bin/systemctl", disable ? "mask" : "unmask",
                                             "--runtime"};
        for (const auto& target : vantorel::platform::sleepTargets()) expected.push_back(target);
        EXPECT_EQ(call.arguments, expected);
        EXPECT_EQ(call.environment, vantorel::platform::sleepSwitchEnvironment());
    }
    EXPECT_GT(limit_.count(), 0);

    // Kept while the file stays the same.
    EXPECT_TRUE(check());
    EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(SudoersRightTest, ARuleThatDoesNotCoverThisUserOrATimeoutIsNoRight) {
    struct Row {
        const char* what;
        std::vector<std::optional<CommandResult>> answers;
        bool right;
    };
    const Row rows[] = {
        {"both allowed", {CommandResult{0, {}}, CommandResult{0, {}}}, true},
        {"not allowed for this user", {CommandResult{1, {}}}, false},
        {"only the switch off", {CommandResult{0, {}}, CommandResult{1, {}}}, false},
        {"timed out or not started", {std::nullopt}, false},
    };
    int version = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        answers_ = row.answers;
        // A new file each time, so the answer is asked again.
        vantorel::testing::writeText(rule_, std::string(static_cast<std::size_t>(++version), 'x'));
        auto check = right();
        EXPECT_EQ(check(), row.right);
    }
}

// The listing can say yes where the guardian's real sudo wants a password (a later rule without
// NOPASSWD, "Defaults listpw=always"): once a guardian run says so, the answer is no until the
// rule file changes.
TEST_F(SudoersRightTest, AGuardianRunThatWantedAPasswordTurnsTheAnswerOff) {
    vantorel::testing::writeText(rule_, "x");
    auto check = right();
    EXPECT_TRUE(check());
    check.passwordRequired();
    EXPECT_FALSE(check());
    EXPECT_FALSE(check());
    EXPECT_EQ(calls_.size(), 2u) << "sudo is not asked again while the rule file stays the same";

    vantorel::testing::writeText(rule_, "xy");
    EXPECT_TRUE(check());
    EXPECT_EQ(calls_.size(), 4u);

    // Before any listing, too.
    auto fresh = right();
    fresh.passwordRequired();
    EXPECT_FALSE(fresh());
    EXPECT_EQ(calls_.size(), 4u);
}

// ---- the status record ----

TEST(KeepAwakeStatusRecord, GoldenTextAbsentOptionalsOmittedNullReadAsAbsent) {
    KeepAwakeStatusResult status;
    status.active = true;
    status.startedAt = "2026-12-16T10:00:00Z";
    status.expiresAt = "2026-12-16T11:00:00Z";
    status.remainingSeconds = 3600;
    status.clamshellRequested = true;
    status.pmsetSupported = true;
    status.mode = "idle_plus_system";
    status.powerTransitionPending = false;
    status.powerRecoveryRequired = false;
    EXPECT_EQ(vantorel::core::encodeRecord(status),
              R"({"active":true,"startedAt":"2026-12-16T10:00:00Z","expiresAt":"2026-12-16T11:00:00Z",)"
              R"("remainingSeconds":3600,"clamshellRequested":true,"clamshellEffective":false,)"
              R"("pmsetSupported":true,"mode":"idle_plus_system","preventDisplaySleep":false,)"
              R"("powerTransitionPending":false,"powerRecoveryRequired":false})");

    const auto decoded = vantorel::core::decodeRecordText<KeepAwakeStatusResult>(
        R"({"active":false,"clamshellRequested":false,"clamshellEffective":false,"pmsetSupported":false,)"
        R"("mode":"inactive","preventDisplaySleep":false,"prefClamshell":null,"extra":1})",
        {});
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_FALSE(decoded->prefClamshell);
    EXPECT_EQ(decoded->mode, "inactive");

    const auto noMode = vantorel::core::decodeRecordText<KeepAwakeStatusResult>(
        R"({"active":false,"clamshellRequested":false,"clamshellEffective":false,"pmsetSupported":false,)"
        R"("preventDisplaySleep":false})",
        {});
    EXPECT_FALSE(noMode);
}

// ---- the review's version ----

NativeHumanPowerReview validReview() {
    NativeHumanPowerReview review;
    review.runtime = "11111111-1111-4111-8111-111111111111";
    review.deviceId = "device-K";
    review.ownerVersion = std::string(64, 'a');
    review.sessionGeneration = "22222222-2222-4222-8222-222222222222";
    review.settingsRevision = "33333333-3333-4333-8333-333333333333";
    review.active = true;
    review.startedWall = 1000.0;
    review.startedUptime = 50.0;
    review.expiresWall = 1600.0;
    review.deadlineUptime = 650.0;
    review.preferences.revision = "44444444-4444-4444-8444-444444444444";
    return review;
}

TEST(KeepAwakeReview, VersionChecksTable) {
    struct Row {
        const char* what;
        std::function<void(NativeHumanPowerReview&)> change;
        bool valid;
    };
    const Row rows[] = {
        {"as built", [](auto&) {}, true},
        {"device id of 256 bytes", [](auto& r) { r.deviceId = std::string(256, 'd'); }, true},
        {"device id of 257 bytes", [](auto& r) { r.deviceId = std::string(257, 'd'); }, false},
        {"empty device id", [](auto& r) { r.deviceId.clear(); }, false},
        {"owner version with an upper-case digit", [](auto& r) { r.ownerVersion[10] = 'A'; }, false},
        {"owner version of 63", [](auto& r) { r.ownerVersion.pop_back(); }, false},
        {"negative start", [](auto& r) { r.startedWall = -1.0; }, false},
        {"non-finite uptime", [](auto& r) { r.startedUptime = NAN; }, false},
        {"threshold -1", [](auto& r) { r.preferences.dimIdleThresholdSeconds = -1; }, false},
        {"threshold 2^53", [](auto& r) { r.preferences.dimIdleThresholdSeconds = 9'007'199'254'740'992; }, false},
        {"threshold 2^53 - 1", [](auto& r) { r.preferences.dimIdleThresholdSeconds = 9'007'199'254'740'991; }, true},
        {"end on one clock only", [](auto& r) { r.deadlineUptime.reset(); }, false},
        {"active without a start", [](auto& r) { r.startedUptime.reset(); }, false},
        {"expires at its start", [](auto& r) { r.expiresWall = 1000.0; }, false},
        {"expires a hundredth later", [](auto& r) { r.expiresWall = 1000.01; }, true},
        {"uptime deadline not after start", [](auto& r) { r.deadlineUptime = 50.0; }, false},
        {"inactive with lid-closed asked",
         [](auto& r) {
             r.active = false;
             r.startedWall.reset();
             r.startedUptime.reset();
             r.expiresWall.reset();
             r.deadlineUptime.reset();
             r.clamshell = true;
         },
         false},
        {"inactive and quiet",
         [](auto& r) {
             r.active = false;
             r.startedWall.reset();
             r.startedUptime.reset();
             r.expiresWall.reset();
             r.deadlineUptime.reset();
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto review = validReview();
        row.change(review);
        bool valid = true;
        try {
            const auto version = review.version();
            EXPECT_EQ(version.size(), 64u);
        } catch (const NativePowerReviewFailure&) {
            valid = false;
        }
        EXPECT_EQ(valid, row.valid);
    }
}

TEST(KeepAwakeReview, EveryFieldTakesPartAndKeysAreSortedAtEveryLevel) {
    const auto base = validReview().version();
    EXPECT_EQ(validReview().version(), base);
    auto settings = validReview();
    settings.settingsRevision = "55555555-5555-4555-8555-555555555555";
    EXPECT_NE(settings.version(), base);
    auto preferences = validReview();
    preferences.preferences.revision = "66666666-6666-4666-8666-666666666666";
    EXPECT_NE(preferences.version(), base);

    const auto text = vantorel::core::encodeRecord(validReview(), {.escapeSlash = true, .canonical = true});
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"active":true,"clamshell":false,"deadlineUptime":650,"deviceId":"device-K",)"))
        << *text;
    EXPECT_NE(text->find(R"("preferences":{"clamshell":false,"dimIdleThresholdSeconds":300,"dimWhenIdle":false,)"),
              std::string::npos)
        << *text;
    EXPECT_EQ(nlohmann::json::parse(*text)["domain"], "vantorel.human-power-review.v1");
}

}  // namespace keepawake_io_status_tests
