#pragma once
// A private D-Bus bus of a test, with the programs the test runs on it: python3-dbusmock objects
// (each owns one name, serves one object with the methods the test adds, and records the calls it
// gets) or any other python3 program. Everything started on the bus ends with it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <map>
#include <memory>
#include <vector>

namespace vantorel::testing {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return ok_; }
    const QString& failure() const { return failure_; }
    const QString& address() const { return address_; }
    QDBusConnection connection() const { return connection_ ? *connection_ : QDBusConnection(QString()); }

    // python3 with `arguments`, and `busVariable` (DBUS_SESSION_BUS_ADDRESS or
    // DBUS_SYSTEM_BUS_ADDRESS) naming this bus; not running when it could not start.
    QProcess& startPython(const QStringList& arguments, const QString& busVariable = "DBUS_SESSION_BUS_ADDRESS",
                          QProcess::ProcessChannelMode channels = QProcess::SeparateChannels);
    // Waits up to `ms` until `name` has an owner on the bus.
    bool waitForName(const QString& name, int ms);

    // Starts a mock that owns `name` and serves `path` with `interface`; waits until it owns it.
    bool startMock(const QString& name, const QString& path, const QString& interface);
    // Ends the mock of `name` and waits until the name is free.
    void stopMock(const QString& name);
    qint64 mockPid(const QString& name) const;

    // The mock's Mock interface: AddMethod, GetMethodCalls, ClearCalls.
    bool addMethod(const QString& name, const QString& path, const QString& method, const QString& in,
                   const QString& out, const QString& code);
    int callCount(const QString& name, const QString& path, const QString& method);
    QDBusMessage mockCall(const QString& name, const QString& path, const QString& method, const QVariantList& args);

private:
    bool nameOwned(const QString& name);
    static void end(QProcess& process);

    QProcess bus_;
    std::vector<std::unique_ptr<QProcess>> programs_;
    std::map<QString, QProcess*> mocks_;
    QString address_;
    QString connectionName_;
    std::unique_ptr<QDBusConnection> connection_;
    bool ok_ = false;
    QString failure_;
};

}  // namespace vantorel::testing
