// Runs of accepted human power commands through the chat road: the resource taken over, the
// preferences stored one by one, the session changed and confirmed, and every failure abandoned
// with its session, ownership and hand-off changes undone while stored preferences stay.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/native_human_power_command_authority.h"
#include "core/digest.h"
#include "operations/native_effect_fence.h"
#include "operations/native_operation_completion.h"
#include "ownership_commands_support.h"
#include "protocol/native_typed_operation.h"

namespace commands_run_tests {

using namespace vantorel::power;
using namespace vantorel::power::commands_testing;
using RunError = NativeHumanPowerCommandError;

const std::vector<std::string> kEveryCommand{"replace", "extend", "stop", "preferences"};

// Keeps the receipts a typed operation's completion writes.
class RecordingOutcomeJournal final : public vantorel::authority::NativeOperationOutcomeJournal {
public:
    std::optional<vantorel::authority::NativeOperationReceipt> finish(
        const vantorel::authority::NativeOperationBinding& binding, const std::string& executionId,
        vantorel::authority::NativeOperationState state, vantorel::authority::NativeOperationEvidence evidence,
        const std::optional<std::string>& reference) override {
        states.push_back(state);
        vantorel::authority::NativeOperationReceipt receipt;
        receipt.binding = binding;
        receipt.executionId = executionId;
        receipt.deviceEpoch = "epoch-1";
        receipt.attempt = 1;
        receipt.version = int64_t(states.size());
        receipt.state = state;
        receipt.evidence = evidence;
        receipt.reference = reference;
        receipt.createdAt = 1000;
        receipt.updatedAt = 1000 + receipt.version;
        return receipt;
    }
    std::vector<vantorel::authority::NativeOperationState> states;
};

class CommandsRunTest : public ::testing::Test, public CommandsFixture {
public:
    // The token of the last run, as the controller's hand-off saw it.
    std::string lastToken() const { return controller_.begins.empty() ? std::string() : controller_.begins.back().first; }
};

TEST_F(CommandsRunTest, replaceStoresThePreferencesTakesTheResourceAndStartsTheSession) {
    const NativeHumanPowerSettings settings{false, true, true, 600};
    const double startWall = wall();
    const auto outcome = chat("replace", 10, settings);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->other, "");

    EXPECT_EQ(state_.persists, 4);
    EXPECT_FALSE(state_.preferences.clamshell);
    EXPECT_TRUE(state_.preferences.preventDisplaySleep);
    EXPECT_EQ(state_.preferences.dimIdleThresholdSeconds, 600);
    ASSERT_EQ(controller_.begins.size(), 2u);
    const std::string token = controller_.begins[0].first;
    EXPECT_FALSE(controller_.begins[0].second);  // the cloud session stays until ownership begins
    EXPECT_EQ(controller_.begins[1], std::make_pair(token, true));
    EXPECT_EQ(controller_.finished, std::vector<std::string>{token});
    EXPECT_FALSE(controller_.handoff);

    ASSERT_EQ(session_.starts.size(), 1u);
    EXPECT_NEAR(*session_.starts[0].expiresWall, startWall + 600, 0.05);
    EXPECT_TRUE(session_.snapshot.active);
    ASSERT_EQ(state_.dims.size(), 1u);
    EXPECT_EQ(state_.dims[0], settings);
    EXPECT_EQ(session_.finishes, (std::vector<std::pair<std::string, bool>>{{token, false}}));
    EXPECT_TRUE(owner_->hasPendingOwnership());
    EXPECT_FALSE(owner_->hasPendingAction());
    EXPECT_FALSE(commands_->activeToken());
    EXPECT_FALSE(session_.actionContext());  // the run is over
    EXPECT_EQ(commands_->review()->commands, kEveryCommand);
}

TEST_F(CommandsRunTest, extendMovesBothEndsAndStopEndsTheSessionAndReleasesTheOwner) {
    activeSession(30);
    const double expires = *session_.snapshot.expiresWall;
    const double deadline = *session_.snapshot.deadlineUptime;
    auto outcome = chat("extend", 15, std::nullopt);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    ASSERT_EQ(session_.starts.size(), 1u);
    EXPECT_DOUBLE_EQ(*session_.starts[0].expiresWall, expires + 900);
    EXPECT_DOUBLE_EQ(*session_.starts[0].deadlineUptime, deadline + 900);
    EXPECT_EQ(state_.persists, 0);  // extend keeps the settings in force
    EXPECT_TRUE(owner_->hasPendingOwnership());

    outcome = chat("stop", std::nullopt, std::nullopt);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(session_.stops, 1);
    EXPECT_EQ(state_.restores, 1);
    EXPECT_FALSE(session_.snapshot.active);
    EXPECT_FALSE(owner_->hasPendingOwnership());
    EXPECT_FALSE(journal().snapshot().owner);
}

TEST_F(CommandsRunTest, preferencesWhileIdleStoreOnlyAndAcceptTheThresholdBounds) {
    for (const int64_t idle : {int64_t{30}, int64_t{3600}}) {
        SCOPED_TRACE(idle);
        const auto outcome = chat("preferences", std::nullopt, NativeHumanPowerSettings{true, false, true, idle});
        ASSERT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->error);
        EXPECT_EQ(state_.preferences.dimIdleThresholdSeconds, idle);
        EXPECT_TRUE(state_.preferences.clamshell);  // no lid-closed test while nothing runs
        EXPECT_TRUE(session_.starts.empty());
        EXPECT_FALSE(owner_->hasPendingOwnership());  // released again: nothing holds power
    }
    // A threshold outside the chat bounds passes when it is already the one in force.
    state_.preferences.dimIdleThresholdSeconds = 3601;
    session_.laptop = false;
    const auto outcome = chat("preferences", std::nullopt, NativeHumanPowerSettings{false, false, false, 3601});
    EXPECT_FALSE(outcome->error);
    EXPECT_FALSE(state_.preferences.dimWhenIdle);
}

TEST_F(CommandsRunTest, aResourceNeverHandedOverFailsAfterFiveHundredAttemptsAndAsksForRecovery) {
    auto cloud = acquireNative();  // another owner keeps the resource
    const NativeHumanPowerSettings settings{false, true, false, 300};
    const int64_t before = clock_.uptimeMillis();
    const auto outcome = chat("replace", 10, settings);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, RunError::effectFailed);
    EXPECT_EQ(commands_->lastAbandonment(), "ownership busy");
    // 500 attempts, 10 ms apart.
    EXPECT_EQ(clock_.uptimeMillis() - before, 500 * 10);
    EXPECT_EQ(session_.lastPowerError, "POWER_CLEANUP_PENDING");
    EXPECT_TRUE(session_.powerRecoveryRequired);

    // Undone: the action cancelled, the hand-off finished, no session; the stored preferences stay.
    const std::string token = lastToken();
    EXPECT_TRUE(session_.starts.empty());
    EXPECT_EQ(session_.finishes, (std::vector<std::pair<std::string, bool>>{{token, true}}));
    EXPECT_EQ(controller_.finished, std::vector<std::string>{token});
    EXPECT_FALSE(owner_->hasPendingAction());
    EXPECT_EQ(journal().snapshot().owner->kind, NativePowerOwnerRecord::Kind::native);
    EXPECT_TRUE(state_.preferences.preventDisplaySleep);
    EXPECT_EQ(state_.persists, 4);
    const auto review = commands_->review();
    EXPECT_EQ(review->commands, std::vector<std::string>{"stop"});
}

TEST_F(CommandsRunTest, aPreferenceThatDoesNotReadBackAbandonsTheRunAndKeepsTheEarlierOnes) {
    struct Case {
        const char* name;
        // Answers the third write (dimWhenIdle); the first two are stored normally.
        std::function<NativeHumanPowerPreferences(CommandsRunTest&, const NativeHumanPowerPreferenceChange&)> third;
        std::string reason;
    };
    const Case cases[] = {
        {"the write fails its own read-back",
         [](CommandsRunTest&, const NativeHumanPowerPreferenceChange&) -> NativeHumanPowerPreferences {
             throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::persistenceFailed);
         },
         "persistenceFailed"},
        {"another value comes back",
         [](CommandsRunTest& t, const NativeHumanPowerPreferenceChange& change) {
             auto after = t.store(change);
             after.dimWhenIdle = !after.dimWhenIdle;
             return after;
         },
         "contextWithdrawn"},
        {"the revision was overwritten meanwhile",
         [](CommandsRunTest& t, const NativeHumanPowerPreferenceChange& change) {
             auto after = t.store(change);
             t.state_.preferences.revision = vantorel::core::uuidUpper();
             return after;
         },
         "contextWithdrawn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_.preferences = {vantorel::core::uuidUpper(), false, false, false, 300};
        state_.persists = 0;
        controller_ = FakeController{};
        state_.persistOverride = [&](const NativeHumanPowerPreferences&, const NativeHumanPowerPreferenceChange& change) {
            return state_.persists == 3 ? c.third(*this, change) : store(change);
        };
        const auto outcome = chat("replace", 10, NativeHumanPowerSettings{false, true, true, 900});
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, RunError::effectFailed);
        EXPECT_EQ(commands_->lastAbandonment(), c.reason);
        EXPECT_TRUE(state_.preferences.preventDisplaySleep);  // stored before the failure
        EXPECT_EQ(state_.preferences.dimIdleThresholdSeconds, 300);  // never written
        EXPECT_EQ(state_.persists, 3);
        EXPECT_TRUE(session_.starts.empty());
        ASSERT_EQ(controller_.begins.size(), 1u);  // ownership never began
        EXPECT_EQ(controller_.finished, std::vector<std::string>{controller_.begins[0].first});
        EXPECT_FALSE(owner_->hasPendingAction());
        EXPECT_FALSE(commands_->activeToken());
    }
}

TEST_F(CommandsRunTest, aNewerHandOffSupersedesTheRunningCommand) {
    const NativeHumanPowerSettings settings{false, true, true, 300};
    const std::string reviewedBefore = commands_->review()->version;
    const auto first = startChat("replace", 10, settings);
    ASSERT_FALSE(first->done);
    const std::string token = lastToken();

    // While it runs: only "stop", with the run's token pending; chat is busy and older versions are stale.
    const auto during = commands_->readTarget(false);
    EXPECT_EQ(during.commands, std::vector<std::string>{"stop"});
    EXPECT_EQ(during.pending, token);
    EXPECT_NE(NativeHumanPowerCommands::versionOf(during), reviewedBefore);
    EXPECT_EQ(startChat("preferences", std::nullopt, settings, reviewedBefore)->error, RunError::busy);

    // A newer human request takes the controller's hand-off before the run acts.
    const std::string newer = vantorel::core::uuidUpper();
    controller_.handoff = newer;
    drain(*first);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->error, RunError::effectFailed);
    EXPECT_EQ(commands_->lastAbandonment(), "contextWithdrawn");
    EXPECT_EQ(state_.persists, 0);
    EXPECT_TRUE(session_.starts.empty());
    // The hand-off belongs to the newer request: the abandoned run leaves it alone.
    EXPECT_TRUE(controller_.finished.empty());
    EXPECT_EQ(controller_.handoff, newer);
    EXPECT_FALSE(commands_->activeToken());
}

TEST(CommandsRuns, anythingReviewedThatChangesBeforeTheRunActsAbandonsIt) {
    struct Case {
        const char* name;
        std::function<void(CommandsFixture&)> change;
        std::string reason;
    };
    const Case cases[] = {
        {"power recovery starts", [](CommandsFixture& f) { f.state_.recoveryInProgress = true; }, "contextWithdrawn"},
        {"the preferences change elsewhere",
         [](CommandsFixture& f) { f.state_.preferences.revision = vantorel::core::uuidUpper(); }, "contextWithdrawn"},
        {"the session changes",
         [](CommandsFixture& f) { f.session_.snapshot.generation = vantorel::core::uuidUpper(); }, "contextWithdrawn"},
        {"a cloud intent appears",
         [](CommandsFixture& f) { f.controller_.record = vantorel::authority::NativePowerIntentRecord{}; },
         "staleReview"},
        {"the ownership journal moves", [](CommandsFixture& f) { f.acquireNative(); }, "staleReview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandsFixture f;
        const auto outcome = f.startChat("replace", 10, NativeHumanPowerSettings{true, true, true, 300});
        ASSERT_FALSE(outcome->done);
        c.change(f);
        f.drain(*outcome);
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, RunError::effectFailed);
        EXPECT_EQ(f.commands_->lastAbandonment(), c.reason);
        EXPECT_EQ(f.state_.persists, 0);
        EXPECT_TRUE(f.session_.starts.empty());
        EXPECT_FALSE(f.controller_.handoff);  // the run's own hand-off is finished again
        EXPECT_FALSE(f.commands_->activeToken());
    }
}

TEST_F(CommandsRunTest, aChatRequestWithdrawnDuringTheRunIsAbandonedAfterOwnershipBegan) {
    activeSession(30);
    bool wanted = true;
    auto cloud = acquireNative();  // keeps the run waiting in its acquisition
    const auto outcome = startChat("stop", std::nullopt, std::nullopt, std::nullopt, [&] { return wanted; });
    scheduler_.runPending();
    scheduler_.advance(std::chrono::milliseconds(50));
    ASSERT_FALSE(outcome->done);
    EXPECT_TRUE(session_.actionContext());
    wanted = false;
    EXPECT_FALSE(session_.actionContext());
    drain(*outcome);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, RunError::effectFailed);
    EXPECT_EQ(commands_->lastAbandonment(), "ownership stale");
    // Undone after ownership began: the session's owned session stopped, the action cancelled.
    const std::string token = lastToken();
    EXPECT_EQ(session_.stops, 1);
    EXPECT_EQ(session_.finishes, (std::vector<std::pair<std::string, bool>>{{token, true}}));
    EXPECT_EQ(controller_.finished, std::vector<std::string>{token});
    EXPECT_FALSE(owner_->hasPendingAction());
}

TEST_F(CommandsRunTest, aSessionThatDoesNotShowTheEffectFailsTheRun) {
    // The session starts but reports a power error afterwards.
    const auto start = io().session.startHumanCommandSession;
    auto patched = io();
    patched.session.startHumanCommandSession = [this, start](const NativeHumanPowerDeadline& d,
                                                             const NativeHumanPowerSettings& s) {
        start(d, s);
        session_.lastPowerError = "POWER_UNAVAILABLE";
    };
    commands_ = NativeHumanPowerCommands::make(scheduler_, patched);
    const auto outcome = chat("replace", 0, NativeHumanPowerSettings{false, false, false, 300});
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->error, RunError::effectFailed);
    EXPECT_EQ(commands_->lastAbandonment(), "effectFailed");
    ASSERT_EQ(session_.starts.size(), 1u);
    EXPECT_FALSE(session_.starts[0].expiresWall);  // 0 minutes: a session without end
    // Undone: the owned session stopped, the action cancelled and the owner released.
    EXPECT_EQ(session_.stops, 1);
    EXPECT_FALSE(session_.snapshot.active);
    EXPECT_FALSE(owner_->hasPendingOwnership());
}

}  // namespace commands_run_tests

namespace commands_run_tests {

TEST_F(CommandsRunTest, aTypedStopRunsUnderItsLeaseAuthorityAndReportsItsEndThroughTheCompletion) {
    using namespace vantorel;
    activeSession(30);
    const std::string version = commands_->review()->version;
    const std::string parameters = R"({"command":"stop","expectedVersion":")" + version + R"("})";
    const auto operation = protocol::NativeTypedOperation::decode("keep-awake:change", parameters);
    ASSERT_TRUE(operation);

    authority::NativeOperationBinding binding;
    binding.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    binding.accountId = "account-1";
    binding.deviceId = kDevice;
    binding.actor = "human";
    binding.holder = "holder-1";
    binding.action = "keep-awake:change";
    binding.parametersHash = core::sha256Base64Url(parameters);
    // The connection's lease authority is already gone: every step under it is refused.
    auto lease = std::make_shared<authority::NativeHumanPowerCommandAuthority>(
        std::weak_ptr<authority::CapabilityLeaseAuthority>(), authority::CapabilityLeaseCommand{}, binding, "", "",
        authority::NativeCommandEffectFenceMaker{});
    operations::NativeEffectFence::Identity identity;
    identity.binding = binding;
    identity.parametersJson = parameters;
    identity.humanPowerAuthorityFactory = [lease] { return lease; };
    auto fence = operations::NativeEffectFence::create(scheduler_, [] {}, {}, identity);
    auto journal = std::make_shared<RecordingOutcomeJournal>();
    auto completion = operations::NativeOperationCompletion::create(scheduler_, journal, binding, "execution-1");

    auto prepared = commands_->prepare(*operation, [] { return true; });
    const auto result = prepared.start(*fence, completion);
    EXPECT_EQ(result.kind, authority::NativeOperationEffectResult::Kind::accepted);
    EXPECT_TRUE(fence->hasBegun());
    fence->close();
    EXPECT_TRUE(completion->open(result));
    EXPECT_EQ(commands_->activeToken(), lastToken());
    EXPECT_TRUE(owner_->hasPendingAction());  // ownership began at the start, under the lease

    auto settled = std::make_shared<ChatOutcome>();
    capture(prepared.awaitSettlement(), settled);
    drain(*settled);
    ASSERT_TRUE(settled->done);
    EXPECT_EQ(commands_->lastAbandonment(), "CapabilityLeaseError.forbidden");
    EXPECT_FALSE(lease->isActive());
    EXPECT_FALSE(commands_->activeToken());
    EXPECT_FALSE(owner_->hasPendingAction());
    EXPECT_EQ(session_.lastPowerError, "POWER_CLEANUP_PENDING");
    // Accepted at the start, then the failure of the run.
    EXPECT_EQ(journal->states, (std::vector<authority::NativeOperationState>{
                                   authority::NativeOperationState::accepted, authority::NativeOperationState::uncertain}));
}

}  // namespace commands_run_tests

namespace commands_run_tests {

TEST_F(CommandsRunTest, anOwnershipThatCannotBeginMarksRecoveryAndStopsTheLocalSession) {
    fillTo(NativePowerOwnershipJournal::kMaxRows);  // no room for the human request
    activeSession(30);
    const auto outcome = chat("extend", 10, std::nullopt);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->other, "capacity");  // passed through: the run never started
    EXPECT_EQ(session_.lastPowerError, "POWER_OWNERSHIP_UNAVAILABLE");
    EXPECT_TRUE(session_.powerRecoveryRequired);
    EXPECT_EQ(session_.stops, 1);
    EXPECT_TRUE(controller_.begins.empty());
    EXPECT_FALSE(commands_->activeToken());
    EXPECT_EQ(commands_->review()->commands, std::vector<std::string>{"stop"});
}

}  // namespace commands_run_tests
