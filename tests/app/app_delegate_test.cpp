// The application delegate on a real application state and interface, with a recording tray icon,
// recording agent services and quit alert, and virtual time: the launch steps, the status icon,
// clicks and the menu, the main and agent-hooks windows, reopen, and the quit sequence.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <thread>

#include "app/app_delegate.h"
#include "app/popover_window.h"
#include "core/log.h"
#include "desktop/app_launcher_service.h"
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
#include "support/quiet_shell_port.h"
#include "support/counting_scheduler.h"

namespace vantorel::app {
namespace {

using namespace std::chrono_literals;
using state::ConnectionStatus;

struct Draw {
    bool image;
    QImage picture;
    QString title;
};

class FakeStatusItem final : public StatusItem {
public:
    std::vector<Draw>* draws;
    std::optional<QRect> rect;
    std::vector<QStringList>* menus;
    void draw(const std::optional<QImage>& image, const QString& title) override {
        draws->push_back({image.has_value(), image.value_or(QImage()), title});
    }
    std::optional<QRect> geometry() const override { return rect; }
    void popUpMenu(QMenu& menu) override {
        QStringList items;
        for (auto* action : menu.actions()) items << (action->isSeparator() ? QStringLiteral("-") : action->text());
        menus->push_back(items);
    }
};

class FakeServices final : public DelegateServices {
public:
    explicit FakeServices(core::Scheduler& scheduler) : scheduler_(scheduler) {}
    std::vector<std::string> calls;
    bool launched = false, coordinator = true, signedIn = true, released = true;
    void logEvent(const std::string& name) override { calls.push_back("event:" + name); }
    void setLaunchedBefore() override { launched = true; }
    bool launchedBefore() const override { return launched; }
    void restoreFolderGrants() override { calls.push_back("restoreFolderGrants"); }
    bool createCoordinator() override {
        calls.push_back("createCoordinator");
        return coordinator;
    }
    void startCoordinator() override { calls.push_back("startCoordinator"); }
    void triggerDeviceHandoff() override { calls.push_back("handoff"); }
    void disconnectUserInitiated() override { calls.push_back("disconnect"); }
    void connectUserInitiated() override { calls.push_back("connect"); }
    bool authSignedIn() const override { return signedIn; }
    QCoro::Task<bool> stopAllPowerBeforeTermination() override {
        calls.push_back("stopAllPower");
        co_await core::delay(scheduler_, 100ms);
        co_return released;
    }
    void shutdownCoordinator() override { calls.push_back("shutdown"); }

private:
    core::Scheduler& scheduler_;
};

class FakeAlert final : public QuitAlert {
public:
    std::vector<QStringList> asked;
    std::function<void(bool)> answer;
    void ask(const QString& title, const QString& detail, const QString& keepOpen, const QString& quitAnyway,
             std::function<void(bool)> reply) override {
        asked.push_back({title, detail, keepOpen, quitAnyway});
        answer = std::move(reply);
    }
};

using NullPort = testing::QuietShellPort;

class RecordingUpdater final : public platform::Updater {
public:
    std::vector<std::string>* calls;
    void startUpdater() override { calls->push_back("updater:start"); }
    void checkForUpdates() override { calls->push_back("updater:check"); }
};

struct Delegate : ::testing::Test {
    explicit Delegate(ui::NamedImages images = ui::NamedImages()) {
        state::AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Studio", {}, nullptr, {}, {}, false,
                                          {}};
        state = std::make_unique<state::AgentState>(std::move(d));
        shell = std::make_unique<ui::ShellInterface>(ui::ShellServices{*state, port, notices, scheduler, images});
        delegate = std::make_unique<AppDelegate>(AppDelegate::Parts{
            delegateTimers, *state, services, *shell, notices, alert,
            [this] {
                auto item = std::make_unique<FakeStatusItem>();
                item->draws = &draws;
                item->menus = &menus;
                item->rect = QRect(700, 0, 22, 22);
                return item;
            },
            [this] {
                auto updater = std::make_shared<RecordingUpdater>();
                updater->calls = &services.calls;
                return updater;
            },
            images, [this] { ++exits; }});
    }
    ~Delegate() override { delegate.reset(); }
    void launch() {
        delegate->applicationDidFinishLaunching();
        scheduler.runPending();
    }

    core::ManualScheduler scheduler;
    // The delegate's own timers, counted.
    testing::CountingScheduler delegateTimers{scheduler};
    FakeServices services{scheduler};
    FakeAlert alert;
    NullPort port;
    ui::ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<ui::ShellInterface> shell;
    std::unique_ptr<AppDelegate> delegate;
    std::vector<Draw> draws;
    std::vector<QStringList> menus;
    int exits = 0;
    core::LogCapture logs;
};

TEST_F(Delegate, LaunchRunsItsStepsInOrder) {
    launch();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"event:vad_orozi_first_launch", "restoreFolderGrants",
                                                        "createCoordinator", "startCoordinator", "updater:start"}));
    EXPECT_TRUE(services.launched);
    EXPECT_TRUE(logs.contains("[VadOroziApp] Menu bar popover initialized"));
    ASSERT_EQ(draws.size(), 1u) << "drawn once as disconnected before the first tick";
    ASSERT_TRUE(delegate->popover());
    EXPECT_FALSE(delegate->mainWindow()) << "the main window waits 0.3 s";
    scheduler.advance(299ms);
    EXPECT_FALSE(delegate->mainWindow());
    scheduler.advance(1ms);
    ASSERT_TRUE(delegate->mainWindow());
    auto* window = delegate->mainWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), QStringLiteral("Vantorel"));
    EXPECT_EQ(window->color().rgb(), QColor(19, 19, 19).rgb());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->y(), available.top() + 24);
    EXPECT_NEAR(window->x() + window->width() / 2.0, available.center().x() + 0.5, 1.0);
    EXPECT_EQ(window->width(), 320);
}

struct DelegateLaunchedBefore : Delegate {
    DelegateLaunchedBefore() { services.launched = true; }
};

TEST_F(DelegateLaunchedBefore, ALaterLaunchSaysOpened) {
    launch();
    EXPECT_EQ(services.calls.front(), "event:vad_orozi_opened");
}

TEST_F(Delegate, TheIconFollowsStatusAndKeepAwakeOnlyOnChanges) {
    launch();
    const ui::NamedImages images;
    scheduler.advance(1000ms);
    ASSERT_EQ(draws.size(), 2u) << "the first tick always redraws";
    EXPECT_EQ(draws.back().picture, *images.image(QStringLiteral("disconnected"), 18));
    scheduler.advance(3000ms);
    EXPECT_EQ(draws.size(), 2u) << "no change, no redraw";
    state->setConnectionStatus(ConnectionStatus::connected);
    scheduler.advance(1000ms);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws.back().picture, *images.image(QStringLiteral("connected"), 18));
    EXPECT_TRUE(draws.back().title.isEmpty());
}

// The status icon polls on one timer made at launch: an idle second costs no new timer.
TEST_F(Delegate, TheIconPollsOnOneTimerMadeAtLaunch) {
    launch();
    scheduler.advance(1000ms);
    const int made = delegateTimers.made;
    scheduler.advance(10'000ms);
    EXPECT_EQ(delegateTimers.made, made);
    state->setConnectionStatus(ConnectionStatus::connected);
    scheduler.advance(1000ms);
    EXPECT_EQ(draws.size(), 3u) << "the one timer still follows the status";
    EXPECT_EQ(delegateTimers.made, made);
}

struct DelegateWithoutImages : Delegate {
    DelegateWithoutImages() : Delegate(ui::NamedImages(QString())) {}
};

TEST_F(DelegateWithoutImages, TheCharactersStandInForMissingImages) {
    launch();
    EXPECT_FALSE(draws.back().image);
    EXPECT_EQ(draws.back().title, QStringLiteral("⚫"));
    state->setConnectionStatus(ConnectionStatus::sleeping);
    scheduler.advance(1000ms);
    EXPECT_EQ(draws.back().title, QStringLiteral("🌙"));
    state->setConnectionStatus(ConnectionStatus::reconnecting);
    scheduler.advance(1000ms);
    EXPECT_EQ(draws.back().title, QStringLiteral("🟠"));
}

TEST(DelegateIcon, KeepAwakeWinsOverTheConnection) {
    using P = std::pair<QString, QString>;
    EXPECT_EQ(AppDelegate::iconFor(ConnectionStatus::disconnected, true), (P{"keep-awake", "☕"}));
    EXPECT_EQ(AppDelegate::iconFor(ConnectionStatus::connected, true), (P{"keep-awake", "☕"}));
    EXPECT_EQ(AppDelegate::iconFor(ConnectionStatus::connecting, false), (P{"connecting", "🟡"}));
    EXPECT_EQ(AppDelegate::iconFor(ConnectionStatus::sleeping, false), (P{"disconnected", "🌙"}));
    EXPECT_EQ(AppDelegate::iconFor(ConnectionStatus::disconnected, false), (P{"disconnected", "⚫"}));
}

TEST_F(Delegate, ClicksToggleThePopoverAndTheMenuIsFreshEachTime) {
    launch();
    scheduler.advance(300ms);  // the main window opens
    delegate->statusItem()->onClick(StatusItem::Click::left);
    ASSERT_TRUE(delegate->popover()->isVisible());
    EXPECT_FALSE(delegate->mainWindow()->isVisible()) << "the popover closes the main window";
    EXPECT_EQ(delegate->popover()->width(), 320);
    delegate->statusItem()->onClick(StatusItem::Click::right);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus.back(), (QStringList{"Show Window", "-", "Sign in on another device…", "-", "Check for Updates…",
                                         "-", "Quit Vantorel"}));
    state->setIsSignedIn(true);
    delegate->statusItem()->onClick(StatusItem::Click::right);
    EXPECT_EQ(menus.back(), (QStringList{"Show Window", "-", "Sign in on another device…", "-", "Monitor agents…",
                                         "Check for Updates…", "-", "Quit Vantorel"}));
    // The next left click still toggles the popover.
    delegate->statusItem()->onClick(StatusItem::Click::left);
    EXPECT_FALSE(delegate->popover()->isVisible());
    delegate->statusItem()->onClick(StatusItem::Click::left);
    EXPECT_TRUE(delegate->popover()->isVisible());
    // Menu actions.
    auto actions = delegate->lastStatusMenu()->actions();
    actions[2]->trigger();
    actions[5]->trigger();
    EXPECT_EQ(services.calls.back(), "updater:check");
    EXPECT_EQ(services.calls[services.calls.size() - 2], "handoff");
    actions[0]->trigger();
    EXPECT_TRUE(delegate->mainWindow()->isVisible());
    EXPECT_FALSE(delegate->popover()->isVisible());
}

TEST_F(Delegate, WindowsSurviveClosesAndTheHooksWindowIsKept) {
    launch();
    scheduler.advance(300ms);
    QQuickWindow* main = delegate->mainWindow();
    main->close();
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(exits, 0) << "closing keeps the agent running";
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(delegate->hasVisibleWindows()));
    EXPECT_EQ(delegate->mainWindow(), main) << "reopening reuses it";
    EXPECT_TRUE(main->isVisible());

    emit notices.showAgentHooks();
    QQuickWindow* hooks = delegate->agentHooksWindow();
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->title(), QStringLiteral("Monitor agents"));
    EXPECT_EQ(hooks->minimumSize(), QSize(480, 360));
    EXPECT_EQ(hooks->size(), QSize(565, 530));
    QQuickItem* content = hooks->contentItem()->childItems().value(0);
    ASSERT_TRUE(content);
    hooks->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(delegate->agentHooksWindow(), hooks) << "kept when closed";
    EXPECT_FALSE(hooks->isVisible());
    delegate->showAgentHooks();
    EXPECT_EQ(delegate->agentHooksWindow(), hooks) << "and reused";
    EXPECT_EQ(hooks->contentItem()->childItems().value(0), content) << "with its content";
    EXPECT_TRUE(hooks->isVisible());
    emit notices.checkForUpdates();
    EXPECT_EQ(services.calls.back(), "updater:check");
}

TEST_F(Delegate, QuitReleasesPowerThenTerminates) {
    launch();
    services.calls.clear();
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::later);
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::later);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"disconnect", "stopAllPower"}))
        << "a second quit meanwhile starts nothing";
    scheduler.advance(100ms);
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(delegate->terminated());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"disconnect", "stopAllPower", "event:vad_orozi_quit",
                                                        "shutdown"}));
    EXPECT_TRUE(alert.asked.empty());
}

TEST_F(Delegate, QuitWithPowerHeldAsksTheOwner) {
    launch();
    services.released = false;
    state->setIsDeviceRegistered(true);
    services.calls.clear();
    delegate->terminate();
    scheduler.advance(100ms);
    ASSERT_EQ(alert.asked.size(), 1u);
    EXPECT_EQ(alert.asked[0], (QStringList{"Sleep settings could not be restored",
                                           "Keep Vantorel open to review the pending change, or quit and recover it "
                                           "later on this computer.",
                                           "Keep Vantorel open", "Quit anyway"}));
    EXPECT_TRUE(delegate->powerTerminationPending());
    alert.answer(false);
    EXPECT_FALSE(delegate->powerTerminationPending());
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"disconnect", "stopAllPower", "connect"}))
        << "kept open: reconnects when signed in and registered";

    services.calls.clear();
    services.signedIn = false;
    delegate->terminate();
    scheduler.advance(100ms);
    alert.answer(false);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"disconnect", "stopAllPower"}));

    delegate->terminate();
    scheduler.advance(100ms);
    alert.answer(true);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(services.calls.back(), "shutdown");
}

struct DelegateWithoutCoordinator : Delegate {
    DelegateWithoutCoordinator() { services.coordinator = false; }
};

TEST_F(DelegateWithoutCoordinator, QuitBeforeTheCoordinatorTerminatesAtOnce) {
    delegate->terminate();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "disconnect"), 0);
}

TEST(PopoverPlacement, AtTheIconInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(320, 400);
    EXPECT_EQ(popoverOrigin(QRect(1250, 0, 22, 22), size, screen, {}), QPoint(960, 26));
    EXPECT_EQ(popoverOrigin(QRect(600, 0, 22, 22), size, screen, {}), QPoint(450, 26));
    EXPECT_EQ(popoverOrigin(QRect(10, 778, 22, 22), size, screen, {}), QPoint(0, 374));
    EXPECT_EQ(popoverOrigin(std::nullopt, size, screen, QPoint(640, 100)), QPoint(480, 105));
    EXPECT_EQ(popoverOrigin(std::nullopt, QSize(320, 900), screen, QPoint(640, 100)), QPoint(480, 0));
}

// The agent's own application draws the catalogue's vector icons, text included, from the warm-up's
// background thread.
TEST(CatalogueIcons, AVectorIconWithTextIsDrawnUnderTheApplication) {
    vantorel::testing::TempDir dir;
    const auto svg = dir.path() / "notes.svg";
    vantorel::testing::writeText(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\">"
                                      "<rect width=\"48\" height=\"48\" fill=\"#336\"/>"
                                      "<text x=\"4\" y=\"40\" font-size=\"40\">N</text></svg>");
    EXPECT_FALSE(desktop::iconNeedsGuiApplication(svg));
    std::optional<std::string> png;
    std::thread background([&] { png = desktop::renderIconPng(svg, desktop::AppLauncherService::kIconSize); });
    background.join();
    ASSERT_TRUE(png);
    const QImage decoded = QImage::fromData(QByteArray::fromStdString(*png), "PNG");
    EXPECT_EQ(decoded.size(), QSize(48, 48));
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
