#include "ui/shell_interface.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QWindow>
#include <mutex>

#include "core/log.h"
#include "i18n/i18n.h"
#include "integrations/agent_integration_catalog.h"
#include "ui/agent_integration_sheet.h"
#include "ui/agent_monitoring_model.h"
#include "ui/file_manager_permission_model.h"
#include "ui/keep_awake_models.h"
#include "ui/qr_code.h"
#include "ui/recovery_models.h"
#include "ui/screen_placement.h"
#include "ui/ticking_label.h"
#include "ui/vt_theme.h"
#include "ui/welcome_models.h"

namespace vantorel::ui {

namespace {

// Qt leaves pop-up windows out of the application's accessible children: a widget menu is reached
// through the widget that owns it. The views' menus (the account menu, the pop-up fields) are
// windows of their own that nothing else leads to, so while one is shown it is listed beside the
// application's windows, and assistive technology finds its entries.
class ApplicationWithMenus final : public QAccessibleApplication {
public:
    int childCount() const override { return int(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto all = children();
        return index >= 0 && index < all.size() ? all.at(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return int(children().indexOf(const_cast<QAccessibleInterface*>(child)));
    }

private:
    QList<QAccessibleInterface*> children() const {
        QList<QAccessibleInterface*> out;
        for (int i = 0; i < QAccessibleApplication::childCount(); ++i)
            if (auto* window = QAccessibleApplication::child(i)) out.push_back(window);
        for (auto* window : QGuiApplication::topLevelWindows()) {
            if (window->type() != Qt::Popup || !window->isVisible() || !qobject_cast<QQuickWindow*>(window)) continue;
            if (auto* root = window->accessibleRoot()) out.push_back(root);
        }
        return out;
    }
};

QAccessibleInterface* applicationWithMenus(const QString&, QObject* object) {
    return object && object == QCoreApplication::instance() ? new ApplicationWithMenus : nullptr;
}

}  // namespace

void exposeMenuWindowsToAccessibility() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(&applicationWithMenus); });
}

QObject* ShellContext::newControlSurface(bool showsAgentMonitoring) {
    // No parent: the view that asked owns it (JavaScript ownership).
    return new ControlSurfaceModel(services_, showsAgentMonitoring);
}

QObject* ShellContext::newAccountMenu() { return new AccountMenuModel(services_); }

QObject* ShellContext::newOnboarding() { return new OnboardingModel(services_); }

QObject* ShellContext::newSignIn() { return new SignInModel(services_); }

QObject* ShellContext::newAgentIntegrationSheet(bool showsCloseButton, const QString& initialEntry) {
    return new AgentIntegrationSheetModel(services_, showsCloseButton, integrations::entryID(initialEntry.toStdString()));
}

QObject* ShellContext::newAgentMonitoring() { return new AgentMonitoringModel(services_); }
QObject* ShellContext::newKeepAwake() { return new KeepAwakeModel(services_); }

QObject* ShellContext::newScheduledTasks() { return new ScheduledTasksModel(services_); }

QObject* ShellContext::newPowerRecovery() { return new PowerRecoveryModel(services_); }

QObject* ShellContext::newInputRecovery() { return new InputRecoveryModel(services_); }

QObject* ShellContext::newFileManagerPermission() { return new FileManagerPermissionModel(services_); }

void ShellContext::placeMenu(QObject* menu, QPointF pointer) {
    if (auto* window = qobject_cast<QWindow*>(menu)) ui::placeMenu(*window, pointer.toPoint());
}

void ShellContext::placeMenuAtField(QObject* menu, QQuickItem* field) {
    auto* window = qobject_cast<QWindow*>(menu);
    if (!window || !field) return;
    const QPointF origin = field->mapToGlobal(QPointF(0, 0));
    ui::placeMenuAtField(*window, QRectF(origin, QSizeF(field->width(), field->height())).toAlignedRect());
}

void ShellContext::placeSheet(QObject* sheet, QObject* presenter) {
    if (auto* window = qobject_cast<QWindow*>(sheet)) ui::placeSheet(*window, qobject_cast<QWindow*>(presenter));
}

ShellInterface::ShellInterface(ShellServices services) : services_(std::move(services)) {
    exposeMenuWindowsToAccessibility();
    bridge_ = std::make_unique<StateBridge>(services_.state, services_.port);
    services_.bridge = bridge_.get();
    static std::once_flag registered;
    std::call_once(registered, [] { TickingLabel::registerType(); });
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImageProvider(QStringLiteral("qr"), new QRImageProvider());
    engine_->addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider());
    engine_->addImageProvider(QStringLiteral("asset"), new AssetImageProvider(services_.images));
    // The views of the signed-out owner.
    slots_.set(QStringLiteral("onboarding"), QUrl(QStringLiteral("qrc:/vantorel/ui/OnboardingView.qml")));
    slots_.set(QStringLiteral("signIn"), QUrl(QStringLiteral("qrc:/vantorel/ui/SignInView.qml")));
    // The coding-agent integration views.
    slots_.set(QStringLiteral("agentHooks"), QUrl(QStringLiteral("qrc:/vantorel/ui/AgentHooksView.qml")));
    slots_.set(QStringLiteral("agentMonitoring"), QUrl(QStringLiteral("qrc:/vantorel/ui/AgentMonitoringSection.qml")));
    // The owner's panels.
    slots_.set(QStringLiteral("caffeine"), QUrl(QStringLiteral("qrc:/vantorel/ui/KeepAwakeView.qml")));
    slots_.set(QStringLiteral("scheduledTasks"), QUrl(QStringLiteral("qrc:/vantorel/ui/ScheduledTasksView.qml")));
    slots_.set(QStringLiteral("powerRecovery"), QUrl(QStringLiteral("qrc:/vantorel/ui/PowerRecoveryView.qml")));
    slots_.set(QStringLiteral("inputRecovery"), QUrl(QStringLiteral("qrc:/vantorel/ui/InputRecoveryView.qml")));
    context_ = std::make_unique<ShellContext>(services_, slots_);
    auto* root = engine_->rootContext();
    root->setContextProperty(QStringLiteral("VTTheme"), const_cast<VTTheme*>(&VTTheme::shared()));
    root->setContextProperty(QStringLiteral("I18n"), &i18n::I18n::shared());
    root->setContextProperty(QStringLiteral("shell"), context_.get());
}

ShellInterface::~ShellInterface() {
    engine_.reset();
    context_.reset();
}

QQuickItem* ShellInterface::createView(const QString& name, const QVariantMap& properties) {
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/vantorel/ui/") + name + QStringLiteral(".qml")));
    if (component.isError()) {
        core::log("UI", "Cannot load " + name.toStdString() + ": " + component.errorString().toStdString());
        return nullptr;
    }
    QObject* object = component.createWithInitialProperties(properties);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        core::log("UI", "Cannot create " + name.toStdString() + ": " + component.errorString().toStdString());
        delete object;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    return item;
}

QQuickItem* ShellInterface::createPopoverRoot(bool showsAgentMonitoring) {
    auto* model = new PopoverModel(services_, showsAgentMonitoring);
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    auto* item = createView(QStringLiteral("MenuBarPopover"), {{QStringLiteral("popover"), QVariant::fromValue(model)}});
    if (!item) {
        delete model;
        return nullptr;
    }
    model->setParent(item);
    return item;
}

QQuickItem* ShellInterface::createAgentHooksRoot() { return createView(QStringLiteral("AgentHooksWindow"), {}); }

}  // namespace vantorel::ui
