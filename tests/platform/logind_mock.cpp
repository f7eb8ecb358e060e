#include "platform/logind_mock.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QFile>
#include <QProcessEnvironment>
#include <atomic>

#include "support/event_loop.h"

namespace vantorel::testing {

LogindMockBus::LogindMockBus() {
    static std::atomic<int> next{0};
    connectionName_ = QStringLiteral("logind-mock-%1").arg(next++);
    if (!QFile::exists("/usr/bin/dbus-daemon") || !QFile::exists("/usr/bin/python3")) {
        failure_ = "dbus-daemon or python3 missing";
        return;
    }
    bus_.setProgram("/usr/bin/dbus-daemon");
    bus_.setArguments({"--session", "--nofork", "--print-address=1"});
    bus_.start();
    if (!bus_.waitForStarted(5000) || !waitUntil([&] { return bus_.canReadLine(); }, 5000)) {
        failure_ = "the private bus did not start";
        return;
    }
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    // Only the mock's own environment points its "system" bus at ours.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address_);
    mock_.setProcessEnvironment(environment);
    mock_.setProgram("/usr/bin/python3");
    mock_.setArguments({"-m", "dbusmock", "--system", "--template", "logind"});
    mock_.start();
    if (!mock_.waitForStarted(5000)) {
        failure_ = "dbusmock did not start";
        return;
    }
    connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, connectionName_));
    ok_ = connection_->isConnected() && waitUntil(
                                           [&] {
                                               QDBusMessage ask = QDBusMessage::createMethodCall(
                                                   "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner");
                                               ask << QString("org.freedesktop.login1");
                                               const QDBusMessage answer = connection_->call(ask);
                                               return answer.type() == QDBusMessage::ReplyMessage &&
                                                      answer.arguments().value(0).toBool();
                                           },
                                           10000);
    if (!ok_) failure_ = "logind did not appear on the bus: " + QString::fromUtf8(mock_.readAllStandardError());
}

LogindMockBus::~LogindMockBus() {
    connection_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
    for (QProcess* p : {&mock_, &bus_}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(3000)) p->kill();
    }
}

QDBusMessage LogindMockBus::call(const QString& path, const QString& interface, const QString& method,
                                 const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.login1", path, interface, method);
    m.setArguments(args);
    return connection_->call(m);
}

bool LogindMockBus::emitPrepareForSleep(bool start) {
    const QDBusMessage answer =
        call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
             {QString("org.freedesktop.login1.Manager"), QString("PrepareForSleep"), QString("b"),
              QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))})});
    return answer.type() == QDBusMessage::ReplyMessage;
}

std::vector<QStringList> LogindMockBus::inhibitors() {
    const QDBusMessage answer = call("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors", {});
    std::vector<QStringList> out;
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return out;
    const QDBusArgument list = answer.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        out.push_back({what, who, why, mode});
    }
    list.endArray();
    return out;
}

}  // namespace vantorel::testing
