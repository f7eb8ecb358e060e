#pragma once
// The tray interface's ports bound to the running agent: the views' shell port (coordinator,
// permissions, folder grants, analytics, browser, clipboard, quit), the delegate's services and
// the quit alert. Views and delegate never see these concrete classes.

#include <functional>
#include <memory>

#include "app/app_delegate.h"
#include "ui/agent_integration_sheet.h"
#include "ui/shell_port.h"

namespace vantorel::files {
class FileManagerPermissionController;
}

namespace vantorel::app {

class AgentApplication;

// Services a later part of the agent brings; empty until then (logged, nothing happens).
struct LaterServices {
    std::function<void()> clearLocalData;
    std::function<void(const std::string& taskId)> cancelScheduledTask;
    std::function<bool()> hasScheduledReminders;
};

// One-step plain-text write to the clipboard, accepted only when the clipboard reads it back.
bool writeClipboardText(const QString& text);

class AgentShellPort final : public ui::ShellPort {
public:
    AgentShellPort(AgentApplication& agent, LaterServices later);
    // The application's quit, once the delegate exists.
    void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

    void connectFromUI() override;
    void disconnectUserInitiated() override;
    void signOut() override;
    void signIn(const std::string& provider) override;
    void clearLocalData() override;
    void cancelScheduledTask(const std::string& taskId) override;
    std::optional<std::string> ownerUid() const override;
    void updateLanguage(const std::string& uid, const std::string& code) override;
    void requestPermissions() override;
    void chooseFolders() override;
    void checkPermissions() override;
    std::vector<std::filesystem::path> activeFolders() const override;
    void removeFolder(const std::filesystem::path& folder) override;
    bool hasScheduledReminders() const override;
    bool installSudoersEntry() override;
    std::optional<std::string> fileManagerPermissionState() const override;
    bool fileManagerPermissionBusy() const override;
    void refreshFileManagerPermission() override;
    void requestFileManagerPermission() override;
    void logEvent(const std::string& name, const std::map<std::string, std::string>& parameters = {}) override;
    void openWebAddress(const std::string& address) override;
    bool writeClipboardText(const QString& text) override;
    std::optional<std::string> informationValue(const std::string& key) const override;
    void terminate() override;

private:
    AgentApplication& agent_;
    LaterServices later_;
    std::function<void()> terminate_;
    // The coordinator's consent controller, observed once on first use.
    files::FileManagerPermissionController* fileManagerPermission() const;
    mutable bool observingFileManager_ = false;
};

// The integration views' services bound to the running agent: the active sign-in service, the
// current user's client files, the control plane's evidence over the shared network client, the
// application catalogue and the workspace's openers.
class AgentIntegrationBindings final : public ui::AgentIntegrationServices {
public:
    explicit AgentIntegrationBindings(AgentApplication& agent) : agent_(agent) {}
    account::AuthService* authService() override;
    integrations::AgentHookConfiguration configuration() override;
    integrations::AntigravityPlugin antigravityPlugin() override;
    QCoro::Task<core::Expected<States, RefreshError>> refresh(account::AuthService& auth, std::string ownerID,
                                                              std::string deviceID, std::function<bool()> stillCurrent,
                                                              std::shared_ptr<core::Cancellation> cancel) override;
    bool launchApplication(const std::string& desktopId) override;
    void openLink(const std::string& address) override;

private:
    AgentApplication& agent_;
};

class AgentDelegateServices final : public DelegateServices {
public:
    explicit AgentDelegateServices(AgentApplication& agent) : agent_(agent) {}
    void logEvent(const std::string& name) override;
    void setLaunchedBefore() override;
    bool launchedBefore() const override;
    void restoreFolderGrants() override;
    bool createCoordinator() override { return true; }
    void startCoordinator() override;
    void triggerDeviceHandoff() override;
    void disconnectUserInitiated() override;
    void connectUserInitiated() override;
    bool authSignedIn() const override;
    QCoro::Task<bool> stopAllPowerBeforeTermination() override;
    void shutdownCoordinator() override;

private:
    AgentApplication& agent_;
};

// A window-modal-free message box in plain text with the two choices.
class MessageBoxQuitAlert final : public QuitAlert {
public:
    void ask(const QString& title, const QString& detail, const QString& keepOpen, const QString& quitAnyway,
             std::function<void(bool quit)> answer) override;
};

}  // namespace vantorel::app
