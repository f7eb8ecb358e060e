#pragma once
// co_await Background(scheduler, work): runs `work` as the scheduler's background work and resumes
// on the main thread with its result. BackgroundLane: background work taken one piece at a time.

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/scheduler.h"

namespace vantorel::core {

// The awaitable only shares its state, so copies of it (GCC copies co_await operands) are harmless.
template <typename R>
struct Background {
    struct State {
        std::function<R()> work;
        std::optional<R> result;
    };

    template <typename F>
    Background(Scheduler& scheduler, F work)
        : scheduler(&scheduler), state(std::make_shared<State>(State{std::move(work), std::nullopt})) {}

    Scheduler* scheduler;
    std::shared_ptr<State> state;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        scheduler->runInBackground([state = state] { state->result.emplace(state->work()); },
                                   [handle] { handle.resume(); });
    }
    R await_resume() { return std::move(*state->result); }
};

template <typename F>
Background(Scheduler&, F) -> Background<std::invoke_result_t<F&>>;

// Background work run one piece at a time, in the order given: commands that must reach a device
// in order (a mute, then an unmute) stay off the main thread without two of them overlapping. A
// piece's `done` runs on the main thread with its result before the next piece starts. Main thread
// only. When the lane goes, pieces not started are dropped and the running one's `done` never runs.
class BackgroundLane {
public:
    explicit BackgroundLane(Scheduler& scheduler);
    ~BackgroundLane();
    BackgroundLane(const BackgroundLane&) = delete;
    BackgroundLane& operator=(const BackgroundLane&) = delete;

    template <typename Work, typename Done>
    void run(Work work, Done done) {
        auto [untypedWork, untypedDone] = Scheduler::handingOver(std::move(work), std::move(done));
        enqueue(std::move(untypedWork), std::move(untypedDone));
    }
    // Pieces given and not yet done, the running one included.
    std::size_t pending() const;
    // Pieces given and not yet started.
    std::size_t waiting() const;

private:
    struct Piece {
        std::function<void()> work;
        std::function<void()> done;
    };
    struct Queue {
        Scheduler* scheduler;
        std::deque<Piece> pieces;
        bool running = false;
        bool gone = false;
    };
    void enqueue(std::function<void()> work, std::function<void()> done);
    static void startNext(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Queue> queue_;
};

}  // namespace vantorel::core
