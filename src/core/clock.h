#pragma once
// Every service reads time through a Clock so tests can drive it.

#include <cstdint>
#include <mutex>

namespace vantorel::core {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01 UTC.
    virtual int64_t wallMillis() const = 0;
    // Milliseconds of a monotonic clock that stops while the machine sleeps.
    virtual int64_t uptimeMillis() const = 0;
};

class SystemClock final : public Clock {
public:
    int64_t wallMillis() const override;
    int64_t uptimeMillis() const override;
};

// Virtual time for tests. Thread-safe so background work may read it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t wallMillis = 1'780'000'000'000, int64_t uptimeMillis = 1'000'000);
    int64_t wallMillis() const override;
    int64_t uptimeMillis() const override;
    // Moves both clocks forward.
    void advance(int64_t millis);
    // Moves only the wall clock (as a user changing the date would).
    void setWall(int64_t millis);
    void setUptime(int64_t millis);

private:
    mutable std::mutex mutex_;
    int64_t wall_;
    int64_t uptime_;
};

}  // namespace vantorel::core
