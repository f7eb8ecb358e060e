#include "private_bus.h"

#include <QDBusArgument>
#include <QFile>
#include <QProcessEnvironment>
#include <atomic>

#include "support/event_loop.h"

namespace vantorel::testing {

PrivateBus::PrivateBus() {
    static std::atomic<int> next{0};
    connectionName_ = QStringLiteral("files-private-bus-%1").arg(next++);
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
    for (auto& [name, mock] : mocks_) {
        mock->terminate();
        if (!mock->waitForFinished(3000)) mock->kill();
    }
    mocks_.clear();
    if (bus_.state() != QProcess::NotRunning) {
        bus_.terminate();
        if (!bus_.waitForFinished(3000)) bus_.kill();
    }
}

bool PrivateBus::nameOwned(const QString& name) {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner");
    ask << name;
    const QDBusMessage answer = connection_->call(ask);
    return answer.type() == QDBusMessage::ReplyMessage && answer.arguments().value(0).toBool();
}

bool PrivateBus::startMock(const QString& name, const QString& path, const QString& interface) {
    if (!ok_) return false;
    auto mock = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", address_);
    mock->setProcessEnvironment(environment);
    mock->setProgram("/usr/bin/python3");
    mock->setArguments({"-m", "dbusmock", name, path, interface});
    mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock->start();
    if (!mock->waitForStarted(5000)) return false;
    mocks_[name] = std::move(mock);
    if (!waitUntil([&] { return nameOwned(name); }, 10000)) {
        failure_ = "the mock did not take " + name;
        return false;
    }
    return true;
}

void PrivateBus::stopMock(const QString& name) {
    const auto found = mocks_.find(name);
    if (found == mocks_.end()) return;
    found->second->terminate();
    if (!found->second->waitForFinished(3000)) found->second->kill();
    mocks_.erase(found);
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
