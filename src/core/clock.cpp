#include "core/clock.h"

#include <ctime>

namespace vantorel::core {

namespace {
int64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}
}  // namespace

int64_t SystemClock::wallMillis() const { return readClock(CLOCK_REALTIME); }
int64_t SystemClock::uptimeMillis() const { return readClock(CLOCK_MONOTONIC); }

ManualClock::ManualClock(int64_t wallMillis, int64_t uptimeMillis) : wall_(wallMillis), uptime_(uptimeMillis) {}

int64_t ManualClock::wallMillis() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

int64_t ManualClock::uptimeMillis() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

void ManualClock::advance(int64_t millis) {
    std::lock_guard lock(mutex_);
    wall_ += millis;
    uptime_ += millis;
}

void ManualClock::setWall(int64_t millis) {
    std::lock_guard lock(mutex_);
    wall_ = millis;
}

void ManualClock::setUptime(int64_t millis) {
    std::lock_guard lock(mutex_);
    uptime_ = millis;
}

}  // namespace vantorel::core
