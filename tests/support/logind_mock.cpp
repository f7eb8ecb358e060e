#include "support/logind_mock.h"

#include <QDBusArgument>
#include <QDBusVariant>

namespace vantorel::testing {

LogindMockBus::LogindMockBus() {
    if (!bus_.ok()) {
        failure_ = bus_.failure();
        return;
    }
    // Only the mock's own environment points its "system" bus at ours.
    QProcess& mock = bus_.startPython({"-m", "dbusmock", "--system", "--template", "logind"}, "DBUS_SYSTEM_BUS_ADDRESS");
    if (mock.state() == QProcess::NotRunning) {
        failure_ = "dbusmock did not start";
        return;
    }
    ok_ = bus_.waitForName("org.freedesktop.login1", 10000);
    if (!ok_) failure_ = "logind did not appear on the bus: " + QString::fromUtf8(mock.readAllStandardError());
}

QDBusMessage LogindMockBus::call(const QString& path, const QString& interface, const QString& method,
                                 const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.login1", path, interface, method);
    m.setArguments(args);
    return bus_.connection().call(m);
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
