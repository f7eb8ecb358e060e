#include "app/shell_bindings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>

#include "account/analytics_service.h"
#include "account/auth_service.h"
#include "app/agent_application.h"
#include "app/composition_root.h"
#include "coordinator/agent_coordinator.h"
#include "desktop/app_launcher_service.h"
#include "integrations/agent_integration_evidence.h"
#include "platform/workspace.h"
#include "core/log.h"
#include "files/grants/bookmark_manager.h"
#include "files/search/file_manager_permission.h"
#include "power/keepawake/sudoers_setup.h"
#include "state/agent_state.h"
#include "supervision/scheduled_task_service.h"

namespace vantorel::app {

namespace {

void analytics(const std::string& name) {
    if (auto* service = account::AnalyticsService::shared()) service->logEvent(name, {});
}

}  // namespace

bool writeClipboardText(const QString& text) {
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    // Prepared first, then handed over in one step: the old content is replaced, never cleared.
    auto* item = new QMimeData();
    item->setText(text);
    clipboard->setMimeData(item, QClipboard::Clipboard);
    return clipboard->text(QClipboard::Clipboard) == text;
}

// ---- AgentShellPort ----

AgentShellPort::AgentShellPort(AgentApplication& agent, LaterServices later) : agent_(agent), later_(std::move(later)) {
    agent_.root().bookmarks()->observe([this](files::BookmarkManager::Field field) {
        if (field == files::BookmarkManager::Field::activeURLs && onFoldersChanged) onFoldersChanged();
    });
}

void AgentShellPort::connectFromUI() { agent_.coordinator().account().connectFromUI(); }
void AgentShellPort::disconnectUserInitiated() { agent_.coordinator().agentWorker().disconnect(true); }
void AgentShellPort::signOut() { agent_.coordinator().account().signOut(); }

void AgentShellPort::signIn(const std::string& provider) {
    const auto known = account::authProviderFromText(provider);
    if (!known || *known == account::AuthProvider::email) return;
    agent_.coordinator().account().signIn(*known);
}

void AgentShellPort::clearLocalData() {
    if (later_.clearLocalData) {
        later_.clearLocalData();
        return;
    }
    core::log("UI", "Clearing local data is not available in this build");
}

void AgentShellPort::cancelScheduledTask(const std::string& taskId) {
    if (later_.cancelScheduledTask) return later_.cancelScheduledTask(taskId);
    if (taskId.starts_with("supervised:")) {
        core::log("UI", "Cancelling a supervised job is not available in this build");
        return;
    }
    // The reminder service announces the new list through the state; a refusal changes nothing.
    const auto result = agent_.coordinator().supervision().scheduledTaskService().cancel(taskId);
    if (!result) core::log("UI", "Reminder not cancelled: " + result.error().message);
}

std::optional<std::string> AgentShellPort::ownerUid() const { return agent_.coordinator().activeAuthService().uid(); }

void AgentShellPort::updateLanguage(const std::string& uid, const std::string& code) {
    agent_.coordinator().account().updateUserLanguage(uid, code);
}

void AgentShellPort::requestPermissions() { agent_.coordinator().permissions().service().requestPermissions(); }
void AgentShellPort::chooseFolders() { agent_.coordinator().permissions().service().chooseFolders(); }
void AgentShellPort::checkPermissions() { agent_.coordinator().permissions().service().checkAndReport(); }

std::vector<std::filesystem::path> AgentShellPort::activeFolders() const {
    return agent_.root().bookmarks()->activeURLs();
}

void AgentShellPort::removeFolder(const std::filesystem::path& folder) {
    agent_.root().bookmarks()->removeBookmark(folder);
}

bool AgentShellPort::hasScheduledReminders() const {
    if (later_.hasScheduledReminders) return later_.hasScheduledReminders();
    for (const auto& task : agent_.state().scheduledTasks())
        if (task.status == supervision::TaskStatus::scheduled) return true;
    return false;
}

bool AgentShellPort::installSudoersEntry() { return power::keepawake::installSudoersEntry(); }

files::FileManagerPermissionController* AgentShellPort::fileManagerPermission() const {
    auto* controller = agent_.coordinator().scoped().fileManagerPermission().get();
    if (controller && !observingFileManager_) {
        observingFileManager_ = true;
        auto* self = const_cast<AgentShellPort*>(this);
        controller->observe([self](files::FileManagerPermissionController::Field) {
            if (self->onFileManagerPermissionChanged) self->onFileManagerPermissionChanged();
        });
    }
    return controller;
}

std::optional<std::string> AgentShellPort::fileManagerPermissionState() const {
    auto* controller = fileManagerPermission();
    if (!controller) return std::nullopt;
    return std::string(files::toString(controller->state()));
}

bool AgentShellPort::fileManagerPermissionBusy() const {
    auto* controller = fileManagerPermission();
    return controller && controller->busy();
}

void AgentShellPort::refreshFileManagerPermission() {
    if (auto* controller = fileManagerPermission()) controller->refresh();
}

void AgentShellPort::requestFileManagerPermission() {
    if (auto* controller = fileManagerPermission()) controller->requestFromLocalUI();
}

void AgentShellPort::logEvent(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (auto* service = account::AnalyticsService::shared()) service->logEvent(name, parameters);
}

void AgentShellPort::openWebAddress(const std::string& address) {
    if (!address.starts_with("https://")) return;
    if (const auto& workspace = agent_.root().facilities().workspace) workspace->openURL(address);
}

bool AgentShellPort::writeClipboardText(const QString& text) { return app::writeClipboardText(text); }

std::optional<std::string> AgentShellPort::informationValue(const std::string& key) const {
    auto value = agent_.root().config().value(key, "");
    if (value.empty()) return std::nullopt;
    return value;
}

void AgentShellPort::terminate() {
    if (terminate_) terminate_();
}

// ---- AgentDelegateServices ----

void AgentDelegateServices::logEvent(const std::string& name) { analytics(name); }
void AgentDelegateServices::setLaunchedBefore() { agent_.root().defaults().set("HasLaunchedBefore", true); }
bool AgentDelegateServices::launchedBefore() const {
    return agent_.root().defaults().boolValue("HasLaunchedBefore").value_or(false);
}
// The agent restored them before it built the coordinator, as the launch asks.
void AgentDelegateServices::restoreFolderGrants() {}
void AgentDelegateServices::startCoordinator() { agent_.startServices(); }
void AgentDelegateServices::triggerDeviceHandoff() { agent_.coordinator().account().triggerDeviceHandoff(); }
void AgentDelegateServices::disconnectUserInitiated() { agent_.coordinator().agentWorker().disconnect(true); }
void AgentDelegateServices::connectUserInitiated() { agent_.coordinator().agentWorker().connect(true); }
bool AgentDelegateServices::authSignedIn() const { return agent_.coordinator().activeAuthService().isSignedIn(); }
QCoro::Task<bool> AgentDelegateServices::stopAllPowerBeforeTermination() {
    return agent_.state().stopAllPowerBeforeTermination();
}
void AgentDelegateServices::shutdownCoordinator() { agent_.shutdownCoordinator(); }

// ---- MessageBoxQuitAlert ----

void MessageBoxQuitAlert::ask(const QString& title, const QString& detail, const QString& keepOpen,
                              const QString& quitAnyway, std::function<void(bool quit)> answer) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, title);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(detail);
    auto* keep = box->addButton(keepOpen, QMessageBox::AcceptRole);
    box->addButton(quitAnyway, QMessageBox::DestructiveRole);
    box->setDefaultButton(keep);
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answer));
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, keep, once](QAbstractButton* button) {
        if (!*once) return;
        auto reply = std::exchange(*once, {});
        reply(button != keep);
        (void)box;
    });
    box->open();
}

// ---- AgentIntegrationBindings ----

account::AuthService* AgentIntegrationBindings::authService() { return &agent_.coordinator().activeAuthService(); }

integrations::AgentHookConfiguration AgentIntegrationBindings::configuration() {
    return integrations::AgentHookConfiguration::current();
}

integrations::AntigravityPlugin AgentIntegrationBindings::antigravityPlugin() {
    return integrations::AntigravityPlugin::forHome(integrations::AgentHookConfiguration::current().home);
}

QCoro::Task<core::Expected<AgentIntegrationBindings::States, AgentIntegrationBindings::RefreshError>>
AgentIntegrationBindings::refresh(account::AuthService& auth, std::string ownerID, std::string deviceID,
                                  std::function<bool()> stillCurrent, std::shared_ptr<core::Cancellation> cancel) {
    integrations::AgentIntegrationEvidence::RefreshContext context;
    context.controlPlane = {agent_.root().config(), agent_.http()};
    context.scheduler = &agent_.root().scheduler();
    if (!context.controlPlane.http) co_return core::unexpected(RefreshError::unavailable);
    co_return co_await integrations::AgentIntegrationEvidence::refresh(std::move(context), auth, std::move(ownerID),
                                                                       std::move(deviceID), std::move(stillCurrent),
                                                                       std::move(cancel));
}

bool AgentIntegrationBindings::launchApplication(const std::string& desktopId) {
    const auto& apps = agent_.apps();
    static constexpr std::string_view kSuffix = ".desktop";
    if (!apps || !desktopId.ends_with(kSuffix)) return false;
    std::string bundleId = desktopId.substr(0, desktopId.size() - kSuffix.size());
    // Exactly a catalogued entry, never a path.
    if (!apps->applicationURL(bundleId)) return false;
    [](std::shared_ptr<desktop::AppLauncherService> service, std::string id) -> QCoro::Task<> {
        const auto launched = co_await service->launchApp(id);
        if (!launched) core::log("AgentIntegrations", "Could not open " + id + ": " + launched.error().description());
    }(apps, std::move(bundleId));
    return true;
}

void AgentIntegrationBindings::openLink(const std::string& address) {
    const auto& workspace = agent_.root().facilities().workspace;
    if (!workspace) return;
    if (platform::Workspace::isWebAddress(address)) {
        if (address.starts_with("https://")) workspace->openURL(address);
        return;
    }
    workspace->openClientLink(address);
}

}  // namespace vantorel::app
