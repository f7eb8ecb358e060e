#pragma once
// A private D-Bus bus with python3-dbusmock's logind template on it, for one test.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <vector>

namespace vantorel::testing {

class LogindMockBus {
public:
    // Starts the bus and the mock; check ok() (and skipReason() when the tools are missing).
    LogindMockBus();
    ~LogindMockBus();
    LogindMockBus(const LogindMockBus&) = delete;
    LogindMockBus& operator=(const LogindMockBus&) = delete;

    bool ok() const { return ok_; }
    const QString& failure() const { return failure_; }
    const QString& address() const { return address_; }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args);
    // The manager's "PrepareForSleep" signal; true when the mock accepted the call.
    bool emitPrepareForSleep(bool start);
    // (what, who, why, mode) of every inhibitor the mock holds.
    std::vector<QStringList> inhibitors();

private:
    QProcess bus_;
    QProcess mock_;
    QString address_;
    QString connectionName_;
    std::unique_ptr<QDBusConnection> connection_;
    bool ok_ = false;
    QString failure_;
};

}  // namespace vantorel::testing
