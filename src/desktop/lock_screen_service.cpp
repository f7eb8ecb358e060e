#include "desktop/lock_screen_service.h"

#include <algorithm>
#include <vector>

#include "core/async.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "platform/screen_locker.h"

namespace vantorel::desktop {

namespace {

void lockLog(const std::string& message) { core::log("LockScreen", message); }

}  // namespace

// The waits under way; a signalled change ends each one's current pause early.
struct LockScreenService::Waiters {
    std::vector<std::weak_ptr<core::Cancellation>> pauses;
    void wakeAll() {
        auto current = std::move(pauses);
        pauses.clear();
        for (const auto& weak : current)
            if (const auto pause = weak.lock()) pause->cancel();
    }
};

namespace {

// The result once the ladder has ended, `elapsed` milliseconds after the request on the uptime clock.
LockScreenService::LockResult finished(LockScreenService::LockResult result, bool success, std::int64_t elapsed) {
    result.success = success;
    result.completedAt = result.requestedAt + std::max<std::int64_t>(0, elapsed);
    result.exitCode = success ? 0 : -1;
    if (!success) result.error = LockScreenService::kAllFailed;
    return result;
}

}  // namespace

// True once the lock is seen, reading it at once, at every signalled change and every
// kRecheckEvery, until kSeenWithin has passed on the uptime clock.
QCoro::Task<bool> LockScreenService::seenWithin(core::Scheduler& scheduler, std::shared_ptr<platform::ScreenLocker> locker,
                                                std::shared_ptr<Waiters> waiters) {
    const auto& clock = scheduler.clock();
    const std::int64_t deadline = clock.uptimeMillis() + LockScreenService::kSeenWithin.count();
    for (;;) {
        if (locker->isLockSeen()) co_return true;
        const std::int64_t left = deadline - clock.uptimeMillis();
        if (left <= 0) co_return false;
        auto pause = std::make_shared<core::Cancellation>();
        std::erase_if(waiters->pauses, [](const auto& weak) { return weak.expired(); });
        waiters->pauses.push_back(pause);
        co_await core::delay(scheduler,
                             std::min(LockScreenService::kRecheckEvery, std::chrono::milliseconds(left)), pause);
    }
}

LockScreenService::LockScreenService(core::Scheduler& scheduler, std::shared_ptr<platform::ScreenLocker> locker)
    : scheduler_(scheduler), locker_(std::move(locker)), waiters_(std::make_shared<Waiters>()) {
    locker_->setLockChangeHandler([waiters = std::weak_ptr(waiters_)] {
        if (const auto w = waiters.lock()) w->wakeAll();
    });
}

LockScreenService::~LockScreenService() { locker_->setLockChangeHandler({}); }

QCoro::Task<LockScreenService::LockResult> LockScreenService::lockScreen(std::string source) {
    // Only these are used after a wait: the scheduler outlives every service, the rest is shared.
    core::Scheduler& scheduler = scheduler_;
    const auto locker = locker_;
    const auto waiters = waiters_;
    const auto& clock = scheduler.clock();

    LockResult result;
    result.requestedAt = clock.wallMillis();
    const std::int64_t startedAt = clock.uptimeMillis();
    lockLog("Lock requested by: " + source + " at " + core::formatIso8601Seconds(result.requestedAt).value_or(""));

    // 1. The login manager's lock of this user's session. (Each wait is its own statement: GCC 12
    // cannot compile co_await inside a condition.)
    bool seen = false;
    if (!locker->lockSession()) seen = co_await seenWithin(scheduler, locker, waiters);
    if (seen) {
        lockLog("✅ Screen locked via SACLockScreenImmediate (source: " + source + ")");
        co_return finished(result, true, clock.uptimeMillis() - startedAt);
    }
    lockLog("⚠️ SACLockScreenImmediate symbol not found, falling back to osascript");

    // 2. The session screensaver's lock.
    const auto screensaverError = locker->lockScreensaver();
    if (screensaverError) lockLog("Keystroke approach failed: " + *screensaverError);
    else seen = co_await seenWithin(scheduler, locker, waiters);
    if (seen) {
        lockLog("✅ Screen locked via Cmd+Ctrl+Q keystroke (source: " + source + ")");
        co_return finished(result, true, clock.uptimeMillis() - startedAt);
    }

    // 3. The display forced off: a success only when the session is then seen locked.
    const auto displayError = locker->forceDisplayOff();
    if (displayError) lockLog("pmset approach failed: " + *displayError);
    else seen = co_await seenWithin(scheduler, locker, waiters);
    if (seen) {
        lockLog("✅ Screen sleep triggered via pmset (source: " + source + ")");
        co_return finished(result, true, clock.uptimeMillis() - startedAt);
    }

    lockLog("❌ All lock methods failed");
    co_return finished(result, false, clock.uptimeMillis() - startedAt);
}

}  // namespace vantorel::desktop
