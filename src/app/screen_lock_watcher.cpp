#include "app/screen_lock_watcher.h"

#include <QDBusConnection>

namespace vantorel::app {

ScreenLockWatcher::ScreenLockWatcher(std::function<void(bool)> changed) : changed_(std::move(changed)) {
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    listening_ = bus.connect(QStringLiteral("org.freedesktop.login1"), QString(),
                             QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                             this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void ScreenLockWatcher::propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface != QLatin1String("org.freedesktop.login1.Session")) return;
    const auto hint = changed.find(QStringLiteral("LockedHint"));
    if (hint == changed.end() || hint->metaType().id() != QMetaType::Bool) return;
    if (changed_) changed_(hint->toBool());
}

}  // namespace vantorel::app
