#include "platform/linux/linux_screen_locker.h"

#include <xcb/dpms.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdlib>

#include "platform/linux/logind_presence.h"
#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

namespace {

constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Every call here runs on the main thread: a silent bus must not hold it long.
constexpr int kLockCallTimeoutMs = 500;

// Where each screensaver serves its Lock and GetActive, in the order they are tried.
struct ScreensaverName {
    const char* service;
    const char* path;
};
constexpr ScreensaverName kScreensavers[] = {{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                                             {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}};

std::string describe(const QDBusMessage& answer) {
    const QString text = answer.errorMessage().isEmpty() ? answer.errorName() : answer.errorMessage();
    return text.isEmpty() ? std::string("no answer") : text.toStdString();
}

}  // namespace

LinuxScreenLocker::LinuxScreenLocker(std::shared_ptr<XDisplay> display, const QString& systemBusAddress,
                                     const QString& sessionBusAddress)
    : display_(std::move(display)) {
    if (!systemBusAddress.isEmpty()) {
        systemName_ = privateBusConnectionName("vantorel-lock-system");
        QDBusConnection::connectToBus(systemBusAddress, systemName_);
    }
    if (!sessionBusAddress.isEmpty()) {
        sessionName_ = privateBusConnectionName("vantorel-lock-session");
        QDBusConnection::connectToBus(sessionBusAddress, sessionName_);
    }
    QDBusConnection bus = sessionBus();
    if (bus.isConnected())
        for (const auto& saver : kScreensavers)
            bus.connect(QString(), QLatin1String(saver.path), QLatin1String(saver.service),
                        QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
}

LinuxScreenLocker::~LinuxScreenLocker() {
    QDBusConnection session = sessionBus();
    for (const auto& saver : kScreensavers)
        session.disconnect(QString(), QLatin1String(saver.path), QLatin1String(saver.service),
                           QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
    if (!sessionPath_.isEmpty())
        systemBus().disconnect(QString(), sessionPath_, QLatin1String(kProperties), QStringLiteral("PropertiesChanged"),
                               this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    if (!systemName_.isEmpty()) QDBusConnection::disconnectFromBus(systemName_);
    if (!sessionName_.isEmpty()) QDBusConnection::disconnectFromBus(sessionName_);
}

QDBusConnection LinuxScreenLocker::systemBus() const {
    return systemName_.isEmpty() ? QDBusConnection::systemBus() : QDBusConnection(systemName_);
}

QDBusConnection LinuxScreenLocker::sessionBus() const {
    return sessionName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(sessionName_);
}

QString LinuxScreenLocker::sessionPath() {
    if (!sessionPath_.isEmpty()) return sessionPath_;
    QDBusConnection bus = systemBus();
    if (!bus.isConnected()) return {};
    sessionPath_ = logindSessionPath(bus, kLockCallTimeoutMs);
    if (!sessionPath_.isEmpty())
        bus.connect(QString(), sessionPath_, QLatin1String(kProperties), QStringLiteral("PropertiesChanged"), this,
                    SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    return sessionPath_;
}

std::optional<std::string> LinuxScreenLocker::lockSession() {
    if (!systemBus().isConnected()) return std::string("the system bus is not reachable");
    const QString path = sessionPath();
    if (path.isEmpty()) return std::string("logind has no session of this user");
    const QDBusMessage lock = QDBusMessage::createMethodCall(QLatin1String(kLogindService), path, QLatin1String(kLoginSession),
                                                             QStringLiteral("Lock"));
    const QDBusMessage answer = systemBus().call(lock, QDBus::Block, kLockCallTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage) return describe(answer);
    return std::nullopt;
}

LinuxScreenLocker::Screensaver LinuxScreenLocker::screensaver() const {
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected() || !bus.interface()) return {};
    for (const auto& saver : kScreensavers)
        if (bus.interface()->isServiceRegistered(QLatin1String(saver.service)).value())
            return {QLatin1String(saver.service), QLatin1String(saver.path)};
    return {};
}

std::optional<std::string> LinuxScreenLocker::lockScreensaver() {
    if (!sessionBus().isConnected()) return std::string("the session bus is not reachable");
    const Screensaver saver = screensaver();
    if (saver.service.isEmpty()) return std::string("no screensaver on the session bus");
    // Screensavers answer Lock only once the lock is shown: the answer is not waited for, the lock
    // itself is looked for.
    const QDBusMessage lock = QDBusMessage::createMethodCall(saver.service, saver.path, saver.service, QStringLiteral("Lock"));
    if (!sessionBus().send(lock)) return std::string("the Lock request could not be sent");
    return std::nullopt;
}

std::optional<std::string> LinuxScreenLocker::forceDisplayOff() {
    const auto connection = display_ ? display_->connection() : nullptr;
    if (!connection || !connection->isUsable()) return std::string("no X display");
    xcb_connection_t* c = connection->get();
    if (!connection->hasExtension(&xcb_dpms_id)) return std::string("the X server has no DPMS extension");
    XcbReply<xcb_dpms_capable_reply_t> capable(xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr));
    if (!capable || !capable->capable) return std::string("the display is not DPMS capable");
    XcbReply<xcb_generic_error_t> enabled(xcb_request_check(c, xcb_dpms_enable_checked(c)));
    if (enabled) return std::string("DPMS could not be enabled (X error ") + std::to_string(enabled->error_code) + ")";
    XcbReply<xcb_generic_error_t> forced(xcb_request_check(c, xcb_dpms_force_level_checked(c, XCB_DPMS_DPMS_MODE_OFF)));
    if (forced) return std::string("the display could not be turned off (X error ") + std::to_string(forced->error_code) + ")";
    return std::nullopt;
}

bool LinuxScreenLocker::isLockSeen() {
    if (systemBus().isConnected()) {
        const QString path = sessionPath();
        if (!path.isEmpty()) {
            if (logindLockedHint(systemBus(), path, kLockCallTimeoutMs) == true) return true;
        }
    }
    const Screensaver saver = screensaver();
    if (saver.service.isEmpty()) return false;
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(saver.service, saver.path, saver.service, QStringLiteral("GetActive"));
    const QDBusMessage answer = sessionBus().call(ask, QDBus::Block, kLockCallTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
           answer.arguments().at(0).toBool();
}

void LinuxScreenLocker::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                          const QStringList& invalidated) {
    if (interface != QLatin1String(kLoginSession)) return;
    if (changed.contains(QStringLiteral("LockedHint")) || invalidated.contains(QStringLiteral("LockedHint")))
        this->changed();
}

void LinuxScreenLocker::activeChanged(bool) { changed(); }

void LinuxScreenLocker::changed() {
    if (handler_) handler_();
}

}  // namespace vantorel::platform
