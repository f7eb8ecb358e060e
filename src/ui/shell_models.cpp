#include "ui/shell_models.h"

#include <QTextBoundaryFinder>
#include <limits>

#include "core/log.h"
#include "core/scheduler.h"
#include "i18n/i18n.h"
#include "input/native_input_recovery.h"
#include "state/agent_state.h"
#include "ui/openers.h"
#include "ui/shell_port.h"
#include "ui/vt_theme.h"

namespace vantorel::ui {

using protocol::PermissionState;
using state::ConnectionStatus;

namespace {

QString text(std::string_view key) { return i18n::I18n::shared().t(key); }

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

QString permissionName(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return QStringLiteral("granted");
        case PermissionState::missing: return QStringLiteral("missing");
        case PermissionState::unknown: return QStringLiteral("unknown");
        case PermissionState::needsRelaunch: return QStringLiteral("needsRelaunch");
    }
    return QStringLiteral("unknown");
}

}  // namespace

double popoverHeightCap(double visibleHeight) {
    if (visibleHeight < 0) return std::numeric_limits<double>::infinity();
    return std::max(visibleHeight - 64.0, 240.0);
}

QString truncatedEmail(const QString& email) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, email);
    qsizetype count = 0;
    qsizetype cut = -1;
    while (finder.toNextBoundary() > 0) {
        ++count;
        if (count == 26) cut = finder.position();
    }
    if (count < 29) return email;
    return email.left(cut) + QStringLiteral("...");
}

// ---- StateBridge ----

StateBridge::StateBridge(state::AgentState& state, ShellPort& port, QObject* parent) : QObject(parent) {
    QPointer<StateBridge> self(this);
    const auto announce = [self] {
        if (self) emit self->changed();
    };
    state.observe([announce, self](state::AgentState::Field field) {
        if (field != state::AgentState::Field::caffeineTimeRemaining) return announce();
        if (self) emit self->countdownChanged();
    });
    if (const auto& controller = state.inputRecoveryController())
        controller->observe([announce](input::NativeInputRecoveryController::Field) { announce(); });
    if (const auto& recovery = state.powerRecoveryController()) recovery->observe(announce);
    connect(&i18n::I18n::shared(), &i18n::I18n::currentLanguageChanged, this, &StateBridge::changed);
    port.onFoldersChanged = announce;
    port.onRemindersChanged = announce;
    port.onFileManagerPermissionChanged = announce;
}

// ---- PopoverModel ----

PopoverModel::PopoverModel(ShellServices& services, bool showsAgentMonitoring, QObject* parent)
    : QObject(parent), services_(services), showsAgentMonitoring_(showsAgentMonitoring) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &PopoverModel::changed);
}

QString PopoverModel::route() const {
    const auto& state = services_.state;
    if (!state.isSignedIn()) {
        if (state.accessibilityPermission() != PermissionState::granted ||
            state.screenRecordingPermission() != PermissionState::granted)
            return QStringLiteral("onboarding");
        return QStringLiteral("signIn");
    }
    return showsAgentMonitoring_ ? QStringLiteral("fitOrScroll") : QStringLiteral("controlSurface");
}

bool PopoverModel::hasRecoveryController() const { return services_.state.inputRecoveryController() != nullptr; }

bool PopoverModel::showsRecoveryButton() const {
    const auto& controller = services_.state.inputRecoveryController();
    return controller && controller->requiresReview();
}

QString PopoverModel::recoveryButtonText() const { return text("input_recovery.open"); }

void PopoverModel::appeared() {
    const auto& controller = services_.state.inputRecoveryController();
    if (controller && !controller->requiresReview()) controller->refresh(services_.state.deviceId());
}

void PopoverModel::openRecovery() {
    if (const auto& controller = services_.state.inputRecoveryController())
        controller->refresh(services_.state.deviceId());
    showingInputRecovery_ = true;
    emit changed();
}

void PopoverModel::recoveryDismissed() {
    if (!showingInputRecovery_) return;
    showingInputRecovery_ = false;
    emit changed();
}

// ---- ControlSurfaceModel ----

ControlSurfaceModel::ControlSurfaceModel(ShellServices& services, bool showsAgentMonitoring, QObject* parent)
    : QObject(parent), services_(services), showsAgentMonitoring_(showsAgentMonitoring) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &ControlSurfaceModel::changed);
}

QString ControlSurfaceModel::displayName() const {
    const auto& state = services_.state;
    return fromStd(state.deviceAlias().empty() ? state.machineName() : state.deviceAlias());
}

QString ControlSurfaceModel::statusLabel() const {
    switch (services_.state.connectionStatus()) {
        case ConnectionStatus::connecting: return text("status.connecting");
        case ConnectionStatus::reconnecting: {
            const auto count = services_.state.reconnectAttemptCount();
            if (count <= 0) return text("status.reconnecting");
            return i18n::I18n::shared().t("status.reconnecting_count", count);
        }
        case ConnectionStatus::connected: return text("status.ready");
        case ConnectionStatus::sleeping: return QStringLiteral("Sleeping");
        case ConnectionStatus::disconnected: return text("status.offline");
    }
    return {};
}

QColor ControlSurfaceModel::statusColor() const {
    const auto& theme = VTTheme::shared();
    switch (services_.state.connectionStatus()) {
        case ConnectionStatus::connecting: return theme.statusYellow;
        case ConnectionStatus::reconnecting: return theme.statusOrange;
        case ConnectionStatus::connected: return theme.statusGreen;
        case ConnectionStatus::sleeping: {
            QColor blue(0, 122, 255);
            blue.setAlphaF(0.7f);
            return blue;
        }
        case ConnectionStatus::disconnected: return QColor(142, 142, 147);
    }
    return {};
}

QString ControlSurfaceModel::statusImage() const {
    switch (services_.state.connectionStatus()) {
        case ConnectionStatus::connecting: return services_.images.url(QStringLiteral("connecting"));
        case ConnectionStatus::reconnecting: return services_.images.url(QStringLiteral("reconnecting"));
        case ConnectionStatus::connected: return services_.images.url(QStringLiteral("connected"));
        case ConnectionStatus::sleeping:
        case ConnectionStatus::disconnected: return services_.images.url(QStringLiteral("disconnected"));
    }
    return {};
}

bool ControlSurfaceModel::showsControlSection() const {
    return services_.state.connectionStatus() == ConnectionStatus::connected && services_.state.sessionId();
}

bool ControlSurfaceModel::hasScreenAndAx() const {
    return services_.state.screenRecordingPermission() == PermissionState::granted &&
           services_.state.accessibilityPermission() == PermissionState::granted;
}

bool ControlSurfaceModel::showsScreenRecordingRow() const {
    return showsPermissionWarning() && services_.state.screenRecordingPermission() == PermissionState::missing;
}

bool ControlSurfaceModel::showsAccessibilityRow() const {
    return showsPermissionWarning() && services_.state.accessibilityPermission() == PermissionState::missing;
}

QString ControlSurfaceModel::screenRecordingState() const {
    return permissionName(services_.state.screenRecordingPermission());
}

QString ControlSurfaceModel::accessibilityState() const {
    return permissionName(services_.state.accessibilityPermission());
}

bool ControlSurfaceModel::showsReminders() const { return services_.port.hasScheduledReminders(); }

bool ControlSurfaceModel::hasFolders() const { return !services_.port.activeFolders().empty(); }

bool ControlSurfaceModel::showsFileManagerRow() const {
    return services_.port.fileManagerPermissionState().has_value() &&
           (hasFolders() || services_.state.fullDiskAccessPermission() == PermissionState::granted);
}

bool ControlSurfaceModel::showsFolderSection() const {
    return hasFolders() || services_.state.fullDiskAccessPermission() != PermissionState::granted;
}

QVariantList ControlSurfaceModel::folders() const {
    QVariantList out;
    for (const auto& folder : services_.port.activeFolders()) {
        const auto name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
        out.push_back(QVariantMap{{QStringLiteral("path"), QString::fromStdString(folder.string())},
                                  {QStringLiteral("name"), QString::fromStdString(name.string())}});
    }
    return out;
}

QString ControlSurfaceModel::networkSessionURL() const {
    return fromStd(services_.state.networkSessionURL().value_or(std::string()));
}

bool ControlSurfaceModel::canCopyLink() const {
    return services_.state.networkSessionURL() || services_.state.localSessionURL();
}

void ControlSurfaceModel::setShowingMenu(bool on) {
    if (showingMenu_ == on) return;
    showingMenu_ = on;
    emit changed();
}

void ControlSurfaceModel::copyControlLink() {
    const auto link = services_.state.networkSessionURL() ? services_.state.networkSessionURL()
                                                          : services_.state.localSessionURL();
    // Without a link the button is disabled; a press that still arrives copies nothing.
    if (!link) return;
    if (!services_.port.writeClipboardText(fromStd(*link))) {
        core::log("ControlSurface", "The clipboard did not take the session link");
        return;
    }
    services_.port.logEvent("handoff_link_copied");
    copied_ = true;
    ++copyPresses_;
    emit changed();
    // Every press schedules its own reset; none cancels an earlier one.
    services_.scheduler.callAfter(kCopiedFor, [this, alive = liveness_.token()] {
        if (!alive || !copied_) return;
        copied_ = false;
        emit changed();
    });
}

void ControlSurfaceModel::qrViewed() { services_.port.logEvent("handoff_qr_viewed"); }

void ControlSurfaceModel::permissionRowTapped(const QString& label, const QString& settingsKey) {
    core::log("PermissionRow", "'" + label.toStdString() + "' — Button tapped");
    services_.port.requestPermissions();
    if (settingsKey.isEmpty()) return;
    if (const auto address = openerAddress(settingsKey.toStdString())) services_.port.openWebAddress(*address);
}

void ControlSurfaceModel::chooseFolders() { services_.port.chooseFolders(); }

void ControlSurfaceModel::removeFolder(const QString& path) {
    services_.port.removeFolder(std::filesystem::path(path.toStdString()));
    services_.port.checkPermissions();
}

void ControlSurfaceModel::cancelScheduledTask(const QString& taskId) {
    services_.port.cancelScheduledTask(taskId.toStdString());
}

// ---- AccountMenuModel ----

AccountMenuModel::AccountMenuModel(ShellServices& services, QObject* parent) : QObject(parent), services_(services) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &AccountMenuModel::changed);
}

QString AccountMenuModel::truncatedEmail() const {
    const auto& email = services_.state.userEmail();
    if (!email) return text("status.signed_in");
    return ui::truncatedEmail(fromStd(*email));
}

QString AccountMenuModel::appVersion() const {
    const auto shortVersion = services_.port.informationValue("CFBundleShortVersionString").value_or("1.0");
    const auto build = services_.port.informationValue("CFBundleVersion").value_or("0");
    return fromStd("v" + shortVersion + " (" + build + ")");
}

bool AccountMenuModel::offersConnect() const {
    return services_.state.connectionStatus() == ConnectionStatus::disconnected;
}

QString AccountMenuModel::language() const { return i18n::I18n::shared().currentLanguage(); }

void AccountMenuModel::chooseLanguage(const QString& code) {
    i18n::I18n::shared().setCurrentLanguage(code);
    // Written also when the language did not change.
    if (const auto uid = services_.port.ownerUid()) services_.port.updateLanguage(*uid, code.toStdString());
}

void AccountMenuModel::connectOrDisconnect() {
    const bool connect = offersConnect();
    emit closeRequested();
    if (connect) {
        services_.port.connectFromUI();
        return;
    }
    core::log("Coordinator", "Manual disconnect triggered from UI");
    services_.port.disconnectUserInitiated();
}

void AccountMenuModel::showAgentHooks() {
    emit closeRequested();
    QPointer<ShellNotices> notices(&services_.notices);
    services_.scheduler.post([notices] {
        if (notices) emit notices->showAgentHooks();
    });
}

void AccountMenuModel::signOut() {
    emit closeRequested();
    services_.port.signOut();
}

void AccountMenuModel::askToClearDatabase() {
    if (showingClearConfirmation_) return;
    showingClearConfirmation_ = true;
    emit changed();
}

void AccountMenuModel::cancelClearDatabase() {
    showingClearConfirmation_ = false;
    emit changed();
}

void AccountMenuModel::confirmClearDatabase() {
    showingClearConfirmation_ = false;
    services_.port.clearLocalData();
    emit changed();
    emit closeRequested();
}

void AccountMenuModel::openAbout() {
    emit closeRequested();
    if (const auto address = openerAddress(kOpenAbout)) services_.port.openWebAddress(*address);
}

void AccountMenuModel::checkForUpdates() {
    emit closeRequested();
    emit services_.notices.checkForUpdates();
}

void AccountMenuModel::quit() { services_.port.terminate(); }

}  // namespace vantorel::ui
