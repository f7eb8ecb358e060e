#pragma once
// Main-thread queue, cancellable delayed calls and background work, behind one interface
// so that production runs on the Qt event loop and tests on virtual time.

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace vantorel::core {

class TimerHandle {
public:
    TimerHandle() = default;
    // Idempotent; a timer cancelled before it fires never runs.
    void cancel();
    // True while the call is scheduled and neither cancelled nor run.
    bool isActive() const;

    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> done{false};
        // What a cancel releases at once (the scheduler's pending wake-up), run once at most.
        std::mutex releaseMutex;
        std::function<void()> release;
    };
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual const Clock& clock() const = 0;
    // Queues fn on the main thread; never runs it inline.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the main thread after delay (measured on the uptime clock).
    virtual TimerHandle callAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // Runs fn on the main thread every interval (at least 1 ms) until cancelled: one timer made
    // once, for polls that would otherwise make a timer per firing.
    virtual TimerHandle callEvery(std::chrono::milliseconds interval, std::function<void()> fn) = 0;
    // Runs work away from the main thread, then queues done on the main thread.
    virtual void runInBackground(std::function<void()> work, std::function<void()> done) = 0;

    // Typed form: the result of work is handed to done on the main thread.
    template <typename Work, typename Done>
    void runInBackgroundFor(Work work, Done done) {
        auto [untypedWork, untypedDone] = handingOver(std::move(work), std::move(done));
        runInBackground(std::move(untypedWork), std::move(untypedDone));
    }

    // Typed work and its done as the untyped pair background work takes: work keeps its result
    // for done.
    template <typename Work, typename Done>
    static std::pair<std::function<void()>, std::function<void()>> handingOver(Work work, Done done) {
        using R = decltype(work());
        auto slot = std::make_shared<std::optional<R>>();
        return {[slot, work = std::move(work)]() mutable { slot->emplace(work()); },
                [slot, done = std::move(done)]() mutable { done(std::move(**slot)); }};
    }
};

// Binds to the Qt event loop of the application's main thread.
class QtScheduler final : public Scheduler {
public:
    explicit QtScheduler(const Clock& clock);
    const Clock& clock() const override { return clock_; }
    void post(std::function<void()> fn) override;
    TimerHandle callAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
    TimerHandle callEvery(std::chrono::milliseconds interval, std::function<void()> fn) override;
    void runInBackground(std::function<void()> work, std::function<void()> done) override;

private:
    const Clock& clock_;
};

// Virtual time: nothing runs until the test drains the queue or advances the clock.
// Background work runs on the draining thread, in queue order, so tests stay deterministic.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(ManualClock& clock);
    ManualScheduler();
    const Clock& clock() const override { return *clock_; }
    ManualClock& manualClock() { return *clock_; }

    void post(std::function<void()> fn) override;
    TimerHandle callAfter(std::chrono::milliseconds delay, std::function<void()> fn) override;
    TimerHandle callEvery(std::chrono::milliseconds interval, std::function<void()> fn) override;
    void runInBackground(std::function<void()> work, std::function<void()> done) override;

    // Runs everything due now, including what those calls queue. Returns how many ran.
    int runPending();
    // Moves virtual time forward, running each timer at its own instant.
    void advance(std::chrono::milliseconds by);
    // Number of queued calls not yet run (cancelled timers excluded; a repeating one counts once).
    size_t pendingCount() const;

private:
    struct Task {
        std::function<void()> fn;
        std::shared_ptr<TimerHandle::State> state;
        int64_t interval = 0;  // repeating when above zero
    };
    bool runOneDue(int64_t now);

    std::unique_ptr<ManualClock> ownedClock_;
    ManualClock* clock_;
    mutable std::mutex mutex_;
    std::multimap<std::pair<int64_t, uint64_t>, Task> queue_;
    uint64_t sequence_ = 0;
};

// co_await delay(scheduler, 45s) inside a QCoro::Task: resumes on the main thread via the scheduler.
struct DelayAwaitable {
    Scheduler& scheduler;
    std::chrono::milliseconds duration;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        scheduler.callAfter(duration, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

inline DelayAwaitable delay(Scheduler& scheduler, std::chrono::milliseconds duration) {
    return DelayAwaitable{scheduler, duration};
}

// Gives up the main thread once: the rest runs as a queued call.
inline DelayAwaitable yieldToMain(Scheduler& scheduler) {
    return DelayAwaitable{scheduler, std::chrono::milliseconds(0)};
}

}  // namespace vantorel::core
