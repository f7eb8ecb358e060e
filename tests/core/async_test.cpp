// Liveness tokens, cancellation and the cancellable delay, on virtual time.
#include "core/async.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using vantorel::core::Cancellation;
using vantorel::core::Liveness;
using vantorel::core::LivenessToken;
using vantorel::core::ManualScheduler;

namespace {

TEST(Liveness, TokensDieWithTheirOwner) {
    EXPECT_FALSE(LivenessToken().alive());
    auto owner = std::make_unique<Liveness>();
    const LivenessToken token = owner->token();
    const LivenessToken copy = token;
    EXPECT_TRUE(token.alive());
    EXPECT_TRUE(static_cast<bool>(copy));

    // The usual shape: a queued callback that must do nothing once its owner is gone.
    ManualScheduler s;
    int ran = 0;
    s.post([token, &ran] {
        if (token) ++ran;
    });
    owner.reset();
    s.runPending();
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(token.alive());
    EXPECT_FALSE(copy.alive());

    // A new owner's tokens are unrelated to the old ones.
    Liveness next;
    EXPECT_TRUE(next.token().alive());
    EXPECT_FALSE(token.alive());
}

TEST(Cancellation, HandlersRunOnceInOrderAndRemovedOnesNever) {
    Cancellation c;
    std::vector<int> ran;
    c.onCancel([&] { ran.push_back(1); });
    const int removed = c.onCancel([&] { ran.push_back(2); });
    c.onCancel([&] { ran.push_back(3); });
    c.removeHandler(removed);
    EXPECT_FALSE(c.isCancelled());
    EXPECT_TRUE(ran.empty());

    c.cancel();
    EXPECT_TRUE(c.isCancelled());
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    c.cancel();  // idempotent
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));

    // Registered after the fact: runs at once.
    c.onCancel([&] { ran.push_back(4); });
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

TEST(Cancellation, HandlerRegisteredWhileCancellingRunsAtOnce) {
    Cancellation c;
    std::vector<int> ran;
    c.onCancel([&] {
        ran.push_back(1);
        c.onCancel([&] { ran.push_back(2); });
    });
    c.cancel();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A handler may end the life of whatever registered a later handler; that one removes its
// handler as it goes and must then not run.
TEST(Cancellation, HandlerRemovedByAnEarlierHandlerDoesNotRun) {
    Cancellation c;
    auto target = std::make_unique<int>(7);
    int seen = 0;
    int second = 0;
    c.onCancel([&] {
        target.reset();
        c.removeHandler(second);
    });
    second = c.onCancel([&] { seen = target ? *target : -1; });
    c.cancel();
    EXPECT_EQ(seen, 0);
}

QCoro::Task<bool> wait(ManualScheduler& s, std::chrono::milliseconds d, std::shared_ptr<Cancellation> c,
                       std::vector<int>& trace) {
    trace.push_back(1);
    const bool elapsed = co_await vantorel::core::delay(s, d, std::move(c));
    trace.push_back(2);
    co_return elapsed;
}

struct Waiter {
    ManualScheduler scheduler;
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    std::vector<int> trace;
    std::optional<bool> result;
    int results = 0;

    void start(std::chrono::milliseconds d) {
        wait(scheduler, d, cancellation, trace).then([this](bool elapsed) {
            result = elapsed;
            ++results;
        });
    }
};

TEST(CancellableDelay, FullTimeElapsedAnswersTrue) {
    Waiter w;
    const int64_t start = w.scheduler.clock().uptimeMillis();
    w.start(5s);
    EXPECT_EQ(w.trace, (std::vector<int>{1}));
    w.scheduler.advance(4'999ms);
    EXPECT_FALSE(w.result.has_value());
    w.scheduler.advance(1ms);
    ASSERT_EQ(w.result, true);
    EXPECT_EQ(w.scheduler.clock().uptimeMillis() - start, 5000);

    // The wait is over: cancelling now changes nothing.
    w.cancellation->cancel();
    w.scheduler.advance(10s);
    EXPECT_EQ(w.results, 1);
    EXPECT_EQ(w.result, true);
}

TEST(CancellableDelay, CancelledDuringTheWaitResumesFromTheQueueWithFalse) {
    Waiter w;
    w.start(5s);
    w.scheduler.advance(2s);
    w.cancellation->cancel();
    // Not inline: the coroutine is still suspended when cancel() returns.
    EXPECT_EQ(w.trace, (std::vector<int>{1}));
    EXPECT_FALSE(w.result.has_value());
    // Only the queued resumption is left; the timer is gone.
    EXPECT_EQ(w.scheduler.pendingCount(), 1u);
    w.scheduler.runPending();
    EXPECT_EQ(w.trace, (std::vector<int>{1, 2}));
    EXPECT_EQ(w.result, false);
    EXPECT_EQ(w.scheduler.pendingCount(), 0u);

    // The original instant passes without a second resumption.
    w.scheduler.advance(10s);
    EXPECT_EQ(w.results, 1);
    EXPECT_EQ(w.trace, (std::vector<int>{1, 2}));
}

TEST(CancellableDelay, AlreadyCancelledAnswersFalseThroughTheQueue) {
    Waiter w;
    w.cancellation->cancel();
    w.start(5s);
    EXPECT_FALSE(w.result.has_value());
    EXPECT_EQ(w.scheduler.pendingCount(), 1u);
    w.scheduler.runPending();
    EXPECT_EQ(w.result, false);
    w.scheduler.advance(10s);
    EXPECT_EQ(w.results, 1);
}

TEST(CancellableDelay, OneCancellationEndsEveryWaitOnIt) {
    ManualScheduler s;
    auto c = std::make_shared<Cancellation>();
    std::vector<int> traceA, traceB;
    std::vector<bool> results;
    wait(s, 5s, c, traceA).then([&](bool v) { results.push_back(v); });
    wait(s, 9s, c, traceB).then([&](bool v) { results.push_back(v); });
    s.advance(1s);
    c->cancel();
    EXPECT_TRUE(results.empty());
    s.runPending();
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
    s.advance(20s);
    EXPECT_EQ(results.size(), 2u);
}

TEST(CancellableDelay, WithoutACancellationItIsAPlainDelay) {
    ManualScheduler s;
    std::vector<int> trace;
    std::optional<bool> result;
    wait(s, 3s, nullptr, trace).then([&](bool v) { result = v; });
    s.advance(2'999ms);
    EXPECT_FALSE(result.has_value());
    s.advance(1ms);
    EXPECT_EQ(result, true);
}

}  // namespace
