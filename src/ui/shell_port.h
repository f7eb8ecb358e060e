#pragma once
// What the views reach beyond the application state: the coordinator and its services, the
// folder grants, the reminders, analytics, the browser, the clipboard and the application's quit.
// The application binds it to the real services; tests use a recording fake. Main thread only.

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::ui {

class ShellPort {
public:
    virtual ~ShellPort() = default;

    // ---- connection and account (the coordinator) ----
    virtual void connectFromUI() = 0;
    // The connection worker's disconnect, as asked for by the owner.
    virtual void disconnectUserInitiated() = 0;
    virtual void signOut() = 0;
    // The browser sign-in of "apple" or "google"; returns at once, the result arrives in the state.
    virtual void signIn(const std::string& provider) = 0;
    virtual void clearLocalData() = 0;
    virtual void cancelScheduledTask(const std::string& taskId) = 0;
    // The signed-in owner's user identifier from the active sign-in service; none without one.
    virtual std::optional<std::string> ownerUid() const = 0;
    // Stores the interface language in the owner's user document (fire and forget).
    virtual void updateLanguage(const std::string& uid, const std::string& code) = 0;

    // ---- permissions and folders ----
    virtual void requestPermissions() = 0;
    virtual void chooseFolders() = 0;
    virtual void checkPermissions() = 0;
    virtual std::vector<std::filesystem::path> activeFolders() const = 0;
    virtual void removeFolder(const std::filesystem::path& folder) = 0;

    // ---- reminders ----
    // Whether at least one reminder is still scheduled (fired and cancelled ones do not count).
    virtual bool hasScheduledReminders() const = 0;

    // ---- keep-awake ----
    // The one-time administrator step of lid-closed mode; blocks until it is answered, so it runs
    // only as background work. False when refused or unavailable.
    virtual bool installSudoersEntry() { return false; }

    // ---- the file manager's consent (revealing files in it) ----
    // "granted", "needsConsent", "denied" or "unavailable"; none where nothing tracks it.
    virtual std::optional<std::string> fileManagerPermissionState() const { return std::nullopt; }
    // A consent request is in flight.
    virtual bool fileManagerPermissionBusy() const { return false; }
    // The row was shown: probe again (not while a request is in flight).
    virtual void refreshFileManagerPermission() {}
    // The row's button: granted → nothing; denied → where the consent is kept; else one request.
    virtual void requestFileManagerPermission() {}

    // ---- outside the agent ----
    virtual void logEvent(const std::string& name, const std::map<std::string, std::string>& parameters = {}) = 0;
    // Hands a web address to the default browser; only the fixed openers call it.
    virtual void openWebAddress(const std::string& address) = 0;
    // One-step write of plain text to the clipboard; true only when the clipboard took it and
    // reads back the same text.
    virtual bool writeClipboardText(const QString& text) = 0;
    // A text entry of the application's information file; none when missing.
    virtual std::optional<std::string> informationValue(const std::string& key) const = 0;
    // The application's quit (its quit sequence decides).
    virtual void terminate() = 0;

    // Called after the folder list or the reminders changed; set by the views.
    std::function<void()> onFoldersChanged;
    std::function<void()> onRemindersChanged;
    // Called after the file manager's consent or its request changed; set by the views.
    std::function<void()> onFileManagerPermissionChanged;
};

// The three in-process notices the views post and the application delegate observes.
class ShellNotices final : public QObject {
    Q_OBJECT
signals:
    void showMainWindow();
    void checkForUpdates();
    void showAgentHooks();
};

}  // namespace vantorel::ui
