#pragma once
// Runs the Qt event loop until a task is done and hands back its result (the result type need
// not be default-constructible).

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <optional>

#include "support/task_runner.h"

namespace vantorel::account::tasks {

// One turn of the event loop that waits up to ms for something to happen.
inline void spinEvents(int ms = 10) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Also runs `idle` between event-loop turns (a test may drive a manual scheduler there).
template <typename T, typename Idle = void (*)()>
std::optional<T> awaitTask(QCoro::Task<T>&& task, int timeoutMs = 20000, Idle idle = [] {}) {
    std::optional<T> result;
    auto runner = vantorel::testing::keepResult(std::move(task), &result);
    QElapsedTimer timer;
    timer.start();
    while (!result && timer.elapsed() < timeoutMs) {
        idle();
        if (!result) spinEvents();
    }
    return result;
}

}  // namespace vantorel::account::tasks
