#include "tools/devplane/owner_state.h"

#include <QDateTime>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QUrlQuery>
#include <QUuid>
#include <optional>

#include "tools/devplane/bounded.h"
#include "tools/devplane/devplane_log.h"
#include "tools/devplane/devplane_server.h"
#include "tools/devplane/json_body.h"
#include "tools/devplane/sign_in.h"

namespace vantorel::devplane {

namespace {

using Status = QHttpServerResponder::StatusCode;

const QByteArray kEmptyState = R"({"devices":[],"connections":[]})";
const QByteArray kEmptyStatus = R"({"lastSignals":{}})";

// The body as one strictly read JSON object (a member named twice anywhere refuses it).
std::optional<QJsonObject> strictObject(const QByteArray& bytes) {
    if (!JsonBody::parse(bytes).ok()) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

QString signalKey(const QString& uid, const QString& deviceId, const QString& setupId) {
    return uid + '\n' + deviceId + '\n' + setupId.toLower();
}

bool isUuidText(const QString& text) {
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

class OwnerStateService final : public QObject {
public:
    OwnerStateService(DevplaneServer& server, const IdentityTokens& tokens)
        : QObject(&server), server_(server), tokens_(tokens) {
        auto& control = server.control();
        control.route("/owner/state", QHttpServerRequest::Method::Get,
                      [this](const QHttpServerRequest& request) { return state(request); });
        control.route("/owner/devices/<arg>/hook-status", QHttpServerRequest::Method::Get,
                      [this](const QString& deviceId, const QHttpServerRequest& request) {
                          return hookStatus(deviceId, request);
                      });
        control.route("/owner/devices/<arg>/antigravity-hook", QHttpServerRequest::Method::Post,
                      [this](const QString& deviceId, const QHttpServerRequest& request) {
                          return antigravityHook(deviceId, request);
                      });
        control.route("/__devplane/owner/state", QHttpServerRequest::Method::Put,
                      [this](const QHttpServerRequest& request) { return seedState(request); });
        control.route("/__devplane/owner/hook-status", QHttpServerRequest::Method::Put,
                      [this](const QHttpServerRequest& request) { return seedHookStatus(request); });
        control.route("/__devplane/owner/antigravity-hooks", QHttpServerRequest::Method::Get,
                      [this] { return listPosts(); });
    }

private:
    std::optional<QString> ownerOf(const QHttpServerRequest& request) const {
        const QByteArray header = request.value("Authorization");
        if (!header.startsWith("Bearer ")) return std::nullopt;
        return tokens_.ownerOf(QString::fromLatin1(header.mid(7)));
    }

    std::optional<int> forcedStatus(const char* name) const {
        bool ok = false;
        const int status = server_.fault(QString::fromLatin1(name)).toInt(&ok);
        if (!ok || status < 100 || status > 599) return std::nullopt;
        return status;
    }

    static QHttpServerResponse statusOnly(int status) {
        QHttpServerResponse response{Status(status)};
        if (status >= 300 && status < 400) response.setHeader("Location", "https://127.0.0.1:9/elsewhere");
        return response;
    }

    QHttpServerResponse padded(QByteArray body, const char* fault) const {
        bool ok = false;
        const qsizetype size = server_.fault(QString::fromLatin1(fault)).toLongLong(&ok);
        if (ok && size > body.size() && size <= 16 * 1024 * 1024) body.append(QByteArray(size - body.size(), ' '));
        return QHttpServerResponse(QByteArray("application/json"), std::move(body));
    }

    QHttpServerResponse state(const QHttpServerRequest& request) {
        const auto owner = ownerOf(request);
        if (!owner) return QHttpServerResponse(Status::Unauthorized);
        if (const auto forced = forcedStatus("owner.status")) return statusOnly(*forced);
        return padded(states_.value(*owner, kEmptyState), "owner.stateBytes");
    }

    QHttpServerResponse hookStatus(const QString& deviceId, const QHttpServerRequest& request) {
        const auto owner = ownerOf(request);
        if (!owner) return QHttpServerResponse(Status::Unauthorized);
        if (const auto forced = forcedStatus("owner.status")) return statusOnly(*forced);
        const QString setupId = request.query().queryItemValue("setupId", QUrl::FullyDecoded);
        const QString key = signalKey(*owner, deviceId, setupId);
        QByteArray body = kEmptyStatus;
        if (const auto seeded = seededStatuses_.constFind(key); seeded != seededStatuses_.cend()) {
            body = *seeded;
        } else if (const auto signal = signals_.constFind(key); signal != signals_.cend()) {
            body = QJsonDocument(QJsonObject{{"lastSignals", QJsonObject{{"antigravity", *signal}}}})
                       .toJson(QJsonDocument::Compact);
        }
        return padded(std::move(body), "owner.hookStatusBytes");
    }

    static bool isReport(const QJsonObject& report) {
        for (const char* key : {"setupId", "eventId", "occurredAt", "conversationId", "event"})
            if (!report.value(QLatin1String(key)).isString()) return false;
        if (!isUuidText(report.value("setupId").toString()) || !isUuidText(report.value("eventId").toString()))
            return false;
        const QJsonValue execution = report.value("executionNum");
        if (!execution.isUndefined() && !(execution.isDouble() && execution.toDouble() == double(execution.toInteger())))
            return false;
        const QJsonValue reason = report.value("terminationReason");
        return reason.isUndefined() || reason.isString();
    }

    QHttpServerResponse antigravityHook(const QString& deviceId, const QHttpServerRequest& request) {
        const auto owner = ownerOf(request);
        if (!owner) return QHttpServerResponse(Status::Unauthorized);
        const auto report = strictObject(request.body());
        if (!report || !isReport(*report)) return QHttpServerResponse(Status::BadRequest);
        const int status = forcedStatus("antigravity.status").value_or(204);
        appendBounded(posts_,
                      QJsonObject{{"uid", *owner}, {"deviceId", deviceId}, {"status", status}, {"report", *report}},
                      kMaxIssued);
        if (status == 204) {
            const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            insertBounded(signals_, signalKey(*owner, deviceId, report->value("setupId").toString()), now);
        }
        logLine(QStringLiteral("antigravity hook %1 for a device -> %2")
                    .arg(shown(report->value("event").toString()))
                    .arg(status));
        return statusOnly(status);
    }

    QHttpServerResponse seedState(const QHttpServerRequest& request) {
        const QString uid = request.query().queryItemValue("uid", QUrl::FullyDecoded);
        if (uid.isEmpty() || !strictObject(request.body())) return QHttpServerResponse(Status::BadRequest);
        insertBounded(states_, uid, request.body());
        return QHttpServerResponse(Status::NoContent);
    }

    QHttpServerResponse seedHookStatus(const QHttpServerRequest& request) {
        const QUrlQuery query = request.query();
        const QString uid = query.queryItemValue("uid", QUrl::FullyDecoded);
        const QString deviceId = query.queryItemValue("deviceId", QUrl::FullyDecoded);
        const QString setupId = query.queryItemValue("setupId", QUrl::FullyDecoded);
        if (uid.isEmpty() || deviceId.isEmpty() || setupId.isEmpty() || !strictObject(request.body()))
            return QHttpServerResponse(Status::BadRequest);
        insertBounded(seededStatuses_, signalKey(uid, deviceId, setupId), request.body());
        return QHttpServerResponse(Status::NoContent);
    }

    QHttpServerResponse listPosts() const {
        QJsonArray hooks;
        for (const QJsonObject& post : posts_) hooks.append(post);
        return QHttpServerResponse(QByteArray("application/json"),
                                   QJsonDocument(QJsonObject{{"hooks", hooks}}).toJson(QJsonDocument::Compact));
    }

    DevplaneServer& server_;
    const IdentityTokens& tokens_;
    QHash<QString, QByteArray> states_;
    QHash<QString, QByteArray> seededStatuses_;
    QHash<QString, QString> signals_;
    QList<QJsonObject> posts_;
};

}  // namespace

void installOwnerState(DevplaneServer& server, const IdentityTokens& tokens) { new OwnerStateService(server, tokens); }

}  // namespace vantorel::devplane
