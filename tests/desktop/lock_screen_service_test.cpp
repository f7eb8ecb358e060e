// The lock ladder on a fake locker and virtual time: each way counts only once the lock is seen
// within two seconds, the log lines, and the failure answer even after the display went off.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/scheduler.h"
#include "desktop/fake_desktop.h"
#include "desktop/lock_screen_service.h"
#include "platform/screen_locker.h"

namespace vantorel::desktop {
namespace {

class Lock : public ::testing::Test {
protected:
    Lock() { clock.setWall(1'780'000'000'000); }
    std::optional<LockScreenService::LockResult> lock(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return testing::runTask(scheduler, service.lockScreen("tool_api/requestId:r1"), limit);
    }
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::FakeScreenLocker> locker = std::make_shared<platform::FakeScreenLocker>();
    LockScreenService service{scheduler, locker};
    core::LogCapture logs;
};

TEST_F(Lock, TheSessionLockSeenAtOnceIsTheOnlyStep) {
    locker->locksOn[0] = true;
    const auto result = lock();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_FALSE(result->error);
    EXPECT_EQ(result->requestedAt, 1'780'000'000'000);
    EXPECT_EQ(result->completedAt, result->requestedAt);
    EXPECT_EQ(locker->asked, std::vector<int>{0});
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "[LockScreen] Lock requested by: tool_api/requestId:r1 at 2026-05-28T20:26:40Z",
                                "[LockScreen] ✅ Screen locked via SACLockScreenImmediate (source: tool_api/requestId:r1)"}));
}

TEST_F(Lock, AScreensaverLockSignalledLaterCounts) {
    locker->errors[0] = "logind has no session of this user";
    locker->locksOn[1] = true;
    locker->lockLater = true;
    auto task = service.lockScreen("tool_api/requestId:r2");
    std::optional<LockScreenService::LockResult> result;
    auto runner = testing::keepResult(std::move(task), &result);
    scheduler.runPending();
    scheduler.advance(std::chrono::milliseconds(700));
    EXPECT_FALSE(result);
    // The change signal ends the wait at once, between two reads.
    clock.advance(10);
    locker->emitLockChange();
    scheduler.runPending();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->completedAt - result->requestedAt, 710);
    EXPECT_EQ(locker->asked, (std::vector<int>{0, 1}));
    EXPECT_TRUE(logs.contains("[LockScreen] ⚠️ SACLockScreenImmediate symbol not found, falling back to osascript"));
    EXPECT_TRUE(logs.contains("[LockScreen] ✅ Screen locked via Cmd+Ctrl+Q keystroke (source: tool_api/requestId:r2)"));
}

TEST_F(Lock, TheDisplayOffCountsOnlyWhenTheLockIsThenSeen) {
    // Session asked but never locked; no screensaver; the display goes off and nothing locks.
    locker->errors[1] = "no screensaver on the session bus";
    const std::int64_t startedAt = clock.wallMillis();
    auto task = service.lockScreen("tool_api/requestId:r3");
    std::optional<LockScreenService::LockResult> result;
    auto runner = testing::keepResult(std::move(task), &result);
    scheduler.runPending();
    // The wall clock is set back during the wait: the result's times still follow the uptime clock.
    clock.setWall(startedAt - 60'000);
    scheduler.advance(std::chrono::milliseconds(2'000));
    scheduler.advance(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->error, "All lock methods failed");
    EXPECT_EQ(result->exitCode, -1);
    EXPECT_EQ(result->requestedAt, startedAt);
    EXPECT_EQ(result->completedAt, startedAt + 4'000);
    EXPECT_EQ(locker->asked, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(logs.contains("[LockScreen] Keystroke approach failed: no screensaver on the session bus"));
    EXPECT_FALSE(logs.contains("pmset approach failed"));
    EXPECT_FALSE(logs.contains("✅"));
    EXPECT_TRUE(logs.contains("[LockScreen] ❌ All lock methods failed"));
    EXPECT_GT(locker->reads, 8) << "the lock is read again while waiting";

    // The same, with a session that locks on display sleep: the display-off step counts.
    logs.clear();
    locker->asked.clear();
    locker->locksOn[2] = true;
    auto again = service.lockScreen("tool_api/requestId:r4");
    std::optional<LockScreenService::LockResult> second;
    auto secondRunner = testing::keepResult(std::move(again), &second);
    scheduler.runPending();
    scheduler.advance(std::chrono::milliseconds(2'000));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->success);
    EXPECT_TRUE(logs.contains("[LockScreen] ✅ Screen sleep triggered via pmset (source: tool_api/requestId:r4)"));
}

TEST_F(Lock, EveryWayRefusedFailsAtOnce) {
    locker->errors[0] = "the system bus is not reachable";
    locker->errors[1] = "the session bus is not reachable";
    locker->errors[2] = "the X server has no DPMS extension";
    const auto result = lock(std::chrono::milliseconds(0));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->completedAt, result->requestedAt);
    EXPECT_TRUE(logs.contains("[LockScreen] pmset approach failed: the X server has no DPMS extension"));
}

}  // namespace
}  // namespace vantorel::desktop
