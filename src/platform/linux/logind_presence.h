#pragma once
// logind on a D-Bus bus (the system bus in production, a private bus in tests): "PrepareForSleep"
// of the manager for sleep and wake, and "LockedHint" of this user's session for the screen lock.
// Without a bus nothing is reported and the lock reads as unknown.

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "platform/system_presence.h"

class QDBusConnection;

namespace vantorel::platform {

inline constexpr const char* kLogindService = "org.freedesktop.login1";

// A name for a connection of this process's own to a bus: `prefix` and a number no other such
// name has had.
QString privateBusConnectionName(const char* prefix);

// "LockedHint" of the logind session at `sessionPath`; none when the bus does not answer within
// timeoutMs or answers with no boolean.
std::optional<bool> logindLockedHint(const QDBusConnection& bus, const QString& sessionPath, int timeoutMs);

// The object path of this user's first session in logind on the bus; empty when there is none or
// the bus does not answer within timeoutMs.
QString logindSessionPath(const QDBusConnection& bus, int timeoutMs);

class LogindSleepWakeMonitor final : public QObject, public SleepWakeMonitor {
    Q_OBJECT
public:
    // busAddress empty: the system bus.
    explicit LogindSleepWakeMonitor(const QString& busAddress = {});
    ~LogindSleepWakeMonitor() override;
    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    // Whether the signal could be subscribed to.
    bool isListening() const { return listening_; }

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    Handler handler_;
    QString connectionName_;
    bool listening_ = false;
};

class LogindScreenLockState final : public ScreenLockState {
public:
    explicit LogindScreenLockState(const QString& busAddress = {});
    ~LogindScreenLockState() override;
    std::optional<bool> isScreenLocked() override;

private:
    QString connectionName_;
    bool ownConnection_ = false;
};

}  // namespace vantorel::platform
