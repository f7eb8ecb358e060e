#include "platform/linux/logind_inhibitor.h"

#include <fcntl.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include "core/unique_fd.h"
#include "platform/linux/logind_presence.h"

namespace vantorel::platform {

namespace {

// Called on the main thread when an assertion is created: a silent bus must not hold it long.
constexpr int kInhibitTimeoutMs = 1000;

class DescriptorHold final : public SleepInhibitor::Hold {
public:
    explicit DescriptorHold(core::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    core::UniqueFd fd_;
};

}  // namespace

LogindSleepInhibitor::LogindSleepInhibitor(const QString& busAddress) {
    if (!busAddress.isEmpty()) {
        connectionName_ = privateBusConnectionName("vantorel-logind-inhibit");
        ownConnection_ = true;
        QDBusConnection::connectToBus(busAddress, connectionName_);
    }
}

LogindSleepInhibitor::~LogindSleepInhibitor() {
    if (ownConnection_) QDBusConnection::disconnectFromBus(connectionName_);
}

bool LogindSleepInhibitor::isAvailable() const {
    QDBusConnection bus = ownConnection_ ? QDBusConnection(connectionName_) : QDBusConnection::systemBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    const auto registered = bus.interface()->isServiceRegistered(QLatin1String(kLogindService));
    return registered.isValid() && registered.value();
}

std::unique_ptr<SleepInhibitor::Hold> LogindSleepInhibitor::hold(std::string_view what, std::string_view why) {
    QDBusConnection bus = ownConnection_ ? QDBusConnection(connectionName_) : QDBusConnection::systemBus();
    if (!bus.isConnected()) return nullptr;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kLogindService), QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QString::fromUtf8(what.data(), static_cast<qsizetype>(what.size())) << QStringLiteral("Vantorel")
         << QString::fromUtf8(why.data(), static_cast<qsizetype>(why.size())) << QStringLiteral("block");
    const QDBusMessage answer = bus.call(call, QDBus::Block, kInhibitTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return nullptr;
    const auto descriptor = answer.arguments().at(0).value<QDBusUnixFileDescriptor>();
    if (!descriptor.isValid()) return nullptr;
    // The message's copy closes with it; keep one of our own.
    core::UniqueFd own(::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!own) return nullptr;
    return std::make_unique<DescriptorHold>(std::move(own));
}

}  // namespace vantorel::platform
