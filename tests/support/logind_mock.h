#pragma once
// A private D-Bus bus with python3-dbusmock's logind template on it, for one test.

#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

#include "support/private_bus.h"

namespace vantorel::testing {

class LogindMockBus {
public:
    // Starts the bus and the mock; check ok() (failure() says why not).
    LogindMockBus();

    bool ok() const { return ok_; }
    const QString& failure() const { return failure_; }
    const QString& address() const { return bus_.address(); }
    // The bus, to run more programs on.
    PrivateBus& bus() { return bus_; }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args);
    // The manager's "PrepareForSleep" signal; true when the mock accepted the call.
    bool emitPrepareForSleep(bool start);
    // (what, who, why, mode) of every inhibitor the mock holds.
    std::vector<QStringList> inhibitors();

private:
    PrivateBus bus_;
    bool ok_ = false;
    QString failure_;
};

}  // namespace vantorel::testing
