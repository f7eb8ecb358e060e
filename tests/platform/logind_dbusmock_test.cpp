// logind's sleep notice and the session's lock hint, against python3-dbusmock's logind template
// on a private bus of our own.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/logind_presence.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"

namespace vantorel::platform {
namespace {

using vantorel::testing::waitUntil;

class LogindMock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.ok()) << bus.failure().toStdString(); }
    vantorel::testing::LogindMockBus bus;
};

TEST_F(LogindMock, PrepareForSleepReachesTheHandlerInBothDirections) {
    LogindSleepWakeMonitor monitor(bus.address());
    ASSERT_TRUE(monitor.isListening());
    std::vector<bool> notices;
    monitor.setHandler([&](bool goingToSleep) { notices.push_back(goingToSleep); });
    ASSERT_TRUE(bus.emitPrepareForSleep(true));
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
    ASSERT_TRUE(bus.emitPrepareForSleep(false));
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));
}

TEST_F(LogindMock, TheLockHintOfThisUsersSessionIsRead) {
    LogindScreenLockState lock(bus.address());
    EXPECT_EQ(lock.isScreenLocked(), std::nullopt) << "no session of this user yet";
    const QDBusMessage added =
        bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                 {QString("c1"), QString("seat0"), QVariant::fromValue(static_cast<uint>(::getuid())), QString("owner"), true});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    EXPECT_EQ(lock.isScreenLocked(), false);
    const QDBusMessage locked =
        bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint", {true});
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
    EXPECT_EQ(lock.isScreenLocked(), true);
}

TEST(LogindWithoutBus, NoBusGivesNoNoticesAndAnUnknownLock) {
    LogindSleepWakeMonitor monitor(QStringLiteral("unix:path=/nonexistent/vantorel-bus"));
    EXPECT_FALSE(monitor.isListening());
    LogindScreenLockState lock(QStringLiteral("unix:path=/nonexistent/vantorel-bus"));
    EXPECT_EQ(lock.isScreenLocked(), std::nullopt);
}

}  // namespace
}  // namespace vantorel::platform
