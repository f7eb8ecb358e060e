#pragma once
// The screen lock on Linux: logind's Session.Lock of this user's session on the system bus, the
// session screensaver's Lock (org.freedesktop.ScreenSaver, else org.gnome.ScreenSaver) on the
// session bus, and DPMS force-off on the X display. The lock is seen through the session's
// LockedHint or the screensaver's GetActive; their change signals reach the handler. Each bus may
// be a private one (tests) given by address; empty: the system and session buses.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "platform/screen_locker.h"

class QDBusConnection;

namespace vantorel::platform {

class XDisplay;

class LinuxScreenLocker final : public QObject, public ScreenLocker {
    Q_OBJECT
public:
    LinuxScreenLocker(std::shared_ptr<XDisplay> display, const QString& systemBusAddress = {},
                      const QString& sessionBusAddress = {});
    ~LinuxScreenLocker() override;

    std::optional<std::string> lockSession() override;
    std::optional<std::string> lockScreensaver() override;
    std::optional<std::string> forceDisplayOff() override;
    bool isLockSeen() override;
    void setLockChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

private Q_SLOTS:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void activeChanged(bool active);

private:
    QDBusConnection systemBus() const;
    QDBusConnection sessionBus() const;
    // This user's session, found once; its property changes are followed from then on.
    QString sessionPath();
    // The screensaver that owns its name on the session bus; an empty service: none.
    struct Screensaver {
        QString service;
        QString path;
    };
    Screensaver screensaver() const;
    void changed();

    std::shared_ptr<XDisplay> display_;
    QString systemName_;
    QString sessionName_;
    QString sessionPath_;
    std::function<void()> handler_;
};

}  // namespace vantorel::platform
