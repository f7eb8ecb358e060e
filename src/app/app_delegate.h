#pragma once
// AppDelegate: the menu-bar application's launch, tray icon, popover, main and agent-hooks
// windows and quit. It holds the application state and reaches the rest of the agent (analytics,
// folder grants, the coordinator and its connection worker) through DelegateServices, so its rules
// run on fakes and virtual time. Main thread only; the icon timer, the delayed main window and
// the quit's wait hold it weakly.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/status_item.h"
#include "core/scheduler.h"
#include "state/agent_state.h"
#include "ui/symbols.h"

class QMenu;

namespace vantorel::core {
class Scheduler;
}
namespace vantorel::platform {
class Updater;
}
namespace vantorel::ui {
class ShellInterface;
class ShellNotices;
}  // namespace vantorel::ui

namespace vantorel::app {

class PopoverWindow;

// What the delegate asks of the rest of the agent.
class DelegateServices {
public:
    virtual ~DelegateServices() = default;
    // Fire-and-forget analytics without parameters.
    virtual void logEvent(const std::string& name) = 0;
    virtual void setLaunchedBefore() = 0;
    virtual bool launchedBefore() const = 0;
    // The folder grants at launch.
    virtual void restoreFolderGrants() = 0;
    // Builds the coordinator (the real agent has built it with the state); false when it cannot.
    virtual bool createCoordinator() = 0;
    virtual void startCoordinator() = 0;
    virtual void triggerDeviceHandoff() = 0;
    // The connection worker, as the owner's own disconnect and connect.
    virtual void disconnectUserInitiated() = 0;
    virtual void connectUserInitiated() = 0;
    // The coordinator's sign-in service says signed in.
    virtual bool authSignedIn() const = 0;
    virtual QCoro::Task<bool> stopAllPowerBeforeTermination() = 0;
    // The coordinator's shutdown (telemetry, dim-when-idle, disconnect, goodbye).
    virtual void shutdownCoordinator() = 0;
};

// The owner's choice when power could not be released at quit.
class QuitAlert {
public:
    virtual ~QuitAlert() = default;
    // `answer(true)`: quit anyway; `answer(false)`: keep the application open. Called once.
    virtual void ask(const QString& title, const QString& detail, const QString& keepOpen,
                     const QString& quitAnyway, std::function<void(bool quit)> answer) = 0;
};

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    enum class TerminateReply { now, later };
    static constexpr std::chrono::milliseconds kIconInterval{1000};
    static constexpr std::chrono::milliseconds kMainWindowDelay{300};
    static constexpr int kMainWindowTopInset = 24;

    struct Parts {
        core::Scheduler& scheduler;
        state::AgentState& state;
        DelegateServices& services;
        ui::ShellInterface& shell;
        ui::ShellNotices& notices;
        QuitAlert& alert;
        // Made at launch (step 4).
        std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
        // Made at launch (step 10).
        std::function<std::shared_ptr<platform::Updater>()> makeUpdater;
        ui::NamedImages images;
        // Ends the event loop once the termination steps ran.
        std::function<void()> exitEventLoop;
    };

    explicit AppDelegate(Parts parts);
    ~AppDelegate() override;

    // The launch sequence, in its thirteen steps.
    void applicationDidFinishLaunching();
    void statusItemClicked(StatusItem::Click click);
    void togglePopover();
    void showStatusMenu();
    void showMainWindow();
    void showAgentHooks();
    void triggerDeviceHandoff();
    void triggerCheckForUpdates();
    // A later start asked to be shown: the main window when no window is visible. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool hasVisibleWindows() const;

    // The application's quit: asks applicationShouldTerminate and, when it may, terminates.
    void terminate();
    TerminateReply applicationShouldTerminate();
    // The answer to a terminate-later.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    void applicationWillTerminate();
    bool terminated() const { return terminated_; }

    // The status image's name and the character drawn without it; keep-awake wins over status.
    static std::pair<QString, QString> iconFor(state::ConnectionStatus status, bool caffeineActive);

    // What tests look at.
    StatusItem* statusItem() const { return statusItem_.get(); }
    PopoverWindow* popover() const { return popover_.get(); }
    QQuickWindow* mainWindow() const { return mainWindow_.get(); }
    QQuickWindow* agentHooksWindow() const { return agentHooksWindow_.get(); }
    bool powerTerminationPending() const { return powerTerminationPending_; }
    // The menu shown last (built fresh on every right click).
    QMenu* lastStatusMenu() const { return statusMenu_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observeStatusChanges();
    void statusTick();
    void updateButtonIcon(state::ConnectionStatus status, bool caffeineActive);
    void createMainWindow();
    // True when the close becomes a hide (the agent-hooks window lives on).
    bool windowWillClose(QQuickWindow* window);
    static QCoro::Task<void> quitTask(QPointer<AppDelegate> self);

    Parts parts_;
    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<PopoverWindow> popover_;
    bool coordinatorCreated_ = false;
    std::optional<state::ConnectionStatus> lastStatus_;
    std::unique_ptr<QQuickWindow> mainWindow_;
    std::unique_ptr<QQuickWindow> agentHooksWindow_;
    std::shared_ptr<platform::Updater> updaterController_;
    bool lastCaffeineActive_ = false;
    core::TimerHandle statusTimer_;
    bool powerTerminationPending_ = false;
    bool terminated_ = false;
    std::unique_ptr<QMenu> statusMenu_;
};

}  // namespace vantorel::app
