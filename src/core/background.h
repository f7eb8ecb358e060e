#pragma once
// co_await Background(scheduler, work): runs `work` as the scheduler's background work and resumes
// on the main thread with its result.

#include <coroutine>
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

}  // namespace vantorel::core
