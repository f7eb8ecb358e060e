#include "core/scheduler.h"
#include "core/background.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vantorel::core::ManualScheduler;

namespace {

TEST(ManualScheduler, PostIsQueuedNeverInline) {
    ManualScheduler s;
    std::vector<int> order;
    s.post([&] {
        order.push_back(1);
        s.post([&] { order.push_back(3); });
    });
    order.push_back(0);
    s.post([&] { order.push_back(2); });
    EXPECT_TRUE(order == std::vector<int>({0}));
    s.runPending();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ManualScheduler, TimersRunAtTheirOwnInstantInOrder) {
    ManualScheduler s;
    std::vector<std::pair<int, int64_t>> fired;
    const int64_t start = s.clock().uptimeMillis();
    auto at = [&](int id) { return [&, id] { fired.emplace_back(id, s.clock().uptimeMillis() - start); }; };
    s.callAfter(300ms, at(3));
    s.callAfter(100ms, at(1));
    auto cancelled = s.callAfter(200ms, at(2));
    s.callAfter(100ms, at(11));  // same instant: registration order
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isActive());
    s.advance(250ms);
    EXPECT_EQ(fired, (std::vector<std::pair<int, int64_t>>{{1, 100}, {11, 100}}));
    s.advance(50ms);
    EXPECT_EQ(fired.back(), (std::pair<int, int64_t>{3, 300}));
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(ManualScheduler, TimerSetFromATimerFiresWithinTheSameAdvance) {
    ManualScheduler s;
    int64_t secondAt = -1;
    const int64_t start = s.clock().uptimeMillis();
    s.callAfter(10ms, [&] { s.callAfter(10ms, [&] { secondAt = s.clock().uptimeMillis() - start; }); });
    s.advance(30ms);
    EXPECT_EQ(secondAt, 20);
    EXPECT_EQ(s.clock().uptimeMillis() - start, 30);
}

TEST(ManualScheduler, RepeatingCallFiresEveryIntervalUntilCancelled) {
    ManualScheduler s;
    const int64_t start = s.clock().uptimeMillis();
    std::vector<int64_t> fired;
    vantorel::core::TimerHandle every;
    every = s.callEvery(1000ms, [&] {
        fired.push_back(s.clock().uptimeMillis() - start);
        if (fired.size() == 3) every.cancel();  // from inside its own firing
    });
    s.advance(2500ms);
    EXPECT_EQ(fired, (std::vector<int64_t>{1000, 2000}));
    EXPECT_TRUE(every.isActive());
    EXPECT_EQ(s.pendingCount(), 1u);
    s.advance(5000ms);
    EXPECT_EQ(fired, (std::vector<int64_t>{1000, 2000, 3000}));
    EXPECT_FALSE(every.isActive());
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(ManualScheduler, BackgroundResultReturnsThroughTheQueue) {
    ManualScheduler s;
    int result = 0;
    s.runInBackgroundFor([] { return 42; }, [&](int v) { result = v; });
    EXPECT_EQ(result, 0);
    s.runPending();
    EXPECT_EQ(result, 42);
}

// One piece at a time, in order: the next piece's work starts only after the last one's done ran,
// a piece given from a done waits its turn, and a lane that goes drops what has not run.
TEST(BackgroundLane, RunsOnePieceAtATimeInTheOrderGiven) {
    ManualScheduler s;
    std::vector<std::string> steps;
    auto lane = std::make_unique<vantorel::core::BackgroundLane>(s);
    const auto piece = [&](std::string name) {
        lane->run([&steps, name] { steps.push_back("work " + name); return name; },
                  [&steps](std::string done) { steps.push_back("done " + done); });
    };
    piece("a");
    lane->run([&] { steps.push_back("work b"); return 2; },
              [&](int) {
                  steps.push_back("done b");
                  piece("d");  // given from a done: after c
              });
    piece("c");
    EXPECT_EQ(lane->pending(), 3u);
    EXPECT_TRUE(steps.empty()) << "nothing runs where it is given";
    s.runPending();
    EXPECT_EQ(steps, (std::vector<std::string>{"work a", "done a", "work b", "done b", "work c", "done c", "work d",
                                               "done d"}));
    EXPECT_EQ(lane->pending(), 0u);

    steps.clear();
    piece("e");
    piece("f");
    ASSERT_EQ(s.pendingCount(), 1u) << "only e is under way";
    lane.reset();  // e's work is under way: it finishes, but nothing comes back and f never starts
    s.runPending();
    EXPECT_EQ(steps, (std::vector<std::string>{"work e"}));
}

QCoro::Task<int> waitAndAdd(ManualScheduler& s, int value) {
    co_await vantorel::core::delay(s, 45s);
    co_return value + 1;
}

TEST(ManualScheduler, CoroutineAwaitsVirtualTimeWithoutRealWaiting) {
    ManualScheduler s;
    QElapsedTimer real;
    real.start();
    std::optional<int> result;
    waitAndAdd(s, 41).then([&](int v) { result = v; });
    s.advance(44'999ms);
    EXPECT_FALSE(result.has_value());
    s.advance(1ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 42);
    EXPECT_LT(real.elapsed(), 1000);
}

TEST(QtScheduler, DelayedCallAndBackgroundWorkReturnToMainThread) {
    vantorel::core::SystemClock clock;
    vantorel::core::QtScheduler s(clock);
    bool timerOnMain = false, doneOnMain = false, workOffMain = false;
    int finished = 0;
    s.callAfter(1ms, [&] {
        timerOnMain = QThread::currentThread() == qApp->thread();
        ++finished;
    });
    s.runInBackground([&] { workOffMain = QThread::currentThread() != qApp->thread(); },
                      [&] {
                          doneOnMain = QThread::currentThread() == qApp->thread();
                          ++finished;
                      });
    auto cancelled = s.callAfter(1ms, [&] { finished += 100; });
    cancelled.cancel();
    QElapsedTimer t;
    t.start();
    while (finished < 2 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(timerOnMain);
    EXPECT_TRUE(doneOnMain);
    EXPECT_TRUE(workOffMain);
}

// A cancelled call takes its timer with it, so nothing wakes the process at the instant it was
// due: cancelled on the main thread, from another thread, or before its timer even started. A
// call that ran leaves no timer either.
TEST(QtScheduler, CancelledAndFiredCallsLeaveNoTimerArmed) {
    auto armed = [] {
        int n = 0;
        for (auto* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) n += timer->isActive();
        return n;
    };
    auto settle = [] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    settle();
    const int before = armed();
    vantorel::core::SystemClock clock;
    vantorel::core::QtScheduler s(clock);
    int ran = 0;
    auto onMain = s.callAfter(1h, [&] { ++ran; });
    auto fromWorker = s.callAfter(1h, [&] { ++ran; });
    EXPECT_EQ(armed(), before + 2);
    onMain.cancel();
    EXPECT_EQ(armed(), before + 1);
    std::thread([&] { fromWorker.cancel(); }).join();
    std::thread([&] { s.callAfter(1h, [&] { ++ran; }).cancel(); }).join();
    vantorel::core::TimerHandle queued;
    std::thread([&] { queued = s.callAfter(1h, [&] { ++ran; }); }).join();
    settle();
    EXPECT_EQ(armed(), before + 1);  // only the worker's call left running
    EXPECT_FALSE(onMain.isActive());
    EXPECT_FALSE(fromWorker.isActive());

    auto fired = s.callAfter(0ms, [&] { ran += 10; });
    QElapsedTimer t;
    t.start();
    while (ran < 10 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    settle();
    EXPECT_EQ(ran, 10);
    EXPECT_FALSE(fired.isActive());
    fired.cancel();  // after it ran: nothing to release, nothing breaks
    EXPECT_EQ(armed(), before + 1);
    queued.cancel();
    EXPECT_EQ(armed(), before);
}

// A repeating call runs on one timer from its first firing to its cancel, then leaves none.
TEST(QtScheduler, RepeatingCallKeepsOneTimerUntilCancelled) {
    auto timers = [] { return qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly); };
    auto settle = [] {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    settle();
    const auto before = timers();
    vantorel::core::SystemClock clock;
    vantorel::core::QtScheduler s(clock);
    std::vector<QList<QTimer*>> seen;
    auto every = s.callEvery(2ms, [&] { seen.push_back(timers()); });
    QElapsedTimer t;
    t.start();
    while (seen.size() < 4 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_GE(seen.size(), 4u);
    for (const auto& list : seen) EXPECT_EQ(list, seen.front());
    EXPECT_EQ(seen.front().size(), before.size() + 1);
    EXPECT_TRUE(every.isActive());
    every.cancel();
    const auto count = seen.size();
    settle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    settle();
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(timers().size(), before.size());
}

// Whole-second polls share the process's wake-up on the second; shorter ones keep their precision.
TEST(QtScheduler, WholeSecondRepeatingCallsFireOnTheSecond) {
    vantorel::core::SystemClock clock;
    vantorel::core::QtScheduler s(clock);
    const struct {
        std::chrono::milliseconds interval;
        Qt::TimerType type;
    } cases[] = {{1000ms, Qt::VeryCoarseTimer}, {5000ms, Qt::VeryCoarseTimer}, {200ms, Qt::PreciseTimer},
                 {1500ms, Qt::PreciseTimer}};
    for (const auto& c : cases) {
        const auto before = qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        auto every = s.callEvery(c.interval, [] {});
        QTimer* made = nullptr;
        for (auto* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
            if (!before.contains(timer)) made = timer;
        ASSERT_TRUE(made) << c.interval.count();
        EXPECT_EQ(made->timerType(), c.type) << c.interval.count();
        every.cancel();
    }
    auto once = s.callAfter(1000ms, [] {});
    for (auto* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
        if (timer->isActive()) {
            EXPECT_EQ(timer->timerType(), Qt::PreciseTimer) << "a one-shot keeps its instant";
        }
    }
    once.cancel();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
