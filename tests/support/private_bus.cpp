#include "support/private_bus.h"

#include <QDBusArgument>
#include <QFile>
#include <QProcessEnvironment>
#include <algorithm>
#include <atomic>

#include "support/event_loop.h"

namespace vantorel::testing {

PrivateBus::PrivateBus() {
    static std::atomic<int> next{0};
    connectionName_ = QStringLiteral("private-bus-%1").arg(next++);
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
    connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, connectionName_));
    ok_ = connection_->isConnected();
    if (!ok_) failure_ = "could not connect to the private bus";
}

PrivateBus::~PrivateBus() {
    connection_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
    mocks_.clear();
    for (auto& program : programs_) end(*program);
    programs_.clear();
    end(bus_);
}

void PrivateBus::end(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(3000)) process.kill();
}

QProcess& PrivateBus::startPython(const QStringList& arguments, const QString& busVariable,
                                  QProcess::ProcessChannelMode channels) {
    QProcess& program = *programs_.emplace_back(std::make_unique<QProcess>());
    if (address_.isEmpty()) return program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(busVariable, address_);
    program.setProcessEnvironment(environment);
    program.setProgram("/usr/bin/python3");
    program.setArguments(arguments);
    program.setProcessChannelMode(channels);
    program.start();
    program.waitForStarted(5000);
    return program;
}

bool PrivateBus::nameOwned(const QString& name) {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner");
    ask << name;
    const QDBusMessage answer = connection_->call(ask);
    return answer.type() == QDBusMessage::ReplyMessage && answer.arguments().value(0).toBool();
}

bool PrivateBus::waitForName(const QString& name, int ms) {
    return ok_ && waitUntil([&] { return nameOwned(name); }, ms);
}

bool PrivateBus::startMock(const QString& name, const QString& path, const QString& interface) {
    if (!ok_) return false;
    QProcess& mock = startPython({"-m", "dbusmock", name, path, interface}, "DBUS_SESSION_BUS_ADDRESS",
                                 QProcess::ForwardedErrorChannel);
    if (mock.state() == QProcess::NotRunning) return false;
    mocks_[name] = &mock;
    if (!waitForName(name, 10000)) {
        failure_ = "the mock did not take " + name;
        return false;
    }
    return true;
}

void PrivateBus::stopMock(const QString& name) {
    const auto found = mocks_.find(name);
    if (found == mocks_.end()) return;
    QProcess* mock = found->second;
    mocks_.erase(found);
    end(*mock);
    programs_.erase(std::find_if(programs_.begin(), programs_.end(), [&](const auto& p) { return p.get() == mock; }));
    waitUntil([&] { return !nameOwned(name); }, 5000);
}

qint64 PrivateBus::mockPid(const QString& name) const {
    const auto found = mocks_.find(name);
    return found == mocks_.end() ? 0 : found->second->processId();
}

QDBusMessage PrivateBus::mockCall(const QString& name, const QString& path, const QString& method,
                                  const QVariantList& args) {
    QDBusMessage message = QDBusMessage::createMethodCall(name, path, "org.freedesktop.DBus.Mock", method);
    message.setArguments(args);
    return connection_->call(message, QDBus::Block, 10000);
}

bool PrivateBus::addMethod(const QString& name, const QString& path, const QString& method, const QString& in,
                           const QString& out, const QString& code) {
    return mockCall(name, path, "AddMethod", {QString(), method, in, out, code}).type() == QDBusMessage::ReplyMessage;
}

int PrivateBus::callCount(const QString& name, const QString& path, const QString& method) {
    const QDBusMessage answer = mockCall(name, path, "GetMethodCalls", {method});
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return -1;
    const QDBusArgument calls = answer.arguments().at(0).value<QDBusArgument>();
    int count = 0;
    calls.beginArray();
    while (!calls.atEnd()) {
        calls.beginStructure();
        quint64 when = 0;
        calls >> when;
        calls.beginArray();  // the call's arguments, skipped
        while (!calls.atEnd()) {
            QDBusVariant argument;
            calls >> argument;
        }
        calls.endArray();
        calls.endStructure();
        ++count;
    }
    calls.endArray();
    return count;
}

}  // namespace vantorel::testing
