#pragma once
// LockScreenService: locks the session's screen when the owner asks remotely. Three ways are tried
// in order, each counted only once the lock is seen within two seconds: the login manager's lock
// of the session, the session screensaver's lock, and the display forced off (which locks only
// where the session locks on display sleep). Main thread; the waits run on the scheduler.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::core {
class Scheduler;
}
namespace vantorel::platform {
class ScreenLocker;
}

namespace vantorel::desktop {

class LockScreenService {
public:
    // How long after a request the lock must be seen.
    static constexpr std::chrono::milliseconds kSeenWithin{2'000};
    // How often the lock is read again while no change is signalled.
    static constexpr std::chrono::milliseconds kRecheckEvery{250};
    static constexpr const char* kAllFailed = "All lock methods failed";

    struct LockResult {
        bool success = false;
        std::int64_t requestedAt = 0;  // wall milliseconds when the lock was asked for
        // requestedAt plus the time the lock took on the uptime clock, so never before requestedAt.
        std::int64_t completedAt = 0;
        std::optional<std::string> error;  // "All lock methods failed"; absent on success
        std::int32_t exitCode = -1;        // 0 on success, -1 when every way failed
    };

    LockScreenService(core::Scheduler& scheduler, std::shared_ptr<platform::ScreenLocker> locker);
    ~LockScreenService();
    LockScreenService(const LockScreenService&) = delete;
    LockScreenService& operator=(const LockScreenService&) = delete;

    // `source` names who asked, for the log lines only.
    QCoro::Task<LockResult> lockScreen(std::string source);

private:
    struct Waiters;
    static QCoro::Task<bool> seenWithin(core::Scheduler& scheduler, std::shared_ptr<platform::ScreenLocker> locker,
                                        std::shared_ptr<Waiters> waiters);
    core::Scheduler& scheduler_;
    std::shared_ptr<platform::ScreenLocker> locker_;
    std::shared_ptr<Waiters> waiters_;
};

}  // namespace vantorel::desktop
