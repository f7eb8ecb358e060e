#pragma once
// The view models of the tray interface: the popover root's routing, the control surface and the
// account menu. Each derives what its QML view shows from the application state, the localiser and
// the shell port on every read, and announces one `changed` signal whenever any of those changes,
// so every binding re-reads. Actions run through the shell port; delays run on the scheduler.
// Main thread only.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <map>
#include <memory>
#include <string>

#include "core/async.h"
#include "ui/symbols.h"

namespace vantorel::core {
class Scheduler;
}
namespace vantorel::state {
class AgentState;
}

namespace vantorel::ui {

class ShellPort;
class ShellNotices;

class StateBridge;
class AgentIntegrationServices;

// What every model of one interface shares; it outlives the models.
struct ShellServices {
    state::AgentState& state;
    ShellPort& port;
    ShellNotices& notices;
    core::Scheduler& scheduler;
    NamedImages images;
    // Announces every change the models derive from.
    StateBridge* bridge = nullptr;
    // The coding-agent integration services of the agent-hooks and monitoring views; none: they
    // show no context.
    AgentIntegrationServices* integrations = nullptr;
};

// The main window's height cap: max(visible − 64, 240); none (negative) without a screen.
double popoverHeightCap(double visibleHeight);
// The account menu's address: whole below 29 characters, else 26 and "...".
QString truncatedEmail(const QString& email);

// Turns every observed change (the state, its input recovery controller, the language, the
// folders and the reminders) into one Qt signal. One per interface: the state's observers stay.
class StateBridge final : public QObject {
    Q_OBJECT
public:
    StateBridge(state::AgentState& state, ShellPort& port, QObject* parent = nullptr);
signals:
    void changed();
    // The keep-awake countdown's remaining time moved on (once a second while a session runs);
    // only what shows the countdown follows it.
    void countdownChanged();
};

// Which screen the root shows and the way into input recovery.
class PopoverModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString route READ route NOTIFY changed)
    Q_PROPERTY(bool showsAgentMonitoring READ showsAgentMonitoring CONSTANT)
    Q_PROPERTY(bool showsRecoveryButton READ showsRecoveryButton NOTIFY changed)
    Q_PROPERTY(bool hasRecoveryController READ hasRecoveryController NOTIFY changed)
    Q_PROPERTY(bool showingInputRecovery READ showingInputRecovery NOTIFY changed)
    Q_PROPERTY(QString recoveryButtonText READ recoveryButtonText NOTIFY changed)
public:
    PopoverModel(ShellServices& services, bool showsAgentMonitoring, QObject* parent = nullptr);

    // "onboarding", "signIn", "controlSurface" or, in the main window, "fitOrScroll".
    QString route() const;
    bool showsAgentMonitoring() const { return showsAgentMonitoring_; }
    bool showsRecoveryButton() const;
    bool hasRecoveryController() const;
    bool showingInputRecovery() const { return showingInputRecovery_; }
    QString recoveryButtonText() const;

    Q_INVOKABLE double heightCap(double visibleHeight) const { return popoverHeightCap(visibleHeight); }
    // On appear: refresh the recovery review unless one is already pending.
    Q_INVOKABLE void appeared();
    // The recovery button: refresh, then show the sheet.
    Q_INVOKABLE void openRecovery();
    Q_INVOKABLE void recoveryDismissed();

signals:
    void changed();

private:
    ShellServices& services_;
    const bool showsAgentMonitoring_;
    bool showingInputRecovery_ = false;
};

// The control surface: top bar, control section with the session link and QR code, permission
// warning, keep-awake, reminders and folder access.
class ControlSurfaceModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString statusImage READ statusImage NOTIFY changed)
    Q_PROPERTY(bool showsControlSection READ showsControlSection NOTIFY changed)
    Q_PROPERTY(bool showsPermissionWarning READ showsPermissionWarning NOTIFY changed)
    Q_PROPERTY(bool showsScreenRecordingRow READ showsScreenRecordingRow NOTIFY changed)
    Q_PROPERTY(bool showsAccessibilityRow READ showsAccessibilityRow NOTIFY changed)
    Q_PROPERTY(QString screenRecordingState READ screenRecordingState NOTIFY changed)
    Q_PROPERTY(QString accessibilityState READ accessibilityState NOTIFY changed)
    Q_PROPERTY(bool showsAgentMonitoring READ showsAgentMonitoring CONSTANT)
    Q_PROPERTY(bool showsReminders READ showsReminders NOTIFY changed)
    Q_PROPERTY(bool showsFolderSection READ showsFolderSection NOTIFY changed)
    Q_PROPERTY(bool hasFolders READ hasFolders NOTIFY changed)
    Q_PROPERTY(bool showsFileManagerRow READ showsFileManagerRow NOTIFY changed)
    Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
    Q_PROPERTY(QString networkSessionURL READ networkSessionURL NOTIFY changed)
    Q_PROPERTY(bool canCopyLink READ canCopyLink NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(bool showingMenu READ showingMenu WRITE setShowingMenu NOTIFY changed)
public:
    static constexpr std::chrono::milliseconds kCopiedFor{2000};

    ControlSurfaceModel(ShellServices& services, bool showsAgentMonitoring, QObject* parent = nullptr);

    QString displayName() const;
    QString statusLabel() const;
    QColor statusColor() const;
    QString statusImage() const;
    bool showsControlSection() const;
    bool hasScreenAndAx() const;
    bool showsPermissionWarning() const { return showsControlSection() && !hasScreenAndAx(); }
    bool showsScreenRecordingRow() const;
    bool showsAccessibilityRow() const;
    QString screenRecordingState() const;
    QString accessibilityState() const;
    bool showsAgentMonitoring() const { return showsAgentMonitoring_; }
    bool showsReminders() const;
    bool showsFolderSection() const;
    bool hasFolders() const;
    // The file manager's consent row: where it is tracked, while a folder or Full Disk Access is granted.
    bool showsFileManagerRow() const;
    // Each {path, name}, in grant order.
    QVariantList folders() const;
    QString networkSessionURL() const;
    bool canCopyLink() const;
    bool copied() const { return copied_; }
    bool showingMenu() const { return showingMenu_; }
    void setShowingMenu(bool on);

    // The copy button: the network link, else the local one, written in one step; "copied" only
    // when the clipboard took it, for 2 s after each press.
    Q_INVOKABLE void copyControlLink();
    // The QR code came on screen.
    Q_INVOKABLE void qrViewed();
    // A permission row's button: the log line, the request, then the settings opener.
    Q_INVOKABLE void permissionRowTapped(const QString& label, const QString& settingsKey);
    Q_INVOKABLE void chooseFolders();
    Q_INVOKABLE void removeFolder(const QString& path);
    Q_INVOKABLE void cancelScheduledTask(const QString& taskId);

signals:
    void changed();

private:
    ShellServices& services_;
    const bool showsAgentMonitoring_;
    bool copied_ = false;
    bool showingMenu_ = false;
    std::uint64_t copyPresses_ = 0;
    core::Liveness liveness_;
};

// The account menu: who is signed in, language, connection, agent hooks, sign-out, clearing the
// local database, the web site, updates and quit.
class AccountMenuModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString truncatedEmail READ truncatedEmail NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY changed)
    Q_PROPERTY(bool offersConnect READ offersConnect NOTIFY changed)
    Q_PROPERTY(QString language READ language NOTIFY changed)
    Q_PROPERTY(bool showingClearConfirmation READ showingClearConfirmation NOTIFY changed)
public:
    AccountMenuModel(ShellServices& services, QObject* parent = nullptr);

    QString truncatedEmail() const;
    QString appVersion() const;
    // Only a disconnected status offers "Connect"; every other offers "Disconnect".
    bool offersConnect() const;
    QString language() const;
    bool showingClearConfirmation() const { return showingClearConfirmation_; }

    Q_INVOKABLE void chooseLanguage(const QString& code);
    Q_INVOKABLE void connectOrDisconnect();
    Q_INVOKABLE void showAgentHooks();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void askToClearDatabase();
    Q_INVOKABLE void cancelClearDatabase();
    Q_INVOKABLE void confirmClearDatabase();
    Q_INVOKABLE void openAbout();
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void quit();

signals:
    void changed();
    // The menu closes (its presenter dismisses it).
    void closeRequested();

private:
    ShellServices& services_;
    bool showingClearConfirmation_ = false;
    core::Liveness liveness_;
};

}  // namespace vantorel::ui
