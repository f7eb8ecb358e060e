// The real tray icon under Xvfb with trayer as the system tray, clicked through XTest like a
// person would: a left click opens the 320-wide popover at the icon inside the screen, a click
// elsewhere hides it, a right click pops the menu, and the next left click toggles the popover.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <iostream>
#include <memory>

#include "app/app_delegate.h"
#include "app/popover_window.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "platform/updater.h"
#include "state/agent_state.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"
#include "support/quiet_shell_port.h"

namespace vantorel::app {
namespace {

using namespace std::chrono_literals;

class QuietServices final : public DelegateServices {
public:
    void logEvent(const std::string&) override {}
    void setLaunchedBefore() override {}
    bool launchedBefore() const override { return true; }
    void restoreFolderGrants() override {}
    bool createCoordinator() override { return true; }
    void startCoordinator() override {}
    void triggerDeviceHandoff() override {}
    void disconnectUserInitiated() override {}
    void connectUserInitiated() override {}
    bool authSignedIn() const override { return true; }
    QCoro::Task<bool> stopAllPowerBeforeTermination() override { co_return true; }
    void shutdownCoordinator() override {}
};

class QuietAlert final : public QuitAlert {
public:
    void ask(const QString&, const QString&, const QString&, const QString&, std::function<void(bool)>) override {}
};

using QuietPort = testing::QuietShellPort;

// Pointer moves and clicks through XTest on a connection of the test's own.
class Pointer {
public:
    Pointer() : connection_(xcb_connect(nullptr, nullptr)) {}
    ~Pointer() { xcb_disconnect(connection_); }
    void click(QPoint at, int button) {
        const auto root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(at.x()), int16_t(at.y()), 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
};

TEST(TrayUnderTrayer, ClicksOpenAndHideThePopoverAndPopTheMenu) {
    state::AgentState state(state::AgentState::Dependencies{config::Config::fromMap({}), "dev-1", "Studio", {},
                                                            nullptr, {}, {}, false, {}});
    state.setIsSignedIn(true);
    state.updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::granted,
                            protocol::PermissionState::granted);
    core::ManualScheduler scheduler;
    QuietPort port;
    QuietServices services;
    QuietAlert alert;
    ui::ShellNotices notices;
    ui::ShellInterface shell({state, port, notices, scheduler, ui::NamedImages()});
    AppDelegate delegate({scheduler, state, services, shell, notices, alert,
                          [] { return std::make_unique<TrayStatusItem>(); },
                          [] { return std::make_shared<platform::LoggingUpdater>(); }, ui::NamedImages(), [] {}});
    delegate.applicationDidFinishLaunching();

    // The tray comes after the icon's client, as a session's panel may.
    QProcess trayer;
    trayer.start(QStringLiteral("/usr/bin/trayer"), {QStringLiteral("--edge"), QStringLiteral("top"),
                                                    QStringLiteral("--align"), QStringLiteral("right"),
                                                    QStringLiteral("--widthtype"), QStringLiteral("request"),
                                                    QStringLiteral("--height"), QStringLiteral("22")});
    ASSERT_TRUE(trayer.waitForStarted(5000));
    std::optional<QRect> icon;
    ASSERT_TRUE(vantorel::testing::waitUntil(
        [&] {
            icon = delegate.statusItem()->geometry();
            return icon && icon->top() < 30;
        },
        15'000))
        << "the icon never docked in trayer";
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Docking maps the icon a moment after trayer reports it.
    vantorel::testing::waitUntil([] { return false; }, 500);
    icon = delegate.statusItem()->geometry();
    std::cout << "[Tray] icon at " << icon->x() << "," << icon->y() << " " << icon->width() << "x" << icon->height()
              << "\n";

    Pointer pointer;
    pointer.click(icon->center(), 1);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return delegate.popover()->isVisible(); }, 5000));
    auto* popover = delegate.popover();
    vantorel::testing::waitUntil([] { return false; }, 200);
    const QRect placed = popover->geometry();
    EXPECT_EQ(placed.width(), 320);
    EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                         << placed.height();
    EXPECT_GE(placed.top(), icon->bottom());
    EXPECT_LE(placed.top(), icon->bottom() + 10);
    EXPECT_LE(std::abs(placed.center().x() - icon->center().x()), 161) << "as close to the icon as the screen allows";

    // A click far from it hides it.
    pointer.click(QPoint(200, screen.height() - 100), 1);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !popover->isVisible(); }, 5000));

    // Right click: the menu.
    pointer.click(icon->center(), 3);
    ASSERT_TRUE(vantorel::testing::waitUntil(
        [&] { return delegate.lastStatusMenu() && delegate.lastStatusMenu()->isVisible(); }, 5000));
    QStringList items;
    for (auto* action : delegate.lastStatusMenu()->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items, (QStringList{"Show Window", "-", "Sign in on another device…", "-", "Monitor agents…",
                                  "Check for Updates…", "-", "Quit Vantorel"}));
    delegate.lastStatusMenu()->close();
    vantorel::testing::waitUntil([] { return false; }, 200);

    // The next left click goes to the popover again, and one more closes it.
    pointer.click(icon->center(), 1);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return popover->isVisible(); }, 5000));
    vantorel::testing::waitUntil([] { return false; }, 200);
    pointer.click(icon->center(), 1);
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return !popover->isVisible(); }, 5000));

    trayer.terminate();
    trayer.waitForFinished(3000);
}

}  // namespace
}  // namespace vantorel::app

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    ::testing::InitGoogleTest(&argc, argv);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
