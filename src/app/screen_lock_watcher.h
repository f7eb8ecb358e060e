#pragma once
// Follows logind's LockedHint of the sessions on the system bus and reports each change; without
// a system bus it reports nothing. Main thread.

#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace vantorel::app {

class ScreenLockWatcher final : public QObject {
    Q_OBJECT
public:
    explicit ScreenLockWatcher(std::function<void(bool locked)> changed);
    bool isListening() const { return listening_; }

private:
    Q_SLOT void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

    std::function<void(bool)> changed_;
    bool listening_ = false;
};

}  // namespace vantorel::app
