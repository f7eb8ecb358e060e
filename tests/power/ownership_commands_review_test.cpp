// The review of the human power commands, the deadline of a duration, and the requests refused
// before any run starts: typed preparations and starts, chat changes and the chat snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "operations/native_effect_fence.h"
#include "ownership_commands_support.h"
#include "protocol/native_typed_operation.h"
#include "storage/native_errors.h"

namespace commands_review_tests {

using namespace vantorel::power;
using namespace vantorel::power::commands_testing;
using Error = NativeHumanPowerCommandError;
using vantorel::protocol::NativeTypedOperation;

const std::vector<std::string> kAllCommands{"replace", "extend", "stop", "preferences"};
const std::vector<std::string> kStopOnly{"stop"};

std::optional<Error> commandErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHumanPowerCommandFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

NativeTypedOperation humanPower(std::string command, std::string version, std::optional<int64_t> minutes,
                                std::optional<bool> clamshell, std::optional<bool> display, std::optional<bool> dim,
                                std::optional<int64_t> idle) {
    NativeTypedOperation operation;
    operation.payload =
        NativeTypedOperation::HumanPower{std::move(command), std::move(version), minutes, clamshell, display, dim, idle};
    return operation;
}

class CommandsReviewTest : public ::testing::Test, public CommandsFixture {};

TEST(CommandsReview, theAllowedCommandsFollowRecoveryRunsAndHandOffs) {
    struct Case {
        const char* name;
        std::function<void(CommandsFixture&)> arrange;
        std::vector<std::string> commands;
        bool recovery;
    };
    const Case cases[] = {
        {"idle, the session reviewable", [](CommandsFixture&) {}, kAllCommands, false},
        {"recovery in progress",
         [](CommandsFixture& f) {
             f.state_.recoveryInProgress = true;
             f.state_.recoveryRequired = true;
         },
         {}, true},
        {"recovery required by the recovery controller", [](CommandsFixture& f) { f.state_.recoveryRequired = true; },
         kStopOnly, true},
        {"recovery required by the session", [](CommandsFixture& f) { f.session_.powerRecoveryRequired = true; },
         kStopOnly, true},
        {"a hand-off pending", [](CommandsFixture& f) { f.controller_.handoff = vantorel::core::uuidUpper(); },
         kStopOnly, false},
        {"nothing reviewable", [](CommandsFixture& f) { f.session_.reviewVersion.reset(); }, kStopOnly, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandsFixture f;
        c.arrange(f);
        const auto review = f.commands_->review();
        ASSERT_TRUE(review);
        EXPECT_EQ(review->commands, c.commands);
        EXPECT_EQ(review->version.size(), 64u);
        EXPECT_EQ(review->version.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(f.commands_->readTarget(false).recovery, c.recovery);
    }
}

TEST_F(CommandsReviewTest, aCloudIntentHeldInTheJournalCanBeTakenOverOnlyWhileEverythingAgrees) {
    session_.reviewVersion.reset();
    auto cloud = acquireNative();
    const auto& record = cloud->record();
    vantorel::authority::NativePowerResourceOwner physical;
    physical.id = record.id;
    physical.generation = record.generation;
    physical.runtime = record.runtime;
    physical.deviceId = record.deviceId;
    physical.kind = vantorel::authority::NativePowerResourceOwner::Kind::native;
    physical.intentId = record.intentId;
    controller_.record = vantorel::authority::NativePowerIntentRecord{};
    controller_.record->settings.dimIdleThresholdSeconds = 120;
    controller_.physicalOwner = physical;
    EXPECT_EQ(commands_->review()->commands, kAllCommands);
    // The settings in force are the cloud intent's.
    EXPECT_EQ(commands_->readTarget(false).sessionSettings.dimIdleThresholdSeconds, 120);

    controller_.physicalOwner->generation += 1;  // the controller speaks of another owner
    EXPECT_EQ(commands_->review()->commands, kStopOnly);
    controller_.physicalOwner = physical;
    session_.snapshot.active = true;  // the local session still holds power
    EXPECT_EQ(commands_->review()->commands, kStopOnly);
}

TEST_F(CommandsReviewTest, theVersionIsStableUntilAnythingReviewedChanges) {
    const auto first = commands_->review();
    ASSERT_TRUE(first);
    EXPECT_EQ(commands_->review()->version, first->version);

    state_.preferences.revision = vantorel::core::uuidUpper();
    const auto second = commands_->review();
    EXPECT_NE(second->version, first->version);
    session_.snapshot.settingsRevision = vantorel::core::uuidUpper();
    EXPECT_NE(commands_->review()->version, second->version);

    // Another process run never shares a version.
    auto other = NativeHumanPowerCommands::make(scheduler_, io());
    EXPECT_NE(other->review()->version, commands_->review()->version);
}

TEST_F(CommandsReviewTest, withoutAHumanOwnerThereIsNoReviewAndNoChatTarget) {
    withOwner_ = false;
    EXPECT_FALSE(commands_->review());
    EXPECT_EQ(commandErrorOf([&] { commands_->readTarget(false); }), Error::unsupported);
    EXPECT_EQ(commandErrorOf([&] { commands_->chatSnapshot(); }), Error::unsupported);
}

TEST_F(CommandsReviewTest, aDurationIsBoundedAndZeroMeansWithoutEnd) {
    const auto longest = commands_->deadline(150'119'987'579);
    ASSERT_TRUE(longest.expiresWall && longest.deadlineUptime);
    EXPECT_DOUBLE_EQ(*longest.expiresWall, wall() + 150'119'987'579.0 * 60);
    EXPECT_DOUBLE_EQ(*longest.deadlineUptime, uptime() + 150'119'987'579.0 * 60);

    const auto tenMinutes = commands_->deadline(10);
    EXPECT_DOUBLE_EQ(*tenMinutes.expiresWall, wall() + 600);

    const auto endless = commands_->deadline(0);
    EXPECT_FALSE(endless.expiresWall);
    EXPECT_FALSE(endless.deadlineUptime);

    for (const int64_t minutes : {int64_t{150'119'987'580}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(minutes);
        EXPECT_EQ(commandErrorOf([&] { commands_->deadline(minutes); }), Error::unsupported);
    }
}

TEST(CommandsReview, settingsAreAllOrNothing) {
    using S = NativeHumanPowerCommands;
    EXPECT_FALSE(S::completeSettings(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(S::completeSettings(true, false, true, 45), (NativeHumanPowerSettings{true, false, true, 45}));
    EXPECT_EQ(commandErrorOf([] { S::completeSettings(true, false, std::nullopt, std::nullopt); }), Error::unsupported);
    EXPECT_EQ(commandErrorOf([] { S::completeSettings(std::nullopt, true, true, 300); }), Error::unsupported);
    EXPECT_EQ(commandErrorOf([] { S::completeSettings(std::nullopt, std::nullopt, std::nullopt, 300); }),
              Error::unsupported);
}

TEST_F(CommandsReviewTest, typedPreparationsAreRefusedAgainstTheReview) {
    const std::string version = commands_->review()->version;
    const auto current = [] { return true; };
    struct Case {
        const char* name;
        NativeTypedOperation operation;
        std::function<void()> arrange;
        Error error;
    };
    const Case cases[] = {
        {"replace missing a setting", humanPower("replace", version, 10, true, false, true, std::nullopt), [] {},
         Error::unsupported},
        {"preferences missing every setting",
         humanPower("preferences", version, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         [] {}, Error::unsupported},
        {"another version", humanPower("stop", std::string(64, 'a'), std::nullopt, {}, {}, {}, {}), [] {},
         Error::staleReview},
        {"lid-closed mode without the administrator entry", humanPower("replace", version, 10, true, false, true, 300),
         [this] { session_.sudoers = false; }, Error::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(commandErrorOf([&] { commands_->prepare(c.operation, current); }), c.error);
        session_.sudoers = true;
    }
    EXPECT_EQ(commandErrorOf([&] { commands_->prepare(NativeTypedOperation{NativeTypedOperation::LockScreen{}}, current); }),
              Error::contextWithdrawn);
    EXPECT_EQ(commandErrorOf([&] {
                  commands_->prepare(humanPower("stop", version, {}, {}, {}, {}, {}), [] { return false; });
              }),
              Error::contextWithdrawn);
    // "extend" is not allowed while recovery is required.
    state_.recoveryRequired = true;
    const std::string recovering = commands_->review()->version;
    EXPECT_EQ(commandErrorOf([&] { commands_->prepare(humanPower("extend", recovering, 5, {}, {}, {}, {}), current); }),
              Error::busy);
    EXPECT_EQ(state_.persists, 0);
    EXPECT_TRUE(controller_.begins.empty());
}

TEST_F(CommandsReviewTest, theTypedStartReReviewsAndNeedsTheOperationsAuthority) {
    const std::string version = commands_->review()->version;
    auto prepared = commands_->prepare(humanPower("stop", version, {}, {}, {}, {}, {}), [] { return true; });
    EXPECT_FALSE(prepared.powerIntent);
    ASSERT_TRUE(prepared.start);

    // The state moved between preparation and start.
    state_.preferences.revision = vantorel::core::uuidUpper();
    auto fence = vantorel::operations::NativeEffectFence::create(scheduler_, [] {});
    EXPECT_EQ(commandErrorOf([&] { prepared.start(*fence, nullptr); }), Error::staleReview);
    EXPECT_FALSE(fence->hasBegun());

    // A fence that carries no human power authority refuses before anything starts.
    const std::string again = commands_->review()->version;
    auto second = commands_->prepare(humanPower("stop", again, {}, {}, {}, {}, {}), [] { return true; });
    try {
        second.start(*fence, nullptr);
        ADD_FAILURE() << "started without authority";
    } catch (const vantorel::storage::NativeDispatchFailure& failure) {
        EXPECT_EQ(failure.error(), vantorel::storage::NativeDispatchError::invalidCommand);
    }
    EXPECT_FALSE(commands_->activeToken());
    EXPECT_TRUE(controller_.begins.empty());
    EXPECT_FALSE(owner_->hasPendingAction());
}

TEST_F(CommandsReviewTest, chatChangesOutsideTheRulesAreRefusedBeforeAnyRun) {
    const NativeHumanPowerSettings settings{false, true, true, 300};
    struct Case {
        const char* name;
        std::function<void()> arrange;  // the session's state
        std::string command;
        std::optional<int64_t> minutes;
        std::optional<NativeHumanPowerSettings> settings;
    };
    const auto idle = [] {};
    const auto running = [this] { activeSession(30); };
    const auto endless = [this] { activeSession(std::nullopt); };
    auto strictIdle = settings;
    strictIdle.dimIdleThresholdSeconds = 3601;
    auto shortIdle = settings;
    shortIdle.dimIdleThresholdSeconds = 29;
    auto lidClosed = settings;
    lidClosed.clamshell = true;
    const Case cases[] = {
        {"replace while a session runs", running, "replace", 10, settings},
        {"replace without settings", idle, "replace", 10, std::nullopt},
        {"replace with a negative duration", idle, "replace", -1, settings},
        {"replace beyond the longest duration", idle, "replace", 150'119'987'580, settings},
        {"extend while no session runs", idle, "extend", 10, std::nullopt},
        {"extend a session without end", endless, "extend", 10, std::nullopt},
        {"extend by nothing", running, "extend", 0, std::nullopt},
        {"extend with settings", running, "extend", 10, settings},
        {"stop while no session runs", idle, "stop", std::nullopt, std::nullopt},
        {"stop with settings", running, "stop", std::nullopt, settings},
        {"stop with a duration", running, "stop", 5, std::nullopt},
        {"preferences with a duration", idle, "preferences", 5, settings},
        {"a dim threshold above an hour", idle, "preferences", std::nullopt, strictIdle},
        {"a dim threshold under 30 s", idle, "preferences", std::nullopt, shortIdle},
        {"lid-closed mode on a machine without a lid",
         [this] { session_.laptop = false; }, "replace", 10, lidClosed},
        {"an unknown command", idle, "sleep", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = FakeSession{};
        session_.snapshot.runtime = vantorel::core::uuidUpper();
        session_.snapshot.generation = vantorel::core::uuidUpper();
        c.arrange();
        const auto outcome = chat(c.command, c.minutes, c.settings);
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, Error::unsupported);
        EXPECT_EQ(state_.persists, 0);
        EXPECT_TRUE(controller_.begins.empty());
        EXPECT_FALSE(commands_->activeToken());
    }
}

TEST_F(CommandsReviewTest, chatSeesAnyCloudInvolvementAsBusyAndAnOldVersionAsStale) {
    const NativeHumanPowerSettings settings{false, true, true, 300};
    EXPECT_EQ(chat("replace", 10, settings, std::string(64, '0'))->error, Error::staleReview);

    controller_.pendingPreparations = {vantorel::core::uuidUpper()};
    EXPECT_EQ(commandErrorOf([&] { commands_->chatSnapshot(); }), Error::busy);
    controller_.pendingPreparations.clear();
    controller_.record = vantorel::authority::NativePowerIntentRecord{};
    EXPECT_EQ(commandErrorOf([&] { commands_->editableChatTarget(); }), Error::busy);
    controller_.record.reset();
    state_.recoveryRequired = true;
    EXPECT_EQ(commandErrorOf([&] { commands_->chatSnapshot(); }), Error::busy);
    EXPECT_EQ(state_.persists, 0);
}

TEST_F(CommandsReviewTest, theChatSnapshotShowsTheSettingsInForceAndTheEndInWholeSeconds) {
    auto idle = commands_->chatSnapshot();
    EXPECT_FALSE(idle.active);
    EXPECT_FALSE(idle.expiresAt);
    EXPECT_TRUE(idle.dimWhenIdle);
    EXPECT_EQ(idle.dimIdleThresholdSeconds, 300);
    EXPECT_EQ(idle.version, NativeHumanPowerCommands::versionOf(commands_->editableChatTarget()));

    activeSession(10);
    session_.snapshot.expiresWall = *session_.snapshot.expiresWall + 0.75;  // fractions are not shown
    session_.snapshot.preventDisplaySleep = true;
    const auto running = commands_->chatSnapshot();
    EXPECT_TRUE(running.active);
    EXPECT_TRUE(running.preventDisplaySleep);
    EXPECT_EQ(running.expiresAt, "2026-05-28T20:36:40Z");
    EXPECT_NE(running.version, idle.version);

    session_.snapshot.expiresWall.reset();
    session_.snapshot.deadlineUptime.reset();
    EXPECT_FALSE(commands_->chatSnapshot().expiresAt);
}

}  // namespace commands_review_tests
