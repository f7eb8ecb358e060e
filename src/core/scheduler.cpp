#include "core/scheduler.h"

#include <algorithm>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "core/main_thread.h"

namespace vantorel::core {

void TimerHandle::cancel() {
    if (!state_ || state_->cancelled.exchange(true)) return;
    std::function<void()> release;
    {
        std::lock_guard lock(state_->releaseMutex);
        release = std::move(state_->release);
    }
    if (release) release();
}

bool TimerHandle::isActive() const { return state_ && !state_->cancelled && !state_->done; }

// ---- Qt ----

QtScheduler::QtScheduler(const Clock& clock) : clock_(clock) {}

void QtScheduler::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

namespace {

// One QTimer for a call: single-shot (deleted once fired) or repeating until cancelled.
TimerHandle armQtTimer(std::chrono::milliseconds delay, bool repeating, std::function<void()> fn,
                       Qt::TimerType type = Qt::PreciseTimer) {
    auto state = std::make_shared<TimerHandle::State>();
    auto fire = [state, repeating, fn = std::move(fn)] {
        if (repeating) {
            if (!state->cancelled) fn();
            return;
        }
        if (state->cancelled.exchange(true)) return;
        state->done = true;
        fn();
    };
    // A cancelled call stops its timer too, so it no longer wakes the process when it was due:
    // views and watchdogs re-arm their timers far more often than they let them fire.
    auto start = [state, delay, repeating, type, fire = std::move(fire)]() mutable {
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(!repeating);
        timer->setTimerType(type);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, repeating, fire = std::move(fire)] {
            if (!repeating) timer->deleteLater();
            fire();
        });
        {
            std::lock_guard lock(state->releaseMutex);
            if (state->cancelled) {
                delete timer;
                return;
            }
            state->release = [timer = QPointer<QTimer>(timer)] {
                auto stop = [timer] {
                    if (!timer) return;
                    timer->stop();
                    timer->deleteLater();
                };
                if (isMainThread()) {
                    stop();
                } else {
                    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(stop), Qt::QueuedConnection);
                }
            };
        }
        timer->start(delay);
    };
    if (isMainThread()) {
        start();
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(start), Qt::QueuedConnection);
    }
    return TimerHandle(state);
}

}  // namespace

TimerHandle QtScheduler::callAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    return armQtTimer(std::max(delay, std::chrono::milliseconds(0)), false, std::move(fn));
}

TimerHandle QtScheduler::callEvery(std::chrono::milliseconds interval, std::function<void()> fn) {
    // Polls of whole seconds fire on the second, all in one wake-up of the process, instead of each
    // waking it at its own phase (the first firing may come up to a second early).
    const bool wholeSeconds = interval.count() >= 1000 && interval.count() % 1000 == 0;
    return armQtTimer(std::max(interval, std::chrono::milliseconds(1)), true, std::move(fn),
                      wholeSeconds ? Qt::VeryCoarseTimer : Qt::PreciseTimer);
}

void QtScheduler::runInBackground(std::function<void()> work, std::function<void()> done) {
    QThreadPool::globalInstance()->start([this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        post(std::move(done));
    });
}

// ---- Manual ----

ManualScheduler::ManualScheduler(ManualClock& clock) : clock_(&clock) {}

ManualScheduler::ManualScheduler() : ownedClock_(std::make_unique<ManualClock>()), clock_(ownedClock_.get()) {}

void ManualScheduler::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.emplace(std::make_pair(clock_->uptimeMillis(), sequence_++),
                   Task{std::move(fn), std::make_shared<TimerHandle::State>()});
}

TimerHandle ManualScheduler::callAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    std::lock_guard lock(mutex_);
    int64_t due = clock_->uptimeMillis() + std::max<int64_t>(0, delay.count());
    queue_.emplace(std::make_pair(due, sequence_++), Task{std::move(fn), state});
    return TimerHandle(state);
}

TimerHandle ManualScheduler::callEvery(std::chrono::milliseconds interval, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    const int64_t every = std::max<int64_t>(1, interval.count());
    std::lock_guard lock(mutex_);
    queue_.emplace(std::make_pair(clock_->uptimeMillis() + every, sequence_++), Task{std::move(fn), state, every});
    return TimerHandle(state);
}

void ManualScheduler::runInBackground(std::function<void()> work, std::function<void()> done) {
    post([this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        post(std::move(done));
    });
}

bool ManualScheduler::runOneDue(int64_t now) {
    Task task;
    int64_t due = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = queue_.begin();
        if (it == queue_.end() || it->first.first > now) return false;
        due = it->first.first;
        task = std::move(it->second);
        queue_.erase(it);
    }
    if (task.interval > 0) {
        if (task.state->cancelled) return true;
        task.fn();
        if (task.state->cancelled) return true;
        std::lock_guard lock(mutex_);
        const int64_t next = due + task.interval;
        queue_.emplace(std::make_pair(next, sequence_++), std::move(task));
        return true;
    }
    if (task.state->cancelled.exchange(true)) return true;
    task.state->done = true;
    task.fn();
    return true;
}

int ManualScheduler::runPending() {
    int ran = 0;
    while (runOneDue(clock_->uptimeMillis())) ++ran;
    return ran;
}

void ManualScheduler::advance(std::chrono::milliseconds by) {
    const int64_t target = clock_->uptimeMillis() + by.count();
    runPending();
    for (;;) {
        int64_t nextDue;
        {
            std::lock_guard lock(mutex_);
            auto it = queue_.begin();
            if (it == queue_.end() || it->first.first > target) break;
            nextDue = it->first.first;
        }
        if (nextDue > clock_->uptimeMillis()) clock_->advance(nextDue - clock_->uptimeMillis());
        runPending();
    }
    if (target > clock_->uptimeMillis()) clock_->advance(target - clock_->uptimeMillis());
    runPending();
}

size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [key, task] : queue_)
        if (!task.state->cancelled) ++n;
    return n;
}

}  // namespace vantorel::core
