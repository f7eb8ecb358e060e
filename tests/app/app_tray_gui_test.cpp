// The real tray icon under Xvfb with trayer as the system tray, clicked through XTest like a
// person would: a left click opens the 320-wide popover at the icon inside the screen, a click
// elsewhere hides it, a right click pops the menu, the next left click toggles the popover, and a
// right click with the popover open pops the menu at once.
// Then the geometry of the whole interface on a 1280 x 800 screen with the popover at the tray's
// corner, in English and Spanish: every screen, sheet, menu and information popover at its real
// window size, each window inside the screen, each visible item inside its window and no text cut
// at a side, scrolled screens at their end too; a field's menu beside its field; the sign-in's
// features at one size; and signing out from the popover keeps it open on the sign-in screen.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaObject>
#include <QQuickItem>
#include <QWindow>
#include <QProcess>
#include <QJSValue>
#include <QQuickWindow>
#include <QScreen>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/popover_window.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "platform/updater.h"
#include "state/agent_state.h"
#include "support/binding_loops.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"
#include "ui/window_drawing.h"
#include "support/openbox.h"
#include "support/quiet_shell_port.h"
#include "ui/agent_integration_views_fixture.h"
#include "i18n/i18n.h"
#include "supervision/scheduled_task_service.h"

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
    void move(QPoint at) {
        const auto root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(at.x()), int16_t(at.y()), 0);
        xcb_flush(connection_);
    }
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

    // With the popover open (it holds the pointer), the first right click pops the menu and the
    // popover goes.
    pointer.click(icon->center(), 1);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return popover->isVisible(); }, 5000));
    vantorel::testing::waitUntil([] { return false; }, 200);
    QMenu* before = delegate.lastStatusMenu();
    pointer.click(icon->center(), 3);
    EXPECT_TRUE(vantorel::testing::waitUntil(
        [&] { return delegate.lastStatusMenu() != before && delegate.lastStatusMenu()->isVisible(); }, 5000))
        << "the right click only closed the popover";
    EXPECT_FALSE(popover->isVisible());
    if (delegate.lastStatusMenu()) delegate.lastStatusMenu()->close();
    vantorel::testing::waitUntil([] { return false; }, 200);

    trayer.terminate();
    trayer.waitForFinished(3000);
}


// ---- the geometry of the whole interface ----

// A port that signs out as the coordinator does (at once), with folders, the file manager's consent
// row and a reminder to show.
class GeometryPort final : public testing::QuietShellPort {
public:
    explicit GeometryPort(state::AgentState& state) : state_(state) {}
    void signOut() override {
        state_.setIsSignedIn(false);
        state_.setIsDeviceRegistered(false);
        state_.setSessionId(std::nullopt);
        state_.setConnectionStatus(state::ConnectionStatus::disconnected);
    }
    void show(std::vector<std::filesystem::path> folders, bool reminders) {
        folders_ = std::move(folders);
        reminders_ = reminders;
    }
    // The file manager's consent row shows with the folders, asking for the owner's choice.
    std::optional<std::string> fileManagerPermissionState() const override { return std::string("needsConsent"); }

private:
    state::AgentState& state_;
};

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems())
        if (auto* found = findItem(child, name)) return found;
    return nullptr;
}

// The shown one of the items of that name, in any window of the application.
QQuickItem* shownItem(const QString& name) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
        if (!item->isVisible()) return nullptr;
        if (item->objectName() == name) return item;
        for (auto* child : item->childItems())
            if (auto* found = walk(child)) return found;
        return nullptr;
    };
    for (auto* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (!quick || !quick->isVisible()) continue;
        if (auto* found = walk(quick->contentItem())) return found;
    }
    return nullptr;
}

std::vector<QQuickItem*> shownItems(QQuickItem* root, const QString& name) {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible()) return;
        if (item->objectName() == name) out.push_back(item);
        for (auto* child : item->childItems()) walk(child);
    };
    walk(root);
    return out;
}

QPoint globalCentre(QQuickItem* item) {
    return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

std::string text(const QRectF& r) {
    std::ostringstream out;
    out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return out.str();
}

std::string describe(QQuickItem* item) {
    std::string out = item->metaObject()->className();
    if (!item->objectName().isEmpty()) out += " \"" + item->objectName().toStdString() + "\"";
    const QString shownText = item->property("text").toString();
    if (!shownText.isEmpty()) out += " '" + shownText.left(40).toStdString() + "'";
    return out;
}

// Every visible item with a size lies inside its window, where no clipping ancestor hides it; and
// no text is cut at the side of a clipping ancestor, unless that one scrolls sideways.
void walkItems(QQuickItem* item, const QRectF& clip, const QRectF& window, const std::string& where,
               std::vector<std::string>& out, bool sideways = false) {
    if (!item->isVisible() || item->opacity() <= 0.0) return;
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF seen = scene.intersected(clip);
    if (item->width() > 0 && item->height() > 0 && !seen.isEmpty() &&
        !window.adjusted(-0.5, -0.5, 0.5, 0.5).contains(seen))
        out.push_back(where + ": " + describe(item) + " at " + text(seen) + " leaves its window " + text(window));
    if (!sideways && item->width() > 0 && !seen.isEmpty() && !item->property("text").toString().isEmpty() &&
        (scene.left() < clip.left() - 0.5 || scene.right() > clip.right() + 0.5))
        out.push_back(where + ": " + describe(item) + " at " + text(scene) + " is cut at the side of " + text(clip));
    const QRectF inner = item->clip() ? clip.intersected(scene) : clip;
    const QVariant contentWidth = item->property("contentWidth");
    const bool scrolls = item->inherits("QQuickFlickable") && contentWidth.toDouble() > item->width() + 0.5;
    for (auto* child : item->childItems()) walkItems(child, inner, window, where, out, sideways || scrolls);
}

// Every shown window of the application inside the screen, and its items inside it.
std::vector<std::string> misplaced(const std::string& where) {
    std::vector<std::string> out;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    for (auto* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible() || window->width() <= 1) continue;
        const std::string name = where + "/" + (window->objectName().isEmpty() ? window->title().toStdString()
                                                                                : window->objectName().toStdString()) +
                                 "[" + window->metaObject()->className() + "]";
        if (!screen.contains(window->frameGeometry()))
            out.push_back(name + ": window " + text(window->frameGeometry()) + " leaves the screen " + text(screen));
        if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
            const QRectF inside(0, 0, window->width(), window->height());
            walkItems(quick->contentItem(), inside, inside, name, out);
        }
    }
    return out;
}

// The accessible object of the item of that name, found as assistive technology finds it: down
// from the application through its windows.
QAccessibleInterface* accessibleNamed(const QString& objectName) {
    std::function<QAccessibleInterface*(QAccessibleInterface*, int)> walk =
        [&](QAccessibleInterface* node, int depth) -> QAccessibleInterface* {
        if (!node || depth > 40) return nullptr;
        if (node->object() && node->object()->objectName() == objectName) return node;
        for (int i = 0; i < node->childCount(); ++i)
            if (auto* found = walk(node->child(i), depth + 1)) return found;
        return nullptr;
    };
    return walk(QAccessible::queryAccessibleInterface(qApp), 0);
}

void settleFor(int ms) { vantorel::testing::waitUntil([] { return false; }, ms); }

using Status = state::ConnectionStatus;

struct InterfaceGeometry : ::testing::Test {
    void SetUp() override {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (screen.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen (VT_XVFB_SCREEN)";
        // A window manager frames the windows, as on a person's desk.
        openbox.SetUp();
        ASSERT_TRUE(vantorel::testing::Openbox::ready) << "openbox did not come up";
        agent.setDeviceAlias("Studio");
        delegate.applicationDidFinishLaunching();
        trayer.start(QStringLiteral("/usr/bin/trayer"), {QStringLiteral("--edge"), QStringLiteral("top"),
                                                        QStringLiteral("--align"), QStringLiteral("right"),
                                                        QStringLiteral("--widthtype"), QStringLiteral("request"),
                                                        QStringLiteral("--height"), QStringLiteral("22")});
        ASSERT_TRUE(trayer.waitForStarted(5000));
        ASSERT_TRUE(vantorel::testing::waitUntil(
            [&] {
                icon = delegate.statusItem()->geometry();
                return icon && icon->top() < 30;
            },
            15'000))
            << "the icon never docked in trayer";
        settleFor(500);
        icon = delegate.statusItem()->geometry();
        // The main window the launch shows comes first; then the tray.
        scheduler.advance(AppDelegate::kMainWindowDelay);
    }
    void TearDown() override {
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
        trayer.terminate();
        trayer.waitForFinished(3000);
        openbox.TearDown();
    }
    void openPopover() {
        if (!delegate.popover()->isVisible()) pointer.click(icon->center(), 1);
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return delegate.popover()->isVisible(); }, 5000));
        settleFor(250);
    }
    void expectInside(const std::string& where) {
        settleFor(150);
        const auto wrong = misplaced(where);
        EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
        ++looks;
    }
    // The same for what a scrolling screen shows at its end, beyond the window's height.
    void expectInsideToTheEnd(const std::string& where) {
        auto* scroller = shownItem(QStringLiteral("fitOrScroll"));
        ASSERT_TRUE(scroller) << where;
        const double end = scroller->property("contentHeight").toDouble() - scroller->height();
        if (end <= 0) return;
        scroller->setProperty("contentY", end);
        expectInside(where + ", scrolled to its end");
        scroller->setProperty("contentY", 0.0);
        settleFor(100);
    }
    void click(const QString& name) {
        auto* item = shownItem(name);
        ASSERT_TRUE(item) << name.toStdString();
        pointer.click(globalCentre(item), 1);
        settleFor(250);
    }

    vantorel::testing::TempDir home;
    state::AgentState agent{state::AgentState::Dependencies{config::Config::fromMap({}), "dev-1", "Studio", {},
                                                            nullptr, {}, {}, true, {}}};
    core::ManualScheduler scheduler;
    GeometryPort port{agent};
    QuietServices services;
    QuietAlert alert;
    ui::ShellNotices notices;
    ui::testing::ScriptedIntegrationServices integrations{scheduler, home.path()};
    ui::ShellInterface shell{{agent, port, notices, scheduler, ui::NamedImages(), nullptr, &integrations}};
    AppDelegate delegate{{scheduler, agent, services, shell, notices, alert,
                          [] { return std::make_unique<TrayStatusItem>(); },
                          [] { return std::make_shared<platform::LoggingUpdater>(); }, ui::NamedImages(), [] {}}};
    vantorel::testing::Openbox openbox;
    QProcess trayer;
    std::optional<QRect> icon;
    Pointer pointer;
    int looks = 0;
};

TEST_F(InterfaceGeometry, EveryWindowMenuAndPopoverFitsTheScreenInBothLanguages) {
    for (const char* language : {"en", "es"}) {
        const std::string lang = language;
        i18n::I18n::shared().setCurrentLanguage(QString::fromLatin1(language));
        agent.setIsSignedIn(false);
        agent.updatePermissions(protocol::PermissionState::missing, protocol::PermissionState::missing,
                                protocol::PermissionState::missing);

        // Signed out: the onboarding pages and the sign-in screen, in the main window and the popover.
        delegate.showMainWindow();
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return delegate.mainWindow()->isExposed(); }, 5000));
        expectInside(lang + " main window, Screen Recording page");
        ASSERT_TRUE(findItem(delegate.mainWindow()->contentItem(), QStringLiteral("onboardingButton")));
        openPopover();
        EXPECT_FALSE(delegate.mainWindow()->isVisible()) << "the popover closes the main window";
        expectInside(lang + " popover, Screen Recording page");
        agent.updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::missing,
                                protocol::PermissionState::missing);
        expectInside(lang + " popover, Accessibility page");
        agent.updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::granted,
                                protocol::PermissionState::granted);
        agent.setAuthError(std::string("Sign-in was cancelled or expired."));
        expectInside(lang + " popover, sign-in");
        // The feature row is drawn at one size.
        {
            std::set<int> sizes;
            for (auto* text : shownItems(delegate.popover()->contentItem(), QStringLiteral("featureText")))
                sizes.insert(text->property("fontInfo").value<QJSValue>().property("pixelSize").toInt());
            EXPECT_EQ(sizes.size(), 1u) << lang << ": the sign-in's feature texts are drawn at different sizes";
        }
        agent.setAuthError(std::nullopt);

        // Signed in: the control surface with every section, the session arriving while it shows.
        port.show({"/home/owner/Documents", "/home/owner/A rather long folder name"}, true);
        supervision::ScheduledTask task;
        task.taskId = "5F0C6D2E-0000-4000-8000-000000000001";
        task.firesAt = scheduler.clock().wallMillis() + 3'725'000;
        task.hint = "Water the plants";
        task.appName = "Terminal";
        agent.setScheduledTasks({task});
        agent.setIsSignedIn(true);
        agent.setIsDeviceRegistered(true);
        agent.setConnectionStatus(Status::connected);
        agent.updateSession(std::string("s-42"));
        expectInside(lang + " popover, control surface");
        ASSERT_TRUE(shownItem(QStringLiteral("finderButton"))) << lang << ": no file manager row";
        expectInsideToTheEnd(lang + " popover, control surface");
        // The QR block sits in the middle of the popover.
        auto* popoverRoot = delegate.popover()->contentItem();
        for (const char* name : {"controlTitle", "qrCode", "copyLinkButton"}) {
            auto* item = shownItem(QString::fromLatin1(name));
            ASSERT_TRUE(item) << name;
            EXPECT_NEAR(item->mapToScene(QPointF(item->width() / 2, 0)).x(), popoverRoot->width() / 2, 1.0)
                << lang << " " << name;
        }

        // The information popovers, under the pointer.
        const auto symbols = shownItems(popoverRoot, QStringLiteral("infoSymbol"));
        EXPECT_GE(symbols.size(), 3u) << "lid closed, display and dim rows";
        for (auto* symbol : symbols) {
            pointer.move(globalCentre(symbol));
            EXPECT_TRUE(vantorel::testing::waitUntil([&] { return symbol->property("shown").toBool(); }, 3000));
            expectInside(lang + " information popover");
            pointer.move(QPoint(200, 600));
            vantorel::testing::waitUntil([&] { return !symbol->property("shown").toBool(); }, 3000);
        }

        // The pop-up menus of the keep-awake panel, opened from their fields' right ends: each just
        // below or above its field, its left edge on the field's (moved in at the screen's edge),
        // never over the field.
        for (const char* name : {"durationDropdown", "dimThresholdDropdown"}) {
            auto* field = shownItem(QString::fromLatin1(name));
            ASSERT_TRUE(field) << name;
            auto* menu = qobject_cast<QWindow*>(field->property("menu").value<QObject*>());
            ASSERT_TRUE(menu);
            pointer.click(field->mapToGlobal(QPointF(field->width() - 4, field->height() / 2)).toPoint(), 1);
            ASSERT_TRUE(vantorel::testing::waitUntil([&] { return menu->isVisible(); }, 3000)) << name;
            expectInside(lang + " " + name);
            const QRect at = QRectF(field->mapToGlobal(QPointF(0, 0)), QSizeF(field->width(), field->height())).toRect();
            const QRect opened = menu->geometry();
            EXPECT_FALSE(opened.intersects(at)) << lang << " " << name << " covers its field: " << text(opened) << " over "
                                                << text(at);
            const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
            EXPECT_EQ(opened.left(), std::min(at.left(), area.right() + 1 - opened.width())) << lang << " " << name;
            const int gap = opened.top() > at.top() ? opened.top() - at.bottom() : at.top() - opened.bottom();
            EXPECT_LE(gap, 4) << lang << " " << name << " is not at its field: " << text(opened) << " for " << text(at);
            menu->close();
            settleFor(150);
            EXPECT_TRUE(delegate.popover()->isVisible()) << "the popover stays under its menu";
        }

        // The account menu and its confirmation.
        click(QStringLiteral("statusButton"));
        ASSERT_TRUE(shownItem(QStringLiteral("signOutEntry")));
        expectInside(lang + " account menu");
        // Its entries are within reach of assistive technology, and only while it is open.
        auto* hooksEntry = accessibleNamed(QStringLiteral("agentHooksEntry"));
        ASSERT_TRUE(hooksEntry) << lang << ": the open account menu is not among the accessible windows";
        EXPECT_EQ(hooksEntry->text(QAccessible::Name).toStdString(), i18n::I18n::shared().text(QStringLiteral("agent_hooks.menu")).toStdString());
        ASSERT_TRUE(hooksEntry->actionInterface());
        EXPECT_TRUE(hooksEntry->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        // A right click on the tray opens its menu while the account menu shows too.
        {
            QMenu* before = delegate.lastStatusMenu();
            pointer.click(icon->center(), 3);
            EXPECT_TRUE(vantorel::testing::waitUntil(
                [&] { return delegate.lastStatusMenu() != before && delegate.lastStatusMenu()->isVisible(); }, 3000))
                << lang << ": the right click did not reach the tray";
            if (delegate.lastStatusMenu()) delegate.lastStatusMenu()->close();
            settleFor(150);
            ASSERT_TRUE(shownItem(QStringLiteral("signOutEntry"))) << lang;
        }
        click(QStringLiteral("clearDatabaseEntry"));
        ASSERT_TRUE(shownItem(QStringLiteral("clearCancel")));
        expectInside(lang + " clear confirmation");
        click(QStringLiteral("clearCancel"));

        // Signing out from the account menu: the popover stays and shows the sign-in screen.
        click(QStringLiteral("signOutEntry"));
        EXPECT_FALSE(agent.isSignedIn());
        settleFor(300);
        EXPECT_TRUE(delegate.popover()->isVisible()) << lang << ": the popover went away on sign-out";
        EXPECT_TRUE(shownItem(QStringLiteral("signInView"))) << lang;
        EXPECT_FALSE(accessibleNamed(QStringLiteral("agentHooksEntry"))) << lang << ": the closed menu is still listed";
        EXPECT_GT(delegate.popover()->height(), 300) << lang << ": the sign-in screen is drawn whole";
        expectInside(lang + " popover after sign-out");
        pointer.click(icon->center(), 1);  // closes it
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !delegate.popover()->isVisible(); }, 5000));
        openPopover();
        EXPECT_TRUE(shownItem(QStringLiteral("signInView"))) << lang << ": a later tray click shows sign-in";

        // Signed in again: the power recovery sheet over the popover.
        agent.setIsSignedIn(true);
        agent.setIsDeviceRegistered(true);
        agent.setConnectionStatus(Status::connected);
        agent.updateSession(std::string("s-42"));
        settleFor(200);
        click(QStringLiteral("reviewSleepSettings"));
        expectInside(lang + " power recovery sheet");
        for (auto* window : QGuiApplication::topLevelWindows())
            if (window->objectName() == QStringLiteral("powerRecoverySheet") && window->isVisible()) window->close();
        settleFor(200);

        // The main window with agent monitoring, and the integration sheet over it.
        delegate.showMainWindow();
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return delegate.mainWindow()->isVisible(); }, 5000));
        settleFor(300);
        expectInside(lang + " main window, control surface");
        expectInsideToTheEnd(lang + " main window, control surface");
        // Agent monitoring is inset like the other sections.
        auto* mainRoot = delegate.mainWindow()->contentItem();
        auto* heading = shownItem(QStringLiteral("monitoringHeading"));
        auto* keepAwake = findItem(mainRoot, QStringLiteral("caffeineView"));
        ASSERT_TRUE(heading && keepAwake);
        EXPECT_EQ(heading->mapToScene(QPointF(0, 0)).x(), keepAwake->mapToScene(QPointF(0, 0)).x()) << lang;
        click(QStringLiteral("addAgent"));
        QWindow* sheet = nullptr;
        ASSERT_TRUE(vantorel::testing::waitUntil(
            [&] {
                for (auto* window : QGuiApplication::topLevelWindows())
                    if (window->objectName() == QStringLiteral("agentSheetWindow") && window->isVisible()) sheet = window;
                return sheet != nullptr;
            },
            5000));
        settleFor(400);
        expectInside(lang + " integration sheet, picker");
        // Over its window, not at the screen's edge.
        const QRect main = delegate.mainWindow()->frameGeometry();
        EXPECT_LE(std::abs(sheet->frameGeometry().center().x() - main.center().x()), 2) << lang;
        EXPECT_TRUE(sheet->frameGeometry().intersects(main)) << lang;
        // The setup page opens at its top, wherever the picker was scrolled.
        auto* sheetView = findItem(qobject_cast<QQuickWindow*>(sheet)->contentItem(), QStringLiteral("agentIntegrationSheet"));
        auto* scroll = findItem(sheetView, QStringLiteral("sheetScroll"));
        ASSERT_TRUE(sheetView && scroll);
        scroll->setProperty("contentY", std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height()));
        QMetaObject::invokeMethod(sheetView->property("sheet").value<QObject*>(), "select", Q_ARG(QString, "claudeCode"));
        QMetaObject::invokeMethod(sheetView->property("sheet").value<QObject*>(), "setUpSelected");
        settleFor(400);
        EXPECT_EQ(scroll->property("contentY").toDouble(), 0.0) << lang;
        expectInside(lang + " integration sheet, setup page");
        sheet->close();
        settleFor(300);

        // The agent-hooks window and the tray's own menu.
        delegate.showAgentHooks();
        ASSERT_TRUE(vantorel::testing::waitUntil([&] { return delegate.agentHooksWindow()->isExposed(); }, 5000));
        settleFor(400);
        expectInside(lang + " agent-hooks window");
        delegate.agentHooksWindow()->close();
        settleFor(200);
        delegate.mainWindow()->close();
        pointer.click(icon->center(), 3);
        ASSERT_TRUE(vantorel::testing::waitUntil(
            [&] { return delegate.lastStatusMenu() && delegate.lastStatusMenu()->isVisible(); }, 5000));
        expectInside(lang + " tray menu");
        delegate.lastStatusMenu()->close();
        settleFor(200);
    }
    EXPECT_GE(looks, 30);
}

}  // namespace
}  // namespace vantorel::app

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    ::testing::InitGoogleTest(&argc, argv);
    vantorel::testing::failOnBindingLoops();
    vantorel::ui::chooseWindowDrawing();
    QApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
