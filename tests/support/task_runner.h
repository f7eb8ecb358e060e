#pragma once
// Running a coroutine task to its end in a test: on virtual time (a manual scheduler), or on the Qt
// event loop in tests that talk to real processes and sockets.

#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

#include "core/scheduler.h"
#include "support/event_loop.h"

namespace vantorel::testing {

// Writes the task's result to `out` once it finishes. A task may outlive the test's wait for it: a
// shared `out` is still there when it writes, a plain one must outlive the task.
template <typename T>
QCoro::Task<> keepResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}
template <typename T>
QCoro::Task<> keepResult(QCoro::Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

// Runs what is due now, then virtual time in steps, until the task has finished (at most `limit`
// of virtual time); its result, or none.
template <typename T>
std::optional<T> runTask(core::ManualScheduler& scheduler, QCoro::Task<T>&& task,
                         std::chrono::milliseconds limit = std::chrono::minutes(1),
                         std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    auto result = std::make_shared<std::optional<T>>();
    keepResult(std::move(task), result);
    scheduler.runPending();
    for (auto waited = std::chrono::milliseconds(0); !*result && waited < limit; waited += step) scheduler.advance(step);
    if (!*result) return std::nullopt;
    return std::move(*result);
}

// Runs the Qt event loop until the task has finished, at most `ms`; its result, or none.
template <typename T>
std::optional<T> finish(QCoro::Task<T>&& task, int ms = 15000) {
    auto result = std::make_shared<std::optional<T>>();
    keepResult(std::move(task), result);
    waitUntil([&] { return result->has_value(); }, ms);
    if (!*result) return std::nullopt;
    return std::move(*result);
}

}  // namespace vantorel::testing
