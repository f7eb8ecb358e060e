#include "operation_handlers/native_desktop_operation_controller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/unique_fd.h"
#include "input/native_input_ownership_journal.h"
#include "support/temp_home.h"

#include "operation_handlers/handler_fixtures.h"

namespace vantorel::operations {
namespace {

using authority::NativeOperationEffectResult;
using authority::NativeOperationEvidence;
using authority::NativeOperationState;
using fixtures::Dispatch;
using fixtures::thrownBy;
using input::NativeInputOwnershipJournal;
using Call = fixtures::RecordingOutcomeJournal::Call;
using fixtures::kCallbackFailed;
using fixtures::kCallbackSucceeded;
using fixtures::kStartAccepted;
using fixtures::kStartSucceeded;
using protocol::NativeTypedOperation;
using Signal = NativeDesktopOperationSignal;

constexpr const char* kFocus = R"({"windowId":"12"})";

const NativeOperationEffectResult kAccepted{NativeOperationEffectResult::Kind::accepted, std::nullopt};
const NativeOperationEffectResult kSucceeded{NativeOperationEffectResult::Kind::succeeded, std::nullopt};

class DesktopOperationControllerTest : public ::testing::Test {
protected:
    using Start = NativeDesktopOperationController::Start;

    // A start that makes one fence step, keeps the signal callback, and answers `result`.
    Start stepping(NativeOperationEffectResult result, std::optional<Signal> signalNow = std::nullopt) {
        return [this, result, signalNow](NativeEffectFence& fence, const NativeDesktopOperationSignalCallback& signal) {
            fence.step({}, [] {});
            callbacks.push_back(signal);
            if (signalNow) signal(*signalNow);
            return result;
        };
    }

    NativeOperationEffectResult perform(Dispatch& dispatch, const Start& start) {
        return dispatch.run([&](NativeEffectFence& fence, const std::shared_ptr<NativeOperationCompletion>& completion) {
            return controller->perform(dispatch.operation, fence, completion, start);
        });
    }

    input::NativeInputSnapshot state() { return journal->snapshot(); }
    bool reserved() { return state().operationPending; }

    // Rewrites the journal file as another writer would (the lock file stays).
    void replaceFile(const input::NativeInputSnapshot& snapshot) {
        std::ofstream out(folder() / NativeInputOwnershipJournal::kFile, std::ios::binary | std::ios::trunc);
        out << *input::encodeSnapshot(snapshot);
    }
    // Holds the journal's file lock through another open file, as another process would.
    core::UniqueFd holdLock() {
        core::UniqueFd fd(::open((folder() / NativeInputOwnershipJournal::kLockFile).c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }
    std::filesystem::path folder() const { return dir.path() / "input"; }

    core::ManualScheduler scheduler;
    testing::TempDir dir;
    std::shared_ptr<NativeInputOwnershipJournal> journal = NativeInputOwnershipJournal::open(folder());
    int journalsOpened = 0;
    bool separateJournals = false;
    std::shared_ptr<NativeDesktopOperationController> controller = NativeDesktopOperationController::make(
        {[this] {
             ++journalsOpened;
             if (!separateJournals) return journal;
             return NativeInputOwnershipJournal::open(dir.path() / ("extra-" + std::to_string(journalsOpened)));
         },
         [this](std::function<void()> work) { scheduler.post(std::move(work)); }});
    std::vector<NativeDesktopOperationSignalCallback> callbacks;
};

TEST_F(DesktopOperationControllerTest, ReservesWhileTheEffectRunsAndSettlesEachOutcome) {
    // A synchronous success: the reservation is released, the completion is left to the dispatcher.
    {
        Dispatch dispatch(scheduler, "focus", kFocus);
        bool heldDuringStart = false;
        const auto result = perform(dispatch, [&](NativeEffectFence& fence, const NativeDesktopOperationSignalCallback&) {
            heldDuringStart = thrownBy([&] { journal->snapshot(); }) == "input:busy";
            fence.step({}, [] {});
            return kSucceeded;
        });
        EXPECT_EQ(result, kSucceeded);
        EXPECT_TRUE(heldDuringStart);
        EXPECT_TRUE(reserved());
        scheduler.runPending();
        EXPECT_FALSE(state().operation.has_value());
        EXPECT_EQ(controller->pendingCount(), 0u);
        EXPECT_EQ(dispatch.calls(), std::vector<Call>{kStartSucceeded});
    }
    // Accepted, then a late success: the completion hears it, then the reservation goes.
    {
        Dispatch dispatch(scheduler, "focus", kFocus);
        EXPECT_EQ(perform(dispatch, stepping(kAccepted)), kAccepted);
        scheduler.runPending();
        EXPECT_TRUE(reserved());
        EXPECT_EQ(controller->pendingCount(), 1u);
        callbacks.back()(Signal::settled(true));
        scheduler.runPending();
        EXPECT_FALSE(state().operation.has_value());
        EXPECT_EQ(controller->pendingCount(), 0u);
        EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackSucceeded}));
        // Later callbacks of a forgotten operation change nothing.
        callbacks.back()(Signal::uncertain());
        scheduler.runPending();
        EXPECT_EQ(dispatch.calls().size(), 2u);
    }
}

TEST_F(DesktopOperationControllerTest, SignalsDuringStartAreQueuedAndTheFirstSettledValueStays) {
    struct Case {
        const char* name;
        std::vector<Signal> duringStart;
        std::vector<Call> expected;
    };
    const std::vector<Case> cases = {
        {"settled true", {Signal::settled(true)}, {kStartAccepted, kCallbackSucceeded}},
        {"settled kept over later", {Signal::settled(false), Signal::settled(true), Signal::uncertain()},
         {kStartAccepted, kCallbackFailed}},
        {"uncertain replaced", {Signal::uncertain(), Signal::settled(true)}, {kStartAccepted, kCallbackSucceeded}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dispatch dispatch(scheduler, "focus", kFocus);
        bool deliveredDuringStart = false;
        perform(dispatch, [&](NativeEffectFence& fence, const NativeDesktopOperationSignalCallback& signal) {
            fence.step({}, [] {});
            for (const auto& s : c.duringStart) signal(s);
            deliveredDuringStart = !dispatch.calls().empty();
            return kAccepted;
        });
        EXPECT_FALSE(deliveredDuringStart);
        // Opened with accepted before the queued delivery ran.
        EXPECT_EQ(dispatch.calls(), std::vector<Call>{kStartAccepted});
        scheduler.runPending();
        EXPECT_EQ(dispatch.calls(), c.expected);
        EXPECT_FALSE(state().operation.has_value());
        EXPECT_EQ(controller->pendingCount(), 0u);
    }
}

TEST_F(DesktopOperationControllerTest, UncertainReportsFailureButKeepsTheReservationUntilSettled) {
    Dispatch dispatch(scheduler, "focus", kFocus);
    perform(dispatch, stepping(kAccepted));
    callbacks.back()(Signal::uncertain());
    scheduler.runPending();
    EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackFailed}));
    EXPECT_TRUE(reserved());
    EXPECT_EQ(controller->pendingCount(), 1u);

    // A late success cannot turn the reported failure round; it releases the reservation.
    callbacks.back()(Signal::settled(true));
    scheduler.runPending();
    for (const auto& call : dispatch.calls()) EXPECT_NE(call.state, NativeOperationState::succeeded);
    EXPECT_EQ(dispatch.calls().back(), kCallbackFailed);
    EXPECT_FALSE(state().operation.has_value());
    EXPECT_EQ(controller->pendingCount(), 0u);
}

TEST_F(DesktopOperationControllerTest, AThrowReleasesAtOnceOnlyWhenNoStepBegan) {
    {
        Dispatch dispatch(scheduler, "focus", kFocus);
        EXPECT_EQ(thrownBy([&] {
                      perform(dispatch, [](NativeEffectFence&, const NativeDesktopOperationSignalCallback&)
                                            -> NativeOperationEffectResult { throw std::runtime_error("before"); });
                  }),
                  "other:before");
        scheduler.runPending();
        EXPECT_FALSE(state().operation.has_value());
        EXPECT_EQ(controller->pendingCount(), 0u);
        EXPECT_TRUE(dispatch.calls().empty());
    }
    {
        Dispatch dispatch(scheduler, "focus", kFocus);
        EXPECT_EQ(thrownBy([&] {
                      perform(dispatch, [](NativeEffectFence& fence, const NativeDesktopOperationSignalCallback&)
                                            -> NativeOperationEffectResult {
                          fence.step({}, [] {});
                          throw std::runtime_error("after");
                      });
                  }),
                  "other:after");
        scheduler.runPending();
        EXPECT_TRUE(reserved());
        EXPECT_EQ(controller->pendingCount(), 1u);
        EXPECT_TRUE(dispatch.calls().empty());
        // Recovery found the reservation still pending: nothing changes.
        controller->reconcileAfterRecovery();
        scheduler.runPending();
        EXPECT_EQ(controller->pendingCount(), 1u);
    }
}

TEST_F(DesktopOperationControllerTest, RefusesWithoutRegisteringWhenFullOffThreadOrNotOwner) {
    separateJournals = true;
    std::vector<std::unique_ptr<Dispatch>> running;
    for (int i = 0; i < 16; ++i) {
        running.push_back(std::make_unique<Dispatch>(scheduler, "focus", kFocus));
        EXPECT_EQ(perform(*running.back(), stepping(kAccepted)), kAccepted);
    }
    const int opened = journalsOpened;
    Dispatch seventeenth(scheduler, "focus", kFocus);
    EXPECT_EQ(thrownBy([&] { perform(seventeenth, stepping(kAccepted)); }), "input:unavailable");
    EXPECT_EQ(journalsOpened, opened);
    EXPECT_EQ(seventeenth.steps, 0);
    callbacks.front()(Signal::settled(true));
    scheduler.runPending();
    EXPECT_EQ(controller->pendingCount(), 15u);

    // Off the main thread.
    Dispatch offThread(scheduler, "focus", kFocus);
    std::string outcome;
    std::thread([&] {
        outcome = thrownBy([&] { controller->perform(offThread.operation, *offThread.fence, offThread.completion, {}); });
    }).join();
    EXPECT_EQ(outcome, "input:unavailable");
    EXPECT_EQ(controller->pendingCount(), 15u);
}

TEST_F(DesktopOperationControllerTest, ABusyOrOwnedJournalStopsTheEffect) {
    // Another holder of the file lock.
    {
        const auto held = holdLock();
        Dispatch dispatch(scheduler, "focus", kFocus);
        EXPECT_EQ(thrownBy([&] { perform(dispatch, stepping(kSucceeded)); }), "input:busy");
        EXPECT_EQ(dispatch.steps, 0);
        EXPECT_EQ(controller->pendingCount(), 0u);
    }
    // A human owner.
    journal->admit(fixtures::inputOwner());
    Dispatch dispatch(scheduler, "focus", kFocus);
    EXPECT_EQ(thrownBy([&] { perform(dispatch, stepping(kSucceeded)); }), "input:ownership");
    EXPECT_EQ(dispatch.steps, 0);
    EXPECT_EQ(controller->pendingCount(), 0u);
}

TEST_F(DesktopOperationControllerTest, AFailedReleaseStaysUntilRetried) {
    Dispatch dispatch(scheduler, "focus", kFocus);
    perform(dispatch, stepping(kAccepted));
    int refusals = 1;
    NativeInputOwnershipJournal::setSaveStepHookForTesting([&](std::string_view step) {
        if (step == "temp created" && refusals > 0) {
            --refusals;
            throw std::runtime_error("disk full");
        }
    });
    callbacks.back()(Signal::settled(true));
    scheduler.runPending();
    EXPECT_TRUE(reserved());
    EXPECT_EQ(controller->pendingCount(), 1u);

    controller->retrySettlements();
    scheduler.runPending();
    NativeInputOwnershipJournal::setSaveStepHookForTesting({});
    EXPECT_FALSE(state().operation.has_value());
    EXPECT_EQ(controller->pendingCount(), 0u);
    EXPECT_EQ(dispatch.calls(), (std::vector<Call>{kStartAccepted, kCallbackSucceeded}));
}

TEST_F(DesktopOperationControllerTest, ReconciliationSettlesWhatTheJournalNoLongerHolds) {
    separateJournals = false;
    // Waiting on a late outcome when the journal was cleared by a recovery.
    Dispatch cleared(scheduler, "focus", kFocus);
    perform(cleared, stepping(kAccepted));

    // A locked journal is skipped.
    {
        const auto held = holdLock();
        replaceFile(input::NativeInputSnapshot{});
        controller->reconcileAfterRecovery();
        scheduler.runPending();
        EXPECT_EQ(controller->pendingCount(), 1u);
    }
    controller->reconcileAfterRecovery();
    scheduler.runPending();
    EXPECT_EQ(controller->pendingCount(), 0u);
    EXPECT_EQ(cleared.calls(), (std::vector<Call>{kStartAccepted, kCallbackFailed}));

    // Replaced by another operation: settled as well, and the other one is left alone.
    Dispatch replaced(scheduler, "focus", kFocus);
    perform(replaced, stepping(kAccepted));
    auto other = state();
    other.operation->id = "50000000-0000-4000-8000-000000000000";
    replaceFile(other);
    controller->reconcileAfterRecovery();
    scheduler.runPending();
    EXPECT_EQ(controller->pendingCount(), 0u);
    EXPECT_EQ(replaced.calls(), (std::vector<Call>{kStartAccepted, kCallbackFailed}));
    EXPECT_EQ(state(), other);
}

}  // namespace
}  // namespace vantorel::operations
