// The inventory's lock-screen answer from logind's LockedHint: python3-dbusmock's logind template
// on a private bus, a session of this user, the hint set and cleared.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/log.h"
#include "desktop/fake_desktop.h"
#include "desktop/window_service.h"
#include "platform/linux/logind_presence.h"
#include "support/logind_mock.h"

namespace vantorel::desktop {
namespace {

TEST(InventoryWithLogind, TheLockedHintGivesTheLockScreenEntry) {
    vantorel::testing::LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    const QDBusMessage added =
        bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                 {QString("c1"), QString("seat0"), QVariant::fromValue(static_cast<uint>(::getuid())), QString("owner"), true});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    platform::LogindScreenLockState lock(bus.address());
    vantorel::testing::FakeDesktop d;
    d.displays.attach("HDMI-1");
    d.window(10, 100, "Editor", "main.cpp");
    WindowService service(d.platform, d.clock, &lock);

    auto open = service.getEnrichedInventory();
    EXPECT_EQ(open.screenLocked, false);
    ASSERT_EQ(open.apps.size(), 1u);
    EXPECT_EQ(open.apps[0].appName, "Editor");

    const QDBusMessage locked =
        bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint", {true});
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
    core::LogCapture logs;
    const auto payload = service.getEnrichedInventory();
    ASSERT_EQ(payload.apps.size(), 1u);
    EXPECT_EQ(payload.apps[0].appName, "Lock Screen");
    EXPECT_EQ(payload.apps[0].pid, 0);
    EXPECT_EQ(payload.apps[0].bundleId, "com.apple.loginwindow.lockscreen");
    EXPECT_EQ(payload.screenLocked, true);
    EXPECT_EQ(payload.activeDisplayID, 1u) << "the primary display";
    EXPECT_TRUE(logs.contains("[WindowService] Screen is locked — returning Lock Screen entry"));
}

}  // namespace
}  // namespace vantorel::desktop
