// The lock ladder against real buses and a real X server: python3-dbusmock's logind and GNOME
// screensaver on a private bus, a stand-in locker that answers logind's Lock with the session's
// LockedHint, and an Xvfb of the test's own (which has no DPMS). Virtual time stands in for the
// two-second waits; the mocks answer in real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdlib>

#include "core/log.h"
#include "core/scheduler.h"
#include "desktop/fake_desktop.h"
#include "desktop/lock_screen_service.h"
#include "platform/linux/linux_screen_locker.h"
#include "platform/linux/xcb_connection.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"
#include "support/own_x_server.h"

namespace vantorel::desktop {
namespace {

struct Ladder {
    explicit Ladder(std::shared_ptr<platform::ScreenLocker> locker) : service(scheduler, std::move(locker)) { clock.setWall(1'780'000'000'000); }

    // Runs one lock to its end: the mocks answer in real time, and virtual time moves on while
    // `advance` holds.
    std::optional<LockScreenService::LockResult> lock(const std::string& source, const std::function<bool()>& advance) {
        std::optional<LockScreenService::LockResult> result;
        auto runner = testing::keepResult(service.lockScreen(source), &result);
        QElapsedTimer timer;
        timer.start();
        while (!result && timer.elapsed() < 20'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            scheduler.runPending();
            if (!result && advance()) scheduler.advance(LockScreenService::kRecheckEvery);
        }
        return result;
    }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    LockScreenService service;
};

TEST(LockLadderOnBuses, EachWayCountsOnlyWhenTheLockIsSeen) {
    vantorel::testing::LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    const QDBusMessage added = bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                                        {QString("c1"), QString("seat0"), QVariant::fromValue(static_cast<uint>(::getuid())),
                                         QString("owner"), true});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    const auto lockedHint = [&] {
        const QDBusMessage value = bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.DBus.Properties",
                                            "Get", {QString("org.freedesktop.login1.Session"), QString("LockedHint")});
        return value.arguments().value(0).value<QDBusVariant>().variant().toBool();
    };
    vantorel::testing::OwnXServer x("640x480x24", {});
    ASSERT_FALSE(x.display().empty());
    const auto display = std::make_shared<platform::XDisplay>(x.display());
    Ladder ladder(std::make_shared<platform::LinuxScreenLocker>(display, bus.address(), bus.address()));

    {
        SCOPED_TRACE("nobody locks: every way fails, the X server has no DPMS");
        core::LogCapture logs;
        const auto result = ladder.lock("tool_api/requestId:f1", [] { return true; });
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->error, "All lock methods failed");
        EXPECT_EQ(result->exitCode, -1);
        EXPECT_EQ(result->completedAt - result->requestedAt, 2'000) << "one two-second wait, for logind";
        EXPECT_TRUE(logs.contains("[LockScreen] ⚠️ SACLockScreenImmediate symbol not found, falling back to osascript"));
        EXPECT_TRUE(logs.contains("[LockScreen] Keystroke approach failed: no screensaver on the session bus"));
        EXPECT_TRUE(logs.contains("[LockScreen] pmset approach failed: the X server has no DPMS extension"));
        EXPECT_TRUE(logs.contains("[LockScreen] ❌ All lock methods failed"));
        EXPECT_FALSE(lockedHint());
    }

    bus.bus().startPython({"-m", "dbusmock", "--session", "--template", "gnome_screensaver"});
    ASSERT_TRUE(vantorel::testing::waitUntil([&] {
        QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), "lock-test-probe");
        return connection.interface()->isServiceRegistered("org.gnome.ScreenSaver").value();
    }, 10'000));
    {
        SCOPED_TRACE("the screensaver locks a second after it is asked");
        core::LogCapture logs;
        const auto result = ladder.lock("tool_api/requestId:s1", [&] { return !logs.contains("falling back"); });
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_TRUE(logs.contains("[LockScreen] ✅ Screen locked via Cmd+Ctrl+Q keystroke (source: tool_api/requestId:s1)"));
        QDBusConnection connection("lock-test-probe");
        QDBusMessage unlock = QDBusMessage::createMethodCall("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                                             "org.gnome.ScreenSaver", "SetActive");
        unlock << false;
        ASSERT_EQ(connection.call(unlock).type(), QDBusMessage::ReplyMessage);
    }

    QProcess& locker = bus.bus().startPython(
        {QString(std::getenv("VT_SOURCE_DIR")) + "/tests/desktop/stand_in_locker.py"}, "DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return locker.canReadLine(); }, 10'000))
        << locker.readAllStandardError().toStdString();
    {
        SCOPED_TRACE("the session's locker answers logind's Lock");
        core::LogCapture logs;
        const auto result = ladder.lock("tool_api/requestId:r1", [] { return false; });
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->exitCode, 0);
        EXPECT_FALSE(result->error);
        EXPECT_EQ(logs.lines().back(),
                  "[LockScreen] ✅ Screen locked via SACLockScreenImmediate (source: tool_api/requestId:r1)");
        EXPECT_EQ(logs.count("[LockScreen]"), 2u);
        EXPECT_TRUE(lockedHint());
    }
    QDBusConnection::disconnectFromBus("lock-test-probe");
}

}  // namespace
}  // namespace vantorel::desktop
