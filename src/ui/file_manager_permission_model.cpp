#include "ui/file_manager_permission_model.h"

#include "i18n/i18n.h"
#include "ui/shell_port.h"

namespace vantorel::ui {

namespace {

QString text(std::string_view key) { return i18n::I18n::shared().t(key); }

}  // namespace

FileManagerPermissionModel::FileManagerPermissionModel(ShellServices& services, QObject* parent)
    : QObject(parent), services_(services) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &FileManagerPermissionModel::changed);
}

bool FileManagerPermissionModel::available() const { return services_.port.fileManagerPermissionState().has_value(); }

QString FileManagerPermissionModel::state() const {
    return QString::fromStdString(services_.port.fileManagerPermissionState().value_or("unavailable"));
}

bool FileManagerPermissionModel::busy() const { return services_.port.fileManagerPermissionBusy(); }

QString FileManagerPermissionModel::buttonText() const {
    return text(state() == QLatin1String("denied") ? "finder_access.settings" : "finder_access.allow");
}

QString FileManagerPermissionModel::statusText() const {
    if (busy()) return text("finder_access.waiting");
    return text("finder_access." + state().toStdString());
}

void FileManagerPermissionModel::appeared() { services_.port.refreshFileManagerPermission(); }

void FileManagerPermissionModel::press() { services_.port.requestFileManagerPermission(); }

}  // namespace vantorel::ui
