// The lid-closed session and its in-flight step: journal first, launch inside the caller's guard,
// confirmation by polling on virtual time, and the record's phase on every way out.
#include "power/intents/sleep_switch_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoro/QCoroTask>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "authority/native_power_reservation.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "support/temp_home.h"

namespace sleep_switch_session_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel::authority::NativePowerIntentError;
using vantorel::authority::NativePowerIntentFailure;
using vantorel::authority::NativePowerReservation;
using vantorel::authority::NativePowerResourceOwner;
using vantorel::core::ManualScheduler;
using vantorel::power::SleepSwitchBackend;
using vantorel::power::SleepSwitchError;
using vantorel::power::SleepSwitchFailure;
using vantorel::power::SleepSwitchInFlight;
using vantorel::power::SleepSwitchJournal;
using vantorel::power::SleepSwitchPending;
using vantorel::power::SleepSwitchRecord;
using vantorel::power::SleepSwitchSession;
using Phase = SleepSwitchRecord::Phase;

const std::string kSessionDevice = "device-S";

// What a call ended with: nothing, a sleep switch error, a lock error or something else.
struct Ending {
    std::optional<SleepSwitchError> pmset;
    std::optional<NativePowerIntentError> lock;
    bool other = false;
    bool ok() const { return !pmset && !lock && !other; }
};

Ending endingOf(const std::function<void()>& call) {
    Ending ending;
    try {
        call();
    } catch (const SleepSwitchFailure& failure) {
        ending.pmset = failure.error();
    } catch (const NativePowerIntentFailure& failure) {
        ending.lock = failure.error();
    } catch (...) {
        ending.other = true;
    }
    return ending;
}

struct CallerRefusal : std::runtime_error {
    CallerRefusal() : std::runtime_error("caller refused") {}
};

class FakePending final : public SleepSwitchPending {
public:
    FakePending(ManualScheduler& scheduler, int status) : scheduler_(scheduler), status_(status) {}
    // The guardian takes 50 ms of virtual time.
    QCoro::Task<int> waitForExit() override {
        co_await vantorel::core::delay(scheduler_, 50ms);
        co_return status_;
    }

private:
    ManualScheduler& scheduler_;
    int status_;
};

class FakeBackend final : public SleepSwitchBackend {
public:
    explicit FakeBackend(ManualScheduler& scheduler) : scheduler_(scheduler) {}

    std::shared_ptr<SleepSwitchPending> launch(bool enabled, NativePowerReservation& reservation,
                                               const std::string& deviceId) override {
        launches.push_back(enabled);
        launchDevice = deviceId;
        // A launch happens with the lock proven: only then can it be handed to the child.
        heldAtLaunch = reservation.duplicateForChild().valid();
        if (failLaunch) throw std::runtime_error("spawn failed");
        return std::make_shared<FakePending>(scheduler_, exitStatus);
    }
    std::optional<bool> observe() override {
        ++observations;
        if (!script.empty()) {
            const std::optional<bool> next = script.front();
            script.pop_front();
            return next;
        }
        return setting;
    }

    std::optional<bool> setting = false;
    std::deque<std::optional<bool>> script;  // readings given before `setting`
    int observations = 0;
    std::vector<bool> launches;
    std::string launchDevice;
    bool heldAtLaunch = false;
    bool failLaunch = false;
    int exitStatus = 0;

private:
    ManualScheduler& scheduler_;
};

struct FinishResult {
    bool done = false;
    Ending ending;
};

QCoro::Task<> driveFinish(SleepSwitchInFlight& step, FinishResult* result) {
    try {
        co_await step.finish();
    } catch (const SleepSwitchFailure& failure) {
        result->ending.pmset = failure.error();
    } catch (const NativePowerIntentFailure& failure) {
        result->ending.lock = failure.error();
    } catch (...) {
        result->ending.other = true;
    }
    result->done = true;
}

class SleepSwitchSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        folder_ = temp_.path() / "authority";
        auto opening = NativePowerReservation::make(folder_, kSessionDevice);
        journal_ = SleepSwitchJournal::open(folder_, *opening, kSessionDevice);
        opening->release();
        backend_ = std::make_shared<FakeBackend>(scheduler_);
        session_ = makeSession(owner_);
    }

    std::unique_ptr<SleepSwitchSession> makeSession(const std::string& owner) {
        return std::make_unique<SleepSwitchSession>(
            owner, runtime_, kSessionDevice, backend_, journal_,
            [this] {
                ++reservations_;
                return NativePowerReservation::make(folder_, kSessionDevice);
            },
            scheduler_);
    }

    // Whether the power lock is free now (taken and given straight back).
    bool lockFree() {
        return endingOf([&] { NativePowerReservation::make(folder_, kSessionDevice)->release(); }).ok();
    }
    Phase headPhase() { return journal_->current().value().phase; }

    static std::shared_ptr<SleepSwitchPending> launchOnce(const SleepSwitchSession::Launch& launch) { return launch(); }

    std::unique_ptr<SleepSwitchInFlight> enable() {
        return session_->beginEnable(nullptr, [] {}, launchOnce);
    }

    // Runs finish() to its end on virtual time; gives how long it took.
    std::chrono::milliseconds finish(SleepSwitchInFlight& step, FinishResult& result) {
        const int64_t start = scheduler_.clock().uptimeMillis();
        auto task = driveFinish(step, &result);
        for (int i = 0; i < 1000 && !result.done; ++i) scheduler_.advance(10ms);
        return std::chrono::milliseconds(scheduler_.clock().uptimeMillis() - start);
    }

    vantorel::testing::TempDir temp_;
    fs::path folder_;
    ManualScheduler scheduler_;
    std::shared_ptr<SleepSwitchJournal> journal_;
    std::shared_ptr<FakeBackend> backend_;
    std::string owner_ = vantorel::core::uuidUpper();
    std::string runtime_ = vantorel::core::uuidUpper();
    std::unique_ptr<SleepSwitchSession> session_;
    int reservations_ = 0;
};

TEST_F(SleepSwitchSessionTest, EnableWritesTheJournalFirstThenLaunchesUnderTheLockAndConfirms) {
    std::optional<Phase> phaseAtLaunch;
    auto step = session_->beginEnable(nullptr, [] {}, [&](const SleepSwitchSession::Launch& launch) {
        phaseAtLaunch = headPhase();
        backend_->setting = true;  // the guardian will have switched sleep off
        return launch();
    });
    ASSERT_TRUE(step);
    EXPECT_EQ(phaseAtLaunch, Phase::launching);
    EXPECT_EQ(backend_->launches, std::vector<bool>{true});
    EXPECT_EQ(backend_->launchDevice, kSessionDevice);
    EXPECT_TRUE(backend_->heldAtLaunch);
    EXPECT_TRUE(step->hasPending());
    EXPECT_TRUE(session_->hasPendingSnapshot());
    EXPECT_FALSE(lockFree());  // the step holds the lock until it is finished

    const SleepSwitchRecord record = journal_->current().value();
    EXPECT_EQ(record.owner, owner_);
    EXPECT_EQ(record.runtime, runtime_);
    EXPECT_EQ(record.createdAt, scheduler_.clock().wallMillis());
    EXPECT_FALSE(record.before);

    FinishResult result;
    finish(*step, result);
    ASSERT_TRUE(result.done);
    EXPECT_TRUE(result.ending.ok());
    EXPECT_EQ(headPhase(), Phase::applied);
    EXPECT_TRUE(lockFree());
    EXPECT_TRUE(session_->hasPendingSnapshot());  // owed until a restore closes it

    // A second enable on the same session, and a second finish, are refused.
    EXPECT_EQ(endingOf([&] { enable(); }).pmset, SleepSwitchError::busy);
    FinishResult again;
    const std::string stored = journal_->current()->encode();
    finish(*step, again);
    EXPECT_EQ(again.ending.pmset, SleepSwitchError::stale);
    EXPECT_EQ(journal_->current()->encode(), stored);
}

TEST_F(SleepSwitchSessionTest, EnableWhileSleepIsAlreadyOffLaunchesNothing) {
    backend_->setting = true;
    auto step = enable();
    EXPECT_FALSE(step->hasPending());
    EXPECT_TRUE(backend_->launches.empty());
    EXPECT_EQ(headPhase(), Phase::applied);
    EXPECT_TRUE(journal_->current()->before);

    FinishResult result;
    EXPECT_EQ(finish(*step, result), 0ms);  // confirmed at the first check
    EXPECT_TRUE(result.ending.ok());
    EXPECT_EQ(headPhase(), Phase::applied);
    EXPECT_TRUE(lockFree());
}

// Every way an enable is refused: what the journal shows and whether the session still owes a restore.
TEST_F(SleepSwitchSessionTest, RefusedEnablesLeaveTheRightPhaseAndFreeTheLock) {
    struct Case {
        const char* name;
        int refuseOnAuthorize;  // 0: never; 1 or 2: that call throws
        bool noReading;
        bool performThrowsBeforeLaunch;
        bool performThrowsAfterLaunch;
        bool launchFails;
        std::optional<Phase> phase;  // none: nothing journalled
        bool stillOwed;
    };
    const Case cases[] = {
        {"refused before the journal", 1, false, false, false, false, std::nullopt, false},
        {"no reading", 0, true, false, false, false, std::nullopt, false},
        {"refused before the launch", 2, false, false, false, false, Phase::abandoned, false},
        {"guard fails without launching", 0, false, true, false, false, Phase::abandoned, false},
        {"guard fails after launching", 0, false, false, true, false, Phase::uncertain, true},
        {"launch fails", 0, false, false, false, true, Phase::uncertain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal_->database().execute("DELETE FROM pmset_head");
        journal_->database().execute("DELETE FROM pmset_history");
        backend_->setting = c.noReading ? std::nullopt : std::optional<bool>(false);
        backend_->failLaunch = c.launchFails;
        session_ = makeSession(owner_);

        int authorizations = 0;
        const auto authorize = [&] {
            if (++authorizations == c.refuseOnAuthorize) throw CallerRefusal();
        };
        const auto perform = [&](const SleepSwitchSession::Launch& launch) -> std::shared_ptr<SleepSwitchPending> {
            if (c.performThrowsBeforeLaunch) throw CallerRefusal();
            auto pending = launch();
            if (c.performThrowsAfterLaunch) throw CallerRefusal();
            return pending;
        };
        auto given = NativePowerReservation::make(folder_, kSessionDevice);
        const Ending ending = endingOf([&] { session_->beginEnable(given, authorize, perform); });
        if (c.noReading) {
            EXPECT_EQ(ending.pmset, SleepSwitchError::unavailable);
        } else {
            EXPECT_TRUE(ending.other);  // the caller's own error, unchanged
        }
        EXPECT_EQ(c.phase, journal_->current() ? std::optional<Phase>(headPhase()) : std::nullopt);
        EXPECT_EQ(session_->hasPendingSnapshot(), c.stillOwed);
        EXPECT_TRUE(lockFree());  // also a reservation the caller passed in is released
        backend_->failLaunch = false;
    }
}

TEST_F(SleepSwitchSessionTest, GuardianFailureMakesTheRecordUncertain) {
    backend_->exitStatus = 1;
    backend_->setting = false;
    auto step = enable();
    FinishResult result;
    finish(*step, result);
    EXPECT_EQ(result.ending.pmset, SleepSwitchError::failed);
    EXPECT_EQ(headPhase(), Phase::uncertain);
    EXPECT_EQ(backend_->observations, 1);  // only the reading before the launch
    EXPECT_TRUE(lockFree());
    EXPECT_TRUE(session_->hasPendingSnapshot());
}

// Twenty checks, 100 ms apart, after the guardian's 50 ms.
TEST_F(SleepSwitchSessionTest, ConfirmationPollsTwentyTimes) {
    struct Case {
        const char* name;
        int offReadings;  // readings before the wanted one
        std::optional<SleepSwitchError> error;
        Phase phase;
    };
    const Case cases[] = {
        {"first check", 0, std::nullopt, Phase::applied},
        {"twentieth check", 19, std::nullopt, Phase::applied},
        {"never", 20, SleepSwitchError::unavailable, Phase::uncertain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal_->database().execute("DELETE FROM pmset_head");
        journal_->database().execute("DELETE FROM pmset_history");
        session_ = makeSession(owner_);
        backend_->setting = false;
        backend_->script.clear();
        auto step = enable();
        backend_->observations = 0;
        // Unreadable and wrong readings alike fail a check.
        for (int i = 0; i < c.offReadings; ++i) backend_->script.push_back(i % 2 ? std::nullopt : std::optional(false));
        backend_->setting = true;

        FinishResult result;
        const auto took = finish(*step, result);
        ASSERT_TRUE(result.done);
        EXPECT_EQ(result.ending.pmset, c.error);
        EXPECT_EQ(backend_->observations, std::min(c.offReadings + 1, 20));
        EXPECT_EQ(took, 50ms + std::min(c.offReadings, 19) * 100ms);
        EXPECT_EQ(headPhase(), c.phase);
        EXPECT_TRUE(lockFree());
    }
}

TEST_F(SleepSwitchSessionTest, FinishStopsWhenTheJournalMovedOnOrTheLockWasLost) {
    // Recovery closed the record and another owner reserved: the step must not mark the new head.
    auto step = enable();
    const SleepSwitchRecord mine = journal_->current().value();
    journal_->mark(mine, Phase::abandoned);
    const SleepSwitchRecord theirs = journal_->reserve(vantorel::core::uuidUpper(), runtime_, std::nullopt, false, 1);
    backend_->setting = true;
    FinishResult moved;
    finish(*step, moved);
    EXPECT_EQ(moved.ending.pmset, SleepSwitchError::stale);
    EXPECT_EQ(journal_->current(), theirs);
    EXPECT_TRUE(lockFree());

    // The lock file deleted under a running step: the check cannot prove the lock.
    journal_->mark(theirs, Phase::abandoned);
    session_ = makeSession(owner_);
    backend_->setting = false;
    step = enable();
    backend_->setting = true;
    fs::remove(folder_ / NativePowerReservation::kFileName);
    FinishResult lost;
    finish(*step, lost);
    EXPECT_EQ(lost.ending.lock, NativePowerIntentError::stale);
    EXPECT_EQ(headPhase(), Phase::uncertain);
}

TEST_F(SleepSwitchSessionTest, DroppingAStepReleasesTheLockAndEndsItsFinish) {
    auto step = enable();
    FinishResult result;
    auto task = driveFinish(*step, &result);
    EXPECT_FALSE(result.done);  // waiting for the guardian
    step.reset();
    EXPECT_TRUE(lockFree());
    scheduler_.advance(1s);
    EXPECT_TRUE(result.done);
    EXPECT_EQ(result.ending.pmset, SleepSwitchError::stale);
    EXPECT_EQ(headPhase(), Phase::launching);  // recovery decides; nothing was confirmed
}

// ---- Restore ----

class SleepSwitchRestoreTest : public SleepSwitchSessionTest {
public:
    // An enabled session whose step was confirmed: sleep is off and the record applied.
    void enableAndConfirm(bool sleepAlreadyOff) {
        backend_->setting = sleepAlreadyOff;
        auto step = enable();
        backend_->setting = true;
        FinishResult result;
        finish(*step, result);
        ASSERT_TRUE(result.ending.ok());
        backend_->launches.clear();
    }
    std::unique_ptr<SleepSwitchInFlight> restore() { return session_->beginRestore([] {}, launchOnce); }
};

TEST_F(SleepSwitchRestoreTest, RestoreLaunchesTheGuardianAndClosesTheRecord) {
    enableAndConfirm(false);
    std::optional<Phase> phaseAtLaunch;
    auto step = session_->beginRestore([] {}, [&](const SleepSwitchSession::Launch& launch) {
        phaseAtLaunch = headPhase();
        return launch();
    });
    ASSERT_TRUE(step);
    EXPECT_EQ(phaseAtLaunch, Phase::restoring);
    EXPECT_EQ(backend_->launches, std::vector<bool>{false});
    EXPECT_TRUE(backend_->heldAtLaunch);

    EXPECT_EQ(endingOf([&] { session_->restorationFinished(); }).pmset, SleepSwitchError::unavailable);
    EXPECT_TRUE(session_->hasPendingSnapshot());

    backend_->setting = false;
    FinishResult result;
    finish(*step, result);
    EXPECT_TRUE(result.ending.ok());
    EXPECT_EQ(headPhase(), Phase::restored);
    EXPECT_TRUE(lockFree());
    session_->restorationFinished();
    EXPECT_FALSE(session_->hasPendingSnapshot());
}

TEST_F(SleepSwitchRestoreTest, RestoreOfARecordThatFoundSleepOffOnlyConfirms) {
    enableAndConfirm(true);
    auto step = restore();
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->hasPending());
    EXPECT_TRUE(backend_->launches.empty());
    EXPECT_EQ(headPhase(), Phase::applied);  // nothing written before the confirmation
    FinishResult result;
    finish(*step, result);
    EXPECT_TRUE(result.ending.ok());
    EXPECT_EQ(headPhase(), Phase::restored);
}

TEST_F(SleepSwitchRestoreTest, NothingOwedGivesNoStep) {
    struct Case {
        const char* name;
        std::function<void(SleepSwitchRestoreTest&)> arrange;
        std::optional<Phase> phase;
    };
    const Case cases[] = {
        {"head still prepared",
         [](SleepSwitchRestoreTest& t) { t.journal_->mark(*t.session_->record(), Phase::prepared); }, Phase::abandoned},
        {"sleep already back on", [](SleepSwitchRestoreTest& t) { t.backend_->setting = false; }, Phase::abandoned},
        {"head already closed",
         [](SleepSwitchRestoreTest& t) { t.journal_->mark(*t.session_->record(), Phase::restored); }, Phase::restored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal_->database().execute("DELETE FROM pmset_head");
        journal_->database().execute("DELETE FROM pmset_history");
        session_ = makeSession(owner_);
        enableAndConfirm(false);
        c.arrange(*this);
        EXPECT_EQ(restore(), nullptr);
        EXPECT_EQ(headPhase(), c.phase);
        EXPECT_FALSE(session_->hasPendingSnapshot());
        EXPECT_TRUE(backend_->launches.empty());
        EXPECT_TRUE(lockFree());
    }

    // Without a record no reservation is taken at all.
    const int taken = reservations_;
    auto held = NativePowerReservation::make(folder_, kSessionDevice);
    EXPECT_EQ(restore(), nullptr);
    EXPECT_EQ(reservations_, taken);
}

TEST_F(SleepSwitchRestoreTest, RestoreFailuresKeepOrForgetTheRecord) {
    enableAndConfirm(false);
    // No reading: unavailable, the record is still owed.
    backend_->setting = std::nullopt;
    EXPECT_EQ(endingOf([&] { restore(); }).pmset, SleepSwitchError::unavailable);
    EXPECT_TRUE(session_->hasPendingSnapshot());
    EXPECT_EQ(headPhase(), Phase::applied);
    EXPECT_TRUE(lockFree());

    // A failed launch: the record stays "restoring" for recovery, nothing else is written.
    backend_->setting = true;
    backend_->failLaunch = true;
    EXPECT_TRUE(endingOf([&] { restore(); }).other);
    EXPECT_EQ(headPhase(), Phase::restoring);
    EXPECT_TRUE(session_->hasPendingSnapshot());
    EXPECT_TRUE(lockFree());

    // The journal moved on: stale, and the record is no longer this session's.
    journal_->mark(*session_->record(), Phase::abandoned);
    journal_->reserve(vantorel::core::uuidUpper(), runtime_, std::nullopt, false, 1);
    EXPECT_EQ(endingOf([&] { restore(); }).pmset, SleepSwitchError::stale);
    EXPECT_FALSE(session_->hasPendingSnapshot());
    EXPECT_TRUE(lockFree());
}

// ---- Binding and threads ----

TEST_F(SleepSwitchSessionTest, PhysicalOwnerIsBoundOnceToThisDeviceAndIntent) {
    const auto owner = [&](NativePowerResourceOwner::Kind kind) {
        NativePowerResourceOwner o;
        o.id = vantorel::core::uuidUpper();
        o.generation = 2;
        o.runtime = vantorel::core::uuidUpper();
        o.deviceId = kSessionDevice;
        o.kind = kind;
        if (kind == NativePowerResourceOwner::Kind::native) o.intentId = owner_;
        return o;
    };
    using Kind = NativePowerResourceOwner::Kind;
    struct Case {
        const char* name;
        std::function<void(NativePowerResourceOwner&)> change;
        Kind kind;
        Ending expected;
    };
    const Case cases[] = {
        {"human", [](NativePowerResourceOwner&) {}, Kind::human, {}},
        {"native of this intent, other case",
         [&](NativePowerResourceOwner& o) {
             for (char& ch : *o.intentId) ch = char(std::tolower(static_cast<unsigned char>(ch)));
         },
         Kind::native, {}},
        {"native of another intent",
         [](NativePowerResourceOwner& o) { o.intentId = vantorel::core::uuidUpper(); }, Kind::native,
         {SleepSwitchError::stale, {}, false}},
        {"another device", [](NativePowerResourceOwner& o) { o.deviceId = "device-T"; }, Kind::human,
         {SleepSwitchError::stale, {}, false}},
        {"invalid owner", [](NativePowerResourceOwner& o) { o.generation = 0; }, Kind::human,
         {std::nullopt, NativePowerIntentError::invalid, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = makeSession(owner_);
        NativePowerResourceOwner bound = owner(c.kind);
        c.change(bound);
        const Ending ending = endingOf([&] { session_->bindPhysicalOwner(bound); });
        EXPECT_EQ(ending.pmset, c.expected.pmset);
        EXPECT_EQ(ending.lock, c.expected.lock);
        EXPECT_EQ(session_->physicalOwner().has_value(), ending.ok());
        if (ending.ok()) {
            EXPECT_EQ(endingOf([&] { session_->bindPhysicalOwner(owner(Kind::human)); }).pmset,
                      SleepSwitchError::stale);
        }
    }

    // The bound owner goes into the record.
    session_ = makeSession(owner_);
    const NativePowerResourceOwner human = owner(Kind::human);
    session_->bindPhysicalOwner(human);
    backend_->setting = true;
    auto step = enable();
    EXPECT_EQ(journal_->current()->physicalOwner, human);
    step.reset();

    // Binding once a record is held is too late, even for a session that never bound one.
    journal_->database().execute("DELETE FROM pmset_head");
    journal_->database().execute("DELETE FROM pmset_history");
    session_ = makeSession(owner_);
    step = enable();
    EXPECT_EQ(endingOf([&] { session_->bindPhysicalOwner(human); }).pmset, SleepSwitchError::stale);
}

TEST_F(SleepSwitchSessionTest, CallsOffTheMainThreadAreRefused) {
    Ending enableEnding, restoreEnding, bindEnding;
    NativePowerResourceOwner human;
    human.id = vantorel::core::uuidUpper();
    human.runtime = vantorel::core::uuidUpper();
    human.deviceId = kSessionDevice;
    std::thread([&] {
        enableEnding = endingOf([&] { enable(); });
        restoreEnding = endingOf([&] { session_->beginRestore([] {}, launchOnce); });
        bindEnding = endingOf([&] { session_->bindPhysicalOwner(human); });
    }).join();
    EXPECT_EQ(enableEnding.pmset, SleepSwitchError::busy);
    EXPECT_EQ(restoreEnding.pmset, SleepSwitchError::stale);
    EXPECT_EQ(bindEnding.pmset, SleepSwitchError::stale);
    EXPECT_EQ(journal_->current(), std::nullopt);
    EXPECT_EQ(reservations_, 0);
}

}  // namespace sleep_switch_session_tests
