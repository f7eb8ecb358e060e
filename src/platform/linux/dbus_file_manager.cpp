#include "platform/linux/dbus_file_manager.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QStringList>
#include <memory>

namespace vantorel::platform {

namespace {

QDBusMessage busCall(const char* method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", method);
    message.setArguments(arguments);
    return message;
}

QDBusMessage showItemsMessage(const QString& destination, const std::string& uri) {
    QDBusMessage message = QDBusMessage::createMethodCall(destination, FileManager::kPath, FileManager::kInterface,
                                                          "ShowItems");
    message << QStringList{QString::fromStdString(uri)} << QString();
    return message;
}

ShowItemsReply replyOf(const QDBusMessage& answer) {
    if (answer.type() == QDBusMessage::ReplyMessage) return ShowItemsReply::shown;
    const QString name = answer.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) return ShowItemsReply::denied;
    static const QStringList unanswered = {
        "org.freedesktop.DBus.Error.NoReply",       "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",      "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoServer",      "org.freedesktop.DBus.Error.NoNetwork"};
    if (name.isEmpty() || unanswered.contains(name)) return ShowItemsReply::noAnswer;
    return ShowItemsReply::refused;
}

int millis(std::chrono::milliseconds timeout) { return static_cast<int>(std::max<long long>(1, timeout.count())); }

}  // namespace

std::optional<std::uint64_t> DBusFileManager::startTimeOf(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = file.read(4096);
    // The command name in brackets may hold anything; the fields after its last ")" start at the 3rd.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 20) return std::nullopt;
    bool ok = false;
    const qulonglong start = fields.at(19).toULongLong(&ok);
    if (!ok) return std::nullopt;
    return static_cast<std::uint64_t>(start);
}

std::optional<std::string> DBusFileManager::ownerName() {
    if (!connection_.isConnected()) return std::nullopt;
    const QDBusMessage answer = connection_.call(busCall("GetNameOwner", {QString(kService)}), QDBus::Block, 2000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
    const QString name = answer.arguments().at(0).toString();
    if (name.isEmpty()) return std::nullopt;
    return name.toStdString();
}

std::optional<FileManagerOwner> DBusFileManager::owner() {
    auto name = ownerName();
    if (!name) return std::nullopt;
    const QDBusMessage answer = connection_.call(
        busCall("GetConnectionUnixProcessID", {QString::fromStdString(*name)}), QDBus::Block, 2000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
    const auto pid = static_cast<std::int32_t>(answer.arguments().at(0).toUInt());
    const auto start = startTimeOf(pid);
    if (!start) return std::nullopt;
    return FileManagerOwner{std::move(*name), pid, *start};
}

std::optional<std::uint64_t> DBusFileManager::processStartTime(std::int32_t pid) { return startTimeOf(pid); }

ShowItemsReply DBusFileManager::showItems(const std::string& destination, const std::string& uri,
                                          std::chrono::milliseconds timeout) {
    if (!connection_.isConnected()) return ShowItemsReply::noAnswer;
    const QDBusMessage answer =
        connection_.call(showItemsMessage(QString::fromStdString(destination), uri), QDBus::Block, millis(timeout));
    return replyOf(answer);
}

void DBusFileManager::showItemsAsync(const std::string& uri, std::chrono::milliseconds timeout,
                                     std::function<void(ShowItemsReply)> done) {
    if (!connection_.isConnected()) {
        scheduler_.post([done = std::move(done)] { done(ShowItemsReply::noAnswer); });
        return;
    }
    QDBusPendingCall call = connection_.asyncCall(showItemsMessage(kService, uri), millis(timeout));
    auto* watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(replyOf(finished->reply()));
                     });
}

}  // namespace vantorel::platform
