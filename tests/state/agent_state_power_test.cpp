// The state's power side on fakes and virtual time: projection and countdown, the preferences and
// their revision, human power changes, the reviewed commands' persist function, recovery, release
// before quit and chat power changes.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <filesystem>

#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "power/ownership/native_human_power_commands.h"
#include "state/agent_state.h"
#include "state/power_fakes.h"
#include "support/temp_home.h"

namespace vantorel::state {
namespace {

using Field = AgentState::Field;
using power::NativeHumanPowerCommandError;
using power::NativeHumanPowerCommandFailure;
using vantorel::testing::TempDir;

template <typename T>
std::optional<T> runTask(core::ManualScheduler& scheduler, QCoro::Task<T> task) {
    std::optional<T> out;
    task.then([&](T value) { out = value; });
    scheduler.runPending();
    return out;
}

struct PowerFixture : ::testing::Test {
    PowerFixture() { keepAwake->owner = owner.get(); }

    std::unique_ptr<AgentState> make(core::UserDefaults* store = nullptr) {
        AgentState::PowerServices power;
        power.scheduler = &scheduler;
        power.dim = dim;
        power.keepAwake = keepAwake;
        power.controller = controller;
        power.recovery = recovery;
        power.makeHumanPowerCommands = makeCommands;
        auto state = std::make_unique<AgentState>(AgentState::Dependencies{
            config::Config::fromMap({}), "dev-1", "Host", {}, store ? store : &defaults, {},
            [this] { return ruleExists; }, false, std::move(power)});
        state->onPresenceSyncNeeded = [this] { ++presenceSyncs; };
        return state;
    }

    // A request through the state whose outcome is kept.
    void request(AgentState& state, bool stopping, std::optional<std::string>* outcome,
                 std::function<std::optional<std::string>()> change = [] { return std::nullopt; }) {
        state.requestHumanPowerChange({}, stopping, std::move(change), [outcome](const std::optional<std::string>& code) {
            *outcome = code ? *code : "ok";
        });
    }

    core::LogCapture logs;
    core::ManualClock clock{1'780'000'000'000};
    core::ManualScheduler scheduler{clock};
    TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    bool ruleExists = false;
    int presenceSyncs = 0;
    std::shared_ptr<fakes::FakeDim> dim = std::make_shared<fakes::FakeDim>();
    std::shared_ptr<fakes::FakeKeepAwake> keepAwake = std::make_shared<fakes::FakeKeepAwake>();
    std::shared_ptr<fakes::FakeController> controller = std::make_shared<fakes::FakeController>();
    std::shared_ptr<fakes::FakeRecovery> recovery = std::make_shared<fakes::FakeRecovery>();
    std::shared_ptr<fakes::FakeOwner> owner = std::make_shared<fakes::FakeOwner>();
    std::function<std::shared_ptr<power::NativeHumanPowerCommands>(power::NativeHumanPowerCommandIO)> makeCommands;
};

// ---- construction and preferences ----

TEST_F(PowerFixture, FreshDefaultsAndTheClamshellRule) {
    for (const bool rule : {false, true}) {
        SCOPED_TRACE(rule);
        TempDir dir;
        core::UserDefaults store(dir.path() / "d.json");
        ruleExists = rule;
        auto state = make(&store);
        EXPECT_TRUE(state->prefPreventDisplaySleep());
        EXPECT_FALSE(state->prefDimWhenIdle());
        EXPECT_EQ(state->prefDimIdleThreshold(), 300);
        EXPECT_EQ(state->prefClamshell(), rule);
        // Start-up writes all four back.
        EXPECT_EQ(store.boolValue(AgentState::kPrefClamshell), rule);
        EXPECT_EQ(store.integer(AgentState::kPrefDimIdleThreshold), 300);
    }
}

TEST_F(PowerFixture, ConstructionConfiguresTheServicesAndReadsRecovery) {
    keepAwake->recoveryRequired = false;
    recovery->review = true;
    auto state = make();
    EXPECT_EQ(keepAwake->calls.front(), "configure:dev-1");
    EXPECT_EQ(recovery->refreshed, (std::vector<std::string>{"dev-1"}));
    EXPECT_TRUE(state->powerRecoveryRequired());
    EXPECT_TRUE(keepAwake->hooks.externalRecoveryRequired());
    ASSERT_TRUE(dim->canOwn);
    EXPECT_TRUE(dim->canOwn());
    controller->session = true;
    EXPECT_FALSE(dim->canOwn());
    EXPECT_FALSE(keepAwake->hooks.canChangeSession());
}

TEST_F(PowerFixture, PreferenceWritesRunTheirChangeHandling) {
    auto state = make();
    const auto revision = state->humanPowerPreferencesRevision();
    presenceSyncs = 0;
    // The same value: defaults written again and a presence sync, the revision kept.
    state->setPrefDimIdleThreshold(300);
    EXPECT_EQ(state->humanPowerPreferencesRevision(), revision);
    EXPECT_EQ(presenceSyncs, 1);
    state->setPrefDimIdleThreshold(60);
    EXPECT_NE(state->humanPowerPreferencesRevision(), revision);
    EXPECT_EQ(defaults.integer(AgentState::kPrefDimIdleThreshold), 60);
    EXPECT_EQ(dim->threshold, 60);
    // Clamshell and display settings reach a running session only.
    state->setPrefClamshell(true);
    EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), "update:11") == keepAwake->calls.end());
    keepAwake->status.active = true;
    state->projectPowerState();
    state->setPrefPreventDisplaySleep(false);
    EXPECT_EQ(keepAwake->calls.back(), "update:10");
}

TEST_F(PowerFixture, DimThresholdChoices) {
    auto state = make();
    EXPECT_EQ(state->currentDimThreshold(), AgentState::DimThreshold::off);
    state->setCurrentDimThreshold(AgentState::DimThreshold::min1);
    EXPECT_EQ(state->prefDimIdleThreshold(), 60);
    EXPECT_TRUE(state->prefDimWhenIdle());
    state->setCurrentDimThreshold(AgentState::DimThreshold::off);
    EXPECT_FALSE(state->prefDimWhenIdle());
    EXPECT_EQ(state->prefDimIdleThreshold(), 60);
    state->setPrefDimIdleThreshold(45);
    state->setPrefDimWhenIdle(true);
    EXPECT_EQ(state->currentDimThreshold(), AgentState::DimThreshold::min5);
    EXPECT_EQ(dim->threshold, 45);
    EXPECT_FALSE(AgentState::dimThresholdFromRaw(45));
    EXPECT_EQ(AgentState::labelKey(AgentState::DimThreshold::sec30), "caffeine.dim_30s");
    EXPECT_EQ(AgentState::label(AgentState::DimThreshold::sec30), "30 sec");
}

// ---- projection and countdown ----

TEST_F(PowerFixture, CountdownText) {
    struct Case {
        bool active, expiry;
        double remaining;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{false, true, 100, ""},
                                           {true, false, 0, "\u221E"},
                                           {true, true, 3599.9, "59:59"},
                                           {true, true, 3600, "1:00:00"},
                                           {true, true, 61, "01:01"},
                                           {true, true, 36000, "10:00:00"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AgentState::countdownText(c.active, c.expiry, c.remaining), c.text);
    }
}

TEST_F(PowerFixture, ProjectionStartsAndStopsTheCountdown) {
    auto state = make();
    keepAwake->status.active = true;
    keepAwake->status.expiresAt = "2026-05-28T21:26:40Z";
    const auto expiresMs = *core::parseIso8601Seconds(*keepAwake->status.expiresAt);
    clock.setWall(expiresMs - 3600'000);
    state->projectPowerState();
    EXPECT_TRUE(state->caffeineCountdownRunning());
    EXPECT_EQ(state->caffeineCountdownString(), "1:00:00");
    scheduler.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(state->caffeineCountdownString(), "59:59");
    scheduler.advance(std::chrono::milliseconds(3599'000));
    EXPECT_EQ(state->caffeineTimeRemaining(), 0);
    EXPECT_FALSE(state->caffeineCountdownRunning());

    // Fractional seconds do not parse: an active session without an end shows "∞".
    keepAwake->status.expiresAt = "2026-05-28T21:26:40.5Z";
    state->projectPowerState();
    EXPECT_EQ(state->caffeineCountdownString(), "\u221E");
    EXPECT_FALSE(state->caffeineCountdownRunning());
}

TEST_F(PowerFixture, SameStatusTwiceAnnouncesOnce) {
    auto state = make();
    std::vector<Field> seen;
    state->observe([&](Field f) { seen.push_back(f); });
    keepAwake->status.active = true;
    keepAwake->status.clamshellRequested = true;
    state->projectPowerState();
    const auto first = seen;
    state->projectPowerState();
    EXPECT_EQ(seen, first);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Field::caffeineActive), 1);
}

TEST_F(PowerFixture, CloudSessionProjectsItsOwnDimFields) {
    auto state = make();
    dim->current = DimWhenIdleService::Status::active;
    controller->session = true;
    state->projectPowerState();
    EXPECT_TRUE(state->powerManagedByAgent());
    EXPECT_FALSE(state->dimModeActive());  // the cloud status has no dimModeActive
    EXPECT_EQ(state->dimWhenIdleStatus(), "active");
    // The audio flag is the cloud session's own, not the local dim service's.
    dim->audio = true;
    state->projectPowerState();
    EXPECT_FALSE(state->audioPlaying());
    controller->audio = true;
    state->projectPowerState();
    EXPECT_TRUE(state->audioPlaying());
    // A local session with a pending hand-off: dim-when-idle sees keep-awake off.
    controller->session = false;
    controller->handoff = "other";
    keepAwake->holdsIdle = true;
    state->projectPowerState();
    EXPECT_FALSE(dim->keepAwake);
    controller->handoff.reset();
    state->projectPowerState();
    EXPECT_TRUE(dim->keepAwake);
}

TEST_F(PowerFixture, ServiceReportsProjectOnTheQueueOnly) {
    auto state = make();
    keepAwake->status.active = true;
    keepAwake->hooks.onStateChange();
    dim->onChange();
    EXPECT_FALSE(state->caffeineActive());
    scheduler.runPending();
    EXPECT_TRUE(state->caffeineActive());
    // After the state is gone a late report does nothing.
    auto report = keepAwake->hooks.onStateChange;
    state.reset();
    report();
    scheduler.runPending();
}

// ---- human power changes ----

TEST_F(PowerFixture, ArrivalChecks) {
    auto state = make();
    std::optional<std::string> outcome;
    state->requestHumanPowerChange([] { return false; }, false, {},
                                   [&](const std::optional<std::string>& c) { outcome = c; });
    EXPECT_EQ(outcome, "STALE_CONTEXT");
    recovery->busy = true;
    request(*state, false, &outcome);
    EXPECT_EQ(outcome, "POWER_RECOVERY_PENDING");
    EXPECT_EQ(controller->handoffs, 0);
}

TEST_F(PowerFixture, ChangeRunsInsideTheHandoff) {
    auto state = make();
    std::optional<std::string> outcome;
    bool executing = false;
    request(*state, false, &outcome, [&]() -> std::optional<std::string> {
        executing = state->executingHumanPowerAction();
        // The keep-awake service may change during the hand-off only while the change runs.
        EXPECT_TRUE(keepAwake->hooks.canChangeSession());
        return std::nullopt;
    });
    EXPECT_FALSE(outcome);
    scheduler.runPending();
    EXPECT_EQ(outcome, "ok");
    EXPECT_TRUE(executing);
    EXPECT_FALSE(state->executingHumanPowerAction());
    EXPECT_FALSE(controller->handoff);
    EXPECT_EQ(keepAwake->calls.back(), "finish:done");
}

TEST_F(PowerFixture, NeverGrantingOwnerGivesCleanupPendingAfter500Tries) {
    owner->grant = false;
    auto state = make();
    std::optional<std::string> outcome;
    bool changed = false;
    request(*state, false, &outcome, [&] {
        changed = true;
        return std::nullopt;
    });
    scheduler.runPending();
    scheduler.advance(std::chrono::milliseconds(4990));
    EXPECT_FALSE(outcome);
    scheduler.advance(std::chrono::milliseconds(10));
    EXPECT_EQ(outcome, "POWER_CLEANUP_PENDING");
    EXPECT_EQ(owner->attempts, 500);
    EXPECT_FALSE(changed);
    EXPECT_EQ(keepAwake->lastError, "POWER_CLEANUP_PENDING");
    EXPECT_TRUE(keepAwake->recoveryRequired);
    EXPECT_FALSE(controller->handoff);
}

TEST_F(PowerFixture, OwnershipRefusalAndUncleanCleanup) {
    auto state = make();
    std::optional<std::string> outcome;
    owner->refuseBegin = true;
    keepAwake->owned = true;
    request(*state, false, &outcome);
    scheduler.runPending();
    EXPECT_EQ(outcome, "POWER_OWNERSHIP_UNAVAILABLE");
    EXPECT_EQ(keepAwake->lastError, "POWER_OWNERSHIP_UNAVAILABLE");
    EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), "stop") != keepAwake->calls.end());
    // The journal's own error is said, once.
    EXPECT_EQ(logs.count("[AgentState] Keep-awake refused with POWER_OWNERSHIP_UNAVAILABLE: the power ownership "
                         "journal failed: owner refused"),
              1u);

    owner->refuseBegin = false;
    controller->clean = false;
    request(*state, false, &outcome);
    scheduler.runPending();
    EXPECT_EQ(outcome, "POWER_CLEANUP_PENDING");
}

// A journal that fails while the change waits for the resource (a full or failed disk): refused at
// once, and the line names what the journal said.
TEST_F(PowerFixture, AJournalFailureWhileAcquiringIsSaidWithTheJournalsError) {
    auto state = make();
    std::optional<std::string> outcome;
    owner->acquireFailure = "SQLite error 13: database or disk is full";
    logs.clear();
    request(*state, false, &outcome);
    scheduler.runPending();
    EXPECT_EQ(outcome, "POWER_CLEANUP_PENDING");
    EXPECT_EQ(owner->attempts, 1);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"[AgentState] Keep-awake refused with POWER_CLEANUP_PENDING: the "
                                                     "power ownership journal failed: SQLite error 13: database or "
                                                     "disk is full"});
}

TEST_F(PowerFixture, TwoQuickStartsEndTheFirst) {
    auto state = make();
    std::optional<std::string> first, second;
    int changes = 0;
    const auto change = [&] {
        ++changes;
        return std::optional<std::string>();
    };
    request(*state, false, &first, change);
    request(*state, false, &second, change);
    scheduler.runPending();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == "POWER_ACTION_SUPERSEDED" || *first == "STALE_CONTEXT") << *first;
    EXPECT_EQ(second, "ok");
    EXPECT_EQ(changes, 1);
}

TEST_F(PowerFixture, StopLeavingResourcesReportsCleanupPending) {
    auto state = make();
    dim->pendingSnapshot = true;
    dim->restoreClears = false;
    std::optional<std::string> outcome;
    request(*state, true, &outcome);
    scheduler.runPending();
    EXPECT_EQ(outcome, "POWER_CLEANUP_PENDING");
    EXPECT_EQ(dim->calls.back(), "restore");
}

TEST_F(PowerFixture, PanelActions) {
    auto state = make();
    state->setPrefClamshell(true);
    state->startCaffeineSession(30, false, true);
    scheduler.runPending();
    EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), "start:30:01") != keepAwake->calls.end());
    state->extendCaffeineSession(15);
    scheduler.runPending();
    EXPECT_TRUE(std::find(keepAwake->calls.begin(), keepAwake->calls.end(), "minutes:15:extend:11") !=
                keepAwake->calls.end());
    // A stop while a cloud session is current refuses to touch the session.
    controller->session = true;
    keepAwake->calls.clear();
    state->stopCaffeineSession();
    controller->session = true;  // the fake's hand-off clears it; keep it current for the check
    scheduler.runPending();
    EXPECT_EQ(keepAwake->lastError, "POWER_CONTROLLED");
}

// ---- the commands' persist function ----

TEST_F(PowerFixture, PersistStoresReadsBackAndRenewsTheRevision) {
    auto state = make();
    const auto revision = state->humanPowerPreferencesRevision();
    presenceSyncs = 0;
    const auto after =
        state->persistHumanPowerPreference({power::NativeHumanPowerPreferenceChange::DimIdleThresholdSeconds{180}});
    EXPECT_EQ(after.dimIdleThresholdSeconds, 180);
    EXPECT_EQ(state->prefDimIdleThreshold(), 180);
    EXPECT_NE(after.revision, revision);
    EXPECT_EQ(after.revision, state->humanPowerPreferencesRevision());
    EXPECT_EQ(defaults.integer(AgentState::kPrefDimIdleThreshold), 180);
    // The observers stayed silent.
    EXPECT_EQ(presenceSyncs, 0);
    // The same value again still renews the revision.
    const auto again = state->persistHumanPowerPreference({power::NativeHumanPowerPreferenceChange::Clamshell{false}});
    EXPECT_NE(again.revision, after.revision);
}

TEST_F(PowerFixture, FailedReadBackIsPersistenceFailed) {
    TempDir dir;
    // A folder where the store's file should be: nothing can be written there.
    std::filesystem::create_directory(dir.path() / "d.json");
    core::UserDefaults broken(dir.path() / "d.json");
    auto state = make(&broken);
    const auto revision = state->humanPowerPreferencesRevision();
    try {
        state->persistHumanPowerPreference({power::NativeHumanPowerPreferenceChange::DimWhenIdle{true}});
        FAIL() << "no failure";
    } catch (const NativeHumanPowerCommandFailure& e) {
        EXPECT_EQ(e.error(), NativeHumanPowerCommandError::persistenceFailed);
    }
    EXPECT_FALSE(state->prefDimWhenIdle());
    EXPECT_EQ(state->humanPowerPreferencesRevision(), revision);
}

// ---- recovery and quit ----

TEST_F(PowerFixture, RecoveryRunsOnceAndProjects) {
    auto state = make();
    state->confirmPowerRecovery("stale", false, false);
    EXPECT_FALSE(state->powerRecoveryTaskRunning());
    state->confirmPowerRecovery("review-1", false, false);
    scheduler.runPending();
    EXPECT_EQ(recovery->progressRuns, 1);
    EXPECT_FALSE(state->powerRecoveryTaskRunning());
    // Local power was stopped before and after the restore, and the session re-configured.
    EXPECT_EQ(std::count(keepAwake->calls.begin(), keepAwake->calls.end(), "terminate"), 2);
    EXPECT_EQ(keepAwake->calls.back(), "configure:dev-1");
}

TEST_F(PowerFixture, WhileRecoveryRunsRefreshAndResumeDoNothing) {
    recovery->scheduler = &scheduler;
    recovery->progressTime = std::chrono::milliseconds(2000);
    auto state = make();
    std::vector<Field> seen;
    state->observe([&](Field f) { seen.push_back(f); });
    state->confirmPowerRecovery("review-1", true, false);
    EXPECT_TRUE(state->powerRecoveryTaskRunning());
    EXPECT_TRUE(state->powerRecoveryInProgress());
    EXPECT_TRUE(state->powerTransitionPending());
    // Keep-awake actions refuse, and the hooks keep power away from the services.
    std::optional<std::string> outcome;
    request(*state, false, &outcome);
    EXPECT_EQ(outcome, "POWER_RECOVERY_PENDING");
    EXPECT_FALSE(keepAwake->hooks.canChangeSession());
    EXPECT_FALSE(dim->canOwn());

    const auto syncs = presenceSyncs;
    state->refreshPowerRecovery();
    state->resumePowerRecovery();
    EXPECT_EQ(recovery->refreshed.size(), 1u);
    EXPECT_EQ(presenceSyncs, syncs);
    EXPECT_EQ(recovery->progressRuns, 1);
    // Quit with a confirmed recovery in progress answers false.
    EXPECT_EQ(runTask(scheduler, state->stopAllPowerBeforeTermination()), false);

    scheduler.advance(std::chrono::milliseconds(2000));
    EXPECT_FALSE(state->powerRecoveryTaskRunning());
    EXPECT_FALSE(state->powerTransitionPending());
    EXPECT_EQ(recovery->progressRuns, 1);
}

// The owner's stop is the consent to put back what this agent journalled: a fresh review that
// needs none of the sheet's consents is confirmed and restored, and only then the stop runs.
TEST_F(PowerFixture, TheOwnersStopRestoresWhatIsOwedFirst) {
    recovery->review = true;
    recovery->confirmable = "review-1";
    auto state = make();
    EXPECT_TRUE(logs.contains("[AgentState] Power recovery review at start: review"));
    EXPECT_TRUE(state->powerRecoveryRequired());
    std::optional<std::string> outcome;
    int restoresBeforeTheChange = -1;
    request(*state, true, &outcome, [&] {
        restoresBeforeTheChange = recovery->progressRuns;
        return std::nullopt;
    });
    scheduler.runPending();
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(restoresBeforeTheChange, 1);
    EXPECT_EQ(recovery->refreshed, (std::vector<std::string>{"dev-1", "dev-1"}));
    EXPECT_TRUE(logs.contains("[AgentState] Restoring power settings before the owner's stop"));
    EXPECT_TRUE(logs.contains("[AgentState] Power recovery ended: complete"));
    EXPECT_FALSE(state->powerRecoveryRequired());
    EXPECT_FALSE(state->powerRecoveryTaskRunning());
    EXPECT_EQ(keepAwake->calls.back(), "finish:done");
}

TEST_F(PowerFixture, TheOwnersStopAndARestoreItCannotConfirmOrFinish) {
    struct Case {
        const char* name;
        std::optional<std::string> confirmable;  // none: the review needs the sheet's consent
        bool operationHeld;                      // a confirmed restore that ended unfinished
        bool finishes;
        int restores;
        std::string outcome;
    };
    for (const auto& c : std::vector<Case>{
             {"consent of the sheet needed: the stop goes on alone", std::nullopt, false, true, 0, "ok"},
             {"a held restore is retried", std::nullopt, true, true, 1, "ok"},
             {"a restore that does not finish", std::string("review-1"), false, false, 1, "POWER_RECOVERY_PENDING"}}) {
        SCOPED_TRACE(c.name);
        recovery = std::make_shared<fakes::FakeRecovery>();
        recovery->review = true;
        recovery->confirmable = c.confirmable;
        recovery->operation = c.operationHeld;
        recovery->finishes = c.finishes;
        controller->handoffs = 0;
        auto state = make();
        std::optional<std::string> outcome;
        bool changed = false;
        request(*state, true, &outcome, [&] {
            changed = true;
            return std::nullopt;
        });
        scheduler.runPending();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(recovery->progressRuns, c.restores);
        EXPECT_EQ(changed, c.outcome == "ok");
    }
}

// Where nothing keeps the machine awake, a start is refused before the hand-off takes anything over,
// so no recovery is owed afterwards; a stop still runs.
TEST_F(PowerFixture, WithoutAssertionsAStartIsRefusedBeforeTheHandoff) {
    keepAwake->supported = false;
    auto state = make();
    std::optional<std::string> outcome;
    request(*state, false, &outcome);
    EXPECT_EQ(outcome, "POWER_UNAVAILABLE");
    EXPECT_EQ(controller->handoffs, 0);
    EXPECT_FALSE(keepAwake->recoveryRequired);
    EXPECT_FALSE(state->powerRecoveryRequired());
    request(*state, true, &outcome);
    scheduler.runPending();
    EXPECT_EQ(outcome, "ok");

    // The panel shows nothing of its own: a refused press is said once in the log, and only then.
    const std::string refused =
        "[AgentState] \"Stay Awake\" refused: POWER_UNAVAILABLE (keep-awake needs logind on a system bus)";
    state->startCaffeineSession(60, false, false);
    scheduler.runPending();
    EXPECT_EQ(logs.count(refused), 1u);
    keepAwake->supported = true;
    state->startCaffeineSession(60, false, false);
    scheduler.runPending();
    EXPECT_EQ(logs.count("refused: POWER_UNAVAILABLE"), 1u);
}

// Whatever refuses a press, the panel shows nothing of its own: the log says it once, with its code
// (a second copy of the agent over the same folder may hold the resource).
TEST_F(PowerFixture, ARefusedPressIsSaidOnceWithItsCode) {
    auto state = make();
    owner->refuseBegin = true;
    state->startCaffeineSession(60, false, false);
    scheduler.runPending();
    EXPECT_EQ(logs.count("[AgentState] \"Stay Awake\" refused: POWER_OWNERSHIP_UNAVAILABLE"), 1u);
    owner->refuseBegin = false;
    keepAwake->lastError.reset();
    state->startCaffeineSession(60, false, false);
    scheduler.runPending();
    EXPECT_EQ(logs.count("refused: "), 1u);
}

TEST_F(PowerFixture, QuitAnswers) {
    struct Case {
        const char* name;
        bool operation, clean, stops, pending;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{"clean", false, true, true, false, true},
                                           {"confirmed recovery in progress", true, true, true, false, false},
                                           {"unclean cloud cleanup", false, false, true, false, false},
                                           {"keep-awake still holds power", false, true, false, false, false},
                                           {"unfinished brightness record", false, true, true, true, false}}) {
        SCOPED_TRACE(c.name);
        recovery->operation = c.operation;
        controller->clean = c.clean;
        keepAwake->terminationStops = c.stops;
        dim->pendingSnapshot = c.pending;
        controller->session = true;
        auto state = make();
        EXPECT_EQ(runTask(scheduler, state->stopAllPowerBeforeTermination()), c.expected);
        EXPECT_EQ(dim->calls.back(), "stop");
        EXPECT_FALSE(controller->handoff);
    }
}

// ---- chat ----

TEST_F(PowerFixture, ChatPowerNeedsCommandsAndAWholeSetOfSettings) {
    const auto failureOf = [&](AgentState& state,
                               ChatPowerChange change) -> std::optional<NativeHumanPowerCommandError> {
        std::optional<NativeHumanPowerCommandError> error;
        bool done = false;
        [](AgentState& s, ChatPowerChange c, std::optional<NativeHumanPowerCommandError>& out,
           bool& finished) -> QCoro::Task<void> {
            try {
                co_await s.applyChatPower(std::move(c), [] { return true; });
            } catch (const NativeHumanPowerCommandFailure& e) {
                out = e.error();
            }
            finished = true;
        }(state, std::move(change), error, done);
        scheduler.runPending();
        EXPECT_TRUE(done);
        return error;
    };
    ChatPowerChange partial{"preferences", "v", std::nullopt, true, false, std::nullopt, std::nullopt};
    {
        // Without a command object.
        auto state = make();
        EXPECT_EQ(failureOf(*state, partial), NativeHumanPowerCommandError::unsupported);
    }
    int built = 0;
    makeCommands = [&](power::NativeHumanPowerCommandIO io) {
        ++built;
        return power::NativeHumanPowerCommands::make(scheduler, std::move(io));
    };
    auto state = make();
    EXPECT_EQ(failureOf(*state, partial), NativeHumanPowerCommandError::unsupported);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(state->humanPowerCommands(), state->humanPowerCommands());
    EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace vantorel::state
