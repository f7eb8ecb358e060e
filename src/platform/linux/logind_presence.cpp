#include "platform/linux/logind_presence.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <atomic>

namespace vantorel::platform {

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
// The lock is read on the main thread during a presence sync: a silent bus must not hold it long.
constexpr int kLockReadTimeoutMs = 500;

// The named connection to the bus: the system bus, or a private one by address.
QDBusConnection connectionFor(const QString& address, const QString& name) {
    if (address.isEmpty()) return QDBusConnection::systemBus();
    return QDBusConnection::connectToBus(address, name);
}

}  // namespace

QString privateBusConnectionName(const char* prefix) {
    static std::atomic<int> next{0};
    return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(next++);
}

std::optional<bool> logindLockedHint(const QDBusConnection& bus, const QString& sessionPath, int timeoutMs) {
    QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(kLogindService), sessionPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QLatin1String(kLogindSession) << QStringLiteral("LockedHint");
    const QDBusMessage value = bus.call(get, QDBus::Block, timeoutMs);
    if (value.type() != QDBusMessage::ReplyMessage || value.arguments().isEmpty()) return std::nullopt;
    const QVariant inner = value.arguments().at(0).value<QDBusVariant>().variant();
    if (inner.metaType().id() != QMetaType::Bool) return std::nullopt;
    return inner.toBool();
}

QString logindSessionPath(const QDBusConnection& bus, int timeoutMs) {
    // ListSessions gives (id, uid, user, seat, path); the first of this user's is taken.
    QDBusMessage list = QDBusMessage::createMethodCall(QLatin1String(kLogindService), QLatin1String(kManagerPath),
                                                       QLatin1String(kManager), QStringLiteral("ListSessions"));
    QDBusMessage answer = bus.call(list, QDBus::Block, timeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return {};
    const QDBusArgument sessions = answer.arguments().at(0).value<QDBusArgument>();
    QString path;
    const uint self = ::getuid();
    sessions.beginArray();
    while (!sessions.atEnd()) {
        QString id, user, seat;
        uint uid = 0;
        QDBusObjectPath objectPath;
        sessions.beginStructure();
        sessions >> id >> uid >> user >> seat >> objectPath;
        sessions.endStructure();
        if (uid == self && path.isEmpty()) path = objectPath.path();
    }
    sessions.endArray();
    return path;
}

LogindSleepWakeMonitor::LogindSleepWakeMonitor(const QString& busAddress) {
    connectionName_ = busAddress.isEmpty() ? QString() : privateBusConnectionName("vantorel-logind-sleep");
    QDBusConnection bus = connectionFor(busAddress, connectionName_);
    if (!bus.isConnected()) return;
    listening_ = bus.connect(QLatin1String(kLogindService), QLatin1String(kManagerPath), QLatin1String(kManager),
                             QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

LogindSleepWakeMonitor::~LogindSleepWakeMonitor() {
    if (connectionName_.isEmpty()) return;
    QDBusConnection bus(connectionName_);
    bus.disconnect(QLatin1String(kLogindService), QLatin1String(kManagerPath), QLatin1String(kManager),
                   QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    QDBusConnection::disconnectFromBus(connectionName_);
}

void LogindSleepWakeMonitor::prepareForSleep(bool start) {
    if (handler_) handler_(start);
}

LogindScreenLockState::LogindScreenLockState(const QString& busAddress) {
    if (!busAddress.isEmpty()) {
        connectionName_ = privateBusConnectionName("vantorel-logind-lock");
        ownConnection_ = true;
        QDBusConnection::connectToBus(busAddress, connectionName_);
    }
}

LogindScreenLockState::~LogindScreenLockState() {
    if (ownConnection_) QDBusConnection::disconnectFromBus(connectionName_);
}

std::optional<bool> LogindScreenLockState::isScreenLocked() {
    QDBusConnection bus = ownConnection_ ? QDBusConnection(connectionName_) : QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::nullopt;
    const QString path = logindSessionPath(bus, kLockReadTimeoutMs);
    if (path.isEmpty()) return std::nullopt;
    return logindLockedHint(bus, path, kLockReadTimeoutMs);
}

}  // namespace vantorel::platform
