#include "ui/finder_permission_model.h"

#include "i18n/i18n.h"
#include "ui/shell_port.h"

namespace vantorel::ui {

namespace {

QString text(std::string_view key) { return i18n::I18n::shared().t(key); }

}  // namespace

FinderPermissionModel::FinderPermissionModel(ShellServices& services, QObject* parent)
    : QObject(parent), services_(services) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &FinderPermissionModel::changed);
}

bool FinderPermissionModel::available() const { return services_.port.finderPermissionState().has_value(); }

QString FinderPermissionModel::state() const {
    return QString::fromStdString(services_.port.finderPermissionState().value_or("unavailable"));
}

bool FinderPermissionModel::busy() const { return services_.port.finderPermissionBusy(); }

QString FinderPermissionModel::buttonText() const {
    return text(state() == QLatin1String("denied") ? "finder_access.settings" : "finder_access.allow");
}

QString FinderPermissionModel::statusText() const {
    if (busy()) return text("finder_access.waiting");
    return text("finder_access." + state().toStdString());
}

void FinderPermissionModel::appeared() { services_.port.refreshFinderPermission(); }

void FinderPermissionModel::press() { services_.port.requestFinderPermission(); }

}  // namespace vantorel::ui
