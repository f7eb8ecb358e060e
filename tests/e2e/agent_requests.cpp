#include "agent_requests.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "agent_process.h"
#include "core/iso8601.h"
#include "support/event_loop.h"

namespace vantorel::e2e {

using Json = nlohmann::json;

ProductDriver::ProductDriver(const QString& signIn, const QString& viewer) {
    const QString source = qEnvironmentVariable("VT_SOURCE_DIR");
    node_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node_.start(QStringLiteral("/usr/bin/node"),
                {source + QStringLiteral("/tests/e2e/agent_product_driver.mjs"), source + QStringLiteral("/tools"),
                 QStringLiteral("/usr/bin/chromium"), signIn, viewer});
    node_.waitForStarted(5000);
}

ProductDriver::~ProductDriver() {
    node_.closeWriteChannel();
    if (!node_.waitForFinished(10'000)) node_.kill();
    node_.waitForFinished(5000);
}

Json ProductDriver::next(int timeoutMs) {
    testing::waitUntil(
        [&] {
            pending_ += node_.readAllStandardOutput();
            return pending_.contains('\n') || node_.state() == QProcess::NotRunning;
        },
        timeoutMs);
    pending_ += node_.readAllStandardOutput();
    const auto end = pending_.indexOf('\n');
    if (end < 0) return Json{{"error", "the driver said nothing in time: " + pending_.toStdString()}};
    const Json step = Json::parse(pending_.left(end).toStdString(), nullptr, false);
    pending_.remove(0, end + 1);
    return step.is_object() ? step : Json{{"error", "unreadable driver line"}};
}

void ProductDriver::goAhead(const char* word) {
    node_.write(QByteArray(word) + '\n');
    node_.waitForBytesWritten(1000);
}

std::optional<QString> runTool(const QString& program, const QStringList& arguments,
                               const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!testing::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30'000)) {
        process.kill();
        process.waitForFinished(3000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

std::string loggedNetworkLink(const QString& output) {
    const QString marker = QStringLiteral("Network URL resolved — ");
    const auto at = output.lastIndexOf(marker);
    if (at < 0) return {};
    return output.mid(at + marker.size()).section(QLatin1Char('\n'), 0, 0).trimmed().toStdString();
}

QString sessionOf(AgentProcess& agent) {
    static const QRegularExpression line(QStringLiteral("Session URL updated — local: \\S+/([0-9a-fA-F-]{36})"));
    QString session;
    auto matches = line.globalMatch(agent.output());
    while (matches.hasNext()) session = matches.next().captured(1);
    return session;
}

int inject(testing::DevplaneProcess& devplane, const QString& sessionId, const char* type, const QString& requestId,
           const char* payload, const char* sourceRole) {
    const QString frame = QStringLiteral(R"({"type":"%1","sessionId":"%2","timestamp":"%3","protocolVersion":"0.1.0",)"
                                         R"("sourceRole":"%6","requestId":"%4","payload":%5})")
                              .arg(QString::fromLatin1(type), sessionId,
                                   QString::fromStdString(*core::formatIso8601Seconds(QDateTime::currentMSecsSinceEpoch())),
                                   requestId, QString::fromLatin1(payload), QString::fromLatin1(sourceRole));
    return devplane.injectSignaling(frame.toUtf8()).status;
}

std::optional<QJsonObject> replyTo(testing::DevplaneProcess& devplane, const QString& requestId, int timeoutMs) {
    return messageTo(devplane, requestId, "ACTION_RESULT", timeoutMs);
}

std::optional<QJsonObject> messageTo(testing::DevplaneProcess& devplane, const QString& requestId, const char* type,
                                     int timeoutMs) {
    const QString wanted = QString::fromLatin1(type);
    std::optional<QJsonObject> found;
    testing::waitUntil(
        [&] {
            const auto answer = devplane.signalingReceived();
            for (const auto& m : QJsonDocument::fromJson(answer.body).object()["messages"].toArray()) {
                const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
                if (message["type"] == wanted && message["requestId"] == requestId)
                    found = message["payload"].toObject();
            }
            return found.has_value();
        },
        timeoutMs);
    return found;
}

std::string shown(const std::optional<QJsonObject>& payload) {
    return payload ? QJsonDocument(*payload).toJson(QJsonDocument::Compact).toStdString() : "(no reply)";
}

}  // namespace vantorel::e2e
