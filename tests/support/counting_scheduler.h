#pragma once

#include "core/scheduler.h"

namespace vantorel::testing {

// A manual scheduler, counting the timers asked of it: a poll that re-arms a timer per firing
// shows up as a count growing with time.
class CountingScheduler final : public core::Scheduler {
public:
    explicit CountingScheduler(core::ManualScheduler& inner) : inner_(inner) {}
    const core::Clock& clock() const override { return inner_.clock(); }
    void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
    core::TimerHandle callAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
        ++made;
        return inner_.callAfter(delay, std::move(fn));
    }
    core::TimerHandle callEvery(std::chrono::milliseconds interval, std::function<void()> fn) override {
        ++made;
        return inner_.callEvery(interval, std::move(fn));
    }
    void runInBackground(std::function<void()> work, std::function<void()> done) override {
        inner_.runInBackground(std::move(work), std::move(done));
    }
    int made = 0;

private:
    core::ManualScheduler& inner_;
};

}  // namespace vantorel::testing
