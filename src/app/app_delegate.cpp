#include "app/app_delegate.h"

#include <QGuiApplication>
#include <QMenu>
#include <QQuickItem>
#include <QScreen>

#include "app/popover_window.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "i18n/i18n.h"
#include "platform/updater.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"

namespace vantorel::app {

using state::ConnectionStatus;

namespace {

QString localised(std::string_view key) { return i18n::I18n::shared().t(key); }

const QColor kWindowBackground = QColor::fromRgbF(0.075f, 0.075f, 0.075f, 1.0f);

// Places the root in the window and lets the window follow its size.
void host(QQuickWindow& window, QQuickItem* root, bool fixed) {
    if (!root) return;
    root->setParentItem(window.contentItem());
    const auto follow = [&window, root, fixed] {
        const QSize size(std::max(1, qRound(root->implicitWidth())), std::max(1, qRound(root->implicitHeight())));
        root->setSize(size);
        window.resize(size);
        if (fixed) {
            window.setMinimumSize(size);
            window.setMaximumSize(size);
        }
    };
    QObject::connect(root, &QQuickItem::implicitHeightChanged, &window, follow);
    QObject::connect(root, &QQuickItem::implicitWidthChanged, &window, follow);
    follow();
}

}  // namespace

AppDelegate::AppDelegate(Parts parts) : parts_(std::move(parts)) {}

AppDelegate::~AppDelegate() {
    statusTimer_.cancel();
    // The windows' views go before the interface that made them.
    popover_.reset();
    mainWindow_.reset();
    agentHooksWindow_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    auto& services = parts_.services;
    // 1. First launch or not.
    if (services.launchedBefore()) {
        services.logEvent("vad_orozi_opened");
    } else {
        services.setLaunchedBefore();
        services.logEvent("vad_orozi_first_launch");
    }
    // 2. The owner's folder grants.
    services.restoreFolderGrants();
    // 3. The coordinator.
    coordinatorCreated_ = services.createCoordinator();
    // 4. The status item, drawn once as disconnected without touching lastStatus.
    statusItem_ = parts_.makeStatusItem ? parts_.makeStatusItem() : nullptr;
    if (statusItem_) {
        updateButtonIcon(ConnectionStatus::disconnected, false);
        QPointer<AppDelegate> self(this);
        statusItem_->onClick = [self](StatusItem::Click click) {
            if (self) self->statusItemClicked(click);
        };
    }
    // 5. The popover with its root view.
    popover_ = std::make_unique<PopoverWindow>();
    popover_->setRoot(parts_.shell.createPopoverRoot(false));
    connect(popover_.get(), &PopoverWindow::iconMenuRequested, this, &AppDelegate::showStatusMenu);
    // 6. Start the coordinator.
    if (coordinatorCreated_) services.startCoordinator();
    // 7. The three notices.
    connect(&parts_.notices, &ui::ShellNotices::showMainWindow, this, &AppDelegate::showMainWindow);
    connect(&parts_.notices, &ui::ShellNotices::checkForUpdates, this, &AppDelegate::triggerCheckForUpdates);
    connect(&parts_.notices, &ui::ShellNotices::showAgentHooks, this, &AppDelegate::showAgentHooks);
    // 8. The application icon.
    if (const auto icon = parts_.images.image(QStringLiteral("app-icon"), 64))
        QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(*icon)));
    // 9. The status-icon timer.
    observeStatusChanges();
    // 10. The updater.
    updaterController_ = parts_.makeUpdater ? parts_.makeUpdater() : nullptr;
    if (updaterController_) updaterController_->startUpdater();
    // 11. No disk images here: nothing to move.
    // 12. The main window a little later.
    QPointer<AppDelegate> self(this);
    parts_.scheduler.callAfter(kMainWindowDelay, [self] {
        if (self) self->showMainWindow();
    });
    // 13.
    core::log("VadOroziApp", "Menu bar popover initialized");
}

// ---- status icon ----

void AppDelegate::observeStatusChanges() {
    // One repeating timer, made once: re-arming a fresh one each second cost a timer object and an
    // extra wake-up of the idle process per tick.
    statusTimer_.cancel();
    statusTimer_ = parts_.scheduler.callEvery(kIconInterval, [self = QPointer<AppDelegate>(this)] {
        if (self) self->statusTick();
    });
}

void AppDelegate::statusTick() {
    const auto status = parts_.state.connectionStatus();
    const bool caffeine = parts_.state.caffeineActive();
    if (lastStatus_ && *lastStatus_ == status && lastCaffeineActive_ == caffeine) return;
    lastStatus_ = status;
    lastCaffeineActive_ = caffeine;
    updateButtonIcon(status, caffeine);
}

std::pair<QString, QString> AppDelegate::iconFor(ConnectionStatus status, bool caffeineActive) {
    if (caffeineActive) return {QStringLiteral("keep-awake"), QStringLiteral("☕")};
    switch (status) {
        case ConnectionStatus::connecting: return {QStringLiteral("connecting"), QStringLiteral("🟡")};
        case ConnectionStatus::reconnecting: return {QStringLiteral("reconnecting"), QStringLiteral("🟠")};
        case ConnectionStatus::connected: return {QStringLiteral("connected"), QStringLiteral("🟢")};
        case ConnectionStatus::sleeping: return {QStringLiteral("disconnected"), QStringLiteral("🌙")};
        case ConnectionStatus::disconnected: break;
    }
    return {QStringLiteral("disconnected"), QStringLiteral("⚫")};
}

void AppDelegate::updateButtonIcon(ConnectionStatus status, bool caffeineActive) {
    if (!statusItem_) return;
    const auto [name, title] = iconFor(status, caffeineActive);
    if (auto image = parts_.images.image(name, 18)) {
        statusItem_->draw(std::move(image), QString());
    } else {
        statusItem_->draw(std::nullopt, title);
    }
}

// ---- clicks, popover, menu ----

void AppDelegate::statusItemClicked(StatusItem::Click click) {
    if (click == StatusItem::Click::right) {
        showStatusMenu();
        return;
    }
    togglePopover();
}

void AppDelegate::togglePopover() {
    if (!popover_) return;
    if (popover_->isVisible()) {
        popover_->hide();
        return;
    }
    if (mainWindow_) mainWindow_->close();
    popover_->showAt(statusItem_ ? statusItem_->geometry() : std::nullopt);
}

void AppDelegate::showStatusMenu() {
    auto menu = std::make_unique<QMenu>();
    QPointer<AppDelegate> self(this);
    menu->addAction(QStringLiteral("Show Window"), this, [self] {
        if (self) self->showMainWindow();
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Sign in on another device…"), this, [self] {
        if (self) self->triggerDeviceHandoff();
    });
    menu->addSeparator();
    if (parts_.state.isSignedIn()) {
        menu->addAction(localised("agent_hooks.menu"), this, [self] {
            if (self) self->showAgentHooks();
        });
    }
    menu->addAction(QStringLiteral("Check for Updates…"), this, [self] {
        if (self && self->updaterController_) self->updaterController_->checkForUpdates();
    });
    menu->addSeparator();
    auto* quit = menu->addAction(QStringLiteral("Quit Vantorel"), this, [self] {
        if (self) self->terminate();
    });
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // A fresh menu each time; the last one is kept until the next right click.
    statusMenu_ = std::move(menu);
    if (statusItem_) statusItem_->popUpMenu(*statusMenu_);
}

// ---- windows ----

void AppDelegate::showMainWindow() {
    if (popover_ && popover_->isVisible()) popover_->hide();
    if (!mainWindow_) createMainWindow();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

void AppDelegate::createMainWindow() {
    mainWindow_ = std::make_unique<QQuickWindow>();
    auto& window = *mainWindow_;
    window.setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window.setTitle(QStringLiteral("Vantorel"));
    window.setColor(kWindowBackground);
    window.resize(360, 480);
    auto* root = parts_.shell.createPopoverRoot(true);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (root) {
        root->setParent(&window);
        root->setProperty("visibleHeight", screen ? screen->availableGeometry().height() : -1);
    }
    host(window, root, true);
    if (screen) {
        const QRect available = screen->availableGeometry();
        window.setPosition(available.center().x() + 1 - window.width() / 2, available.top() + kMainWindowTopInset);
    }
    if (const auto icon = parts_.images.image(QStringLiteral("app-icon"), 64))
        window.setIcon(QIcon(QPixmap::fromImage(*icon)));
    window.installEventFilter(this);
}

void AppDelegate::showAgentHooks() {
    if (popover_ && popover_->isVisible()) popover_->hide();
    if (!agentHooksWindow_) {
        agentHooksWindow_ = std::make_unique<QQuickWindow>();
        auto& window = *agentHooksWindow_;
        window.setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
        window.setTitle(localised("agent_hooks.heading"));
        window.setColor(kWindowBackground);
        window.resize(565, 530);
        window.setMinimumSize(QSize(480, 360));
        if (auto* root = parts_.shell.createAgentHooksRoot()) {
            root->setParent(&window);
            root->setParentItem(window.contentItem());
            root->setSize(window.size());
            connect(&window, &QWindow::widthChanged, root, [root](int w) { root->setWidth(w); });
            connect(&window, &QWindow::heightChanged, root, [root](int h) { root->setHeight(h); });
        }
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            window.setPosition(available.center() - QPoint(window.width() / 2, window.height() / 2));
        }
        window.installEventFilter(this);
    }
    agentHooksWindow_->show();
    agentHooksWindow_->raise();
    agentHooksWindow_->requestActivate();
}

bool AppDelegate::windowWillClose(QQuickWindow* window) {
    if (!window || window != agentHooksWindow_.get()) return false;
    // Kept with its content and only hidden: the next show reuses it as it is.
    window->hide();
    return true;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && windowWillClose(qobject_cast<QQuickWindow*>(watched))) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool AppDelegate::hasVisibleWindows() const {
    return (mainWindow_ && mainWindow_->isVisible()) || (agentHooksWindow_ && agentHooksWindow_->isVisible()) ||
           (popover_ && popover_->isVisible());
}

bool AppDelegate::applicationShouldHandleReopen(bool visibleWindows) {
    if (!visibleWindows) showMainWindow();
    return true;
}

void AppDelegate::triggerDeviceHandoff() { parts_.services.triggerDeviceHandoff(); }

void AppDelegate::triggerCheckForUpdates() {
    if (updaterController_) updaterController_->checkForUpdates();
}

// ---- quit ----

void AppDelegate::terminate() {
    if (terminated_) return;
    if (applicationShouldTerminate() == TerminateReply::now) replyToApplicationShouldTerminate(true);
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!coordinatorCreated_) return TerminateReply::now;
    if (powerTerminationPending_) return TerminateReply::later;
    powerTerminationPending_ = true;
    parts_.services.disconnectUserInitiated();
    quitTask(QPointer<AppDelegate>(this));
    return TerminateReply::later;
}

QCoro::Task<void> AppDelegate::quitTask(QPointer<AppDelegate> self) {
    DelegateServices* services = &self->parts_.services;
    const bool released = co_await services->stopAllPowerBeforeTermination();
    if (!self) co_return;
    if (released) {
        self->replyToApplicationShouldTerminate(true);
        co_return;
    }
    self->parts_.alert.ask(localised("caffeine.quit_power_title"), localised("caffeine.quit_power_detail"),
                           localised("caffeine.quit_keep_open"), localised("caffeine.quit_anyway"), [self](bool quit) {
                               if (!self) return;
                               if (quit) {
                                   self->replyToApplicationShouldTerminate(true);
                                   return;
                               }
                               self->powerTerminationPending_ = false;
                               if (self->parts_.services.authSignedIn() && self->parts_.state.isDeviceRegistered())
                                   self->parts_.services.connectUserInitiated();
                               self->replyToApplicationShouldTerminate(false);
                           });
}

void AppDelegate::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!shouldTerminate || terminated_) return;
    applicationWillTerminate();
    if (parts_.exitEventLoop) parts_.exitEventLoop();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    if (const auto& dim = parts_.state.dimWhenIdleService()) dim->forceRestore();
    parts_.services.logEvent("vad_orozi_quit");
    parts_.services.shutdownCoordinator();
}

}  // namespace vantorel::app
