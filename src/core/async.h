#pragma once
// Main-thread async helpers shared by every area:
// - Liveness: an owner holds one; callbacks capture its token and do nothing once the owner is gone.
// - Cancellation: a signal for one asynchronous exchange; handlers run once when it fires.
// - delay(scheduler, d, cancellation): a wait on the scheduler that ends early, never inline,
//   when the cancellation fires; it answers whether the full time elapsed.

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

#include "core/scheduler.h"

namespace vantorel::core {

class LivenessToken {
public:
    LivenessToken() = default;
    bool alive() const { return !state_.expired(); }
    explicit operator bool() const { return alive(); }

private:
    friend class Liveness;
    explicit LivenessToken(std::weak_ptr<const int> state) : state_(std::move(state)) {}
    std::weak_ptr<const int> state_;
};

// Lives inside its owner (a member); every token taken from it dies with it.
class Liveness {
public:
    Liveness() : state_(std::make_shared<const int>(0)) {}
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;
    LivenessToken token() const { return LivenessToken(state_); }

private:
    std::shared_ptr<const int> state_;
};

class Cancellation {
public:
    // Idempotent; runs every registered handler once.
    void cancel();
    bool isCancelled() const { return cancelled_; }
    // The handler runs on cancel (at once when already cancelled). Returns an id for removeHandler.
    int onCancel(std::function<void()> handler);
    void removeHandler(int id) { handlers_.erase(id); }

private:
    bool cancelled_ = false;
    int nextId_ = 0;
    std::map<int, std::function<void()>> handlers_;
};

// co_await delay(scheduler, 5s, cancellation): true when the time elapsed, false when cancelled
// (before or during the wait). Either way the coroutine resumes from the scheduler's queue.
class CancellableDelay {
public:
    CancellableDelay(Scheduler& scheduler, std::chrono::milliseconds duration, std::shared_ptr<Cancellation> cancellation)
        : scheduler_(scheduler), duration_(duration), cancellation_(std::move(cancellation)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    bool await_resume();

private:
    struct State {
        std::coroutine_handle<> handle;
        bool resumed = false;
        bool cancelled = false;
        TimerHandle timer;
    };
    Scheduler& scheduler_;
    std::chrono::milliseconds duration_;
    std::shared_ptr<Cancellation> cancellation_;
    std::shared_ptr<State> state_;
    int handler_ = 0;
};

inline CancellableDelay delay(Scheduler& scheduler, std::chrono::milliseconds duration,
                              std::shared_ptr<Cancellation> cancellation) {
    return CancellableDelay(scheduler, duration, std::move(cancellation));
}

}  // namespace vantorel::core
