#include "tools/devplane/documents.h"

#include <QDateTime>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QHttpServerRouterRule>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <optional>

#include "tools/devplane/bounded.h"
#include "tools/devplane/devplane_log.h"
#include "tools/devplane/devplane_server.h"
#include "tools/devplane/identity_token.h"
#include "tools/devplane/json_body.h"
#include "tools/devplane/sign_in.h"

namespace vantorel::devplane {

namespace {

using Status = QHttpServerResponder::StatusCode;

constexpr auto kPrefix = QLatin1String("/v1/projects/");
// The size the agent's rename client refuses, one byte over its bound.
constexpr qsizetype kOversizeBytes = 8193;
// The service's own bound on a document identifier.
constexpr qsizetype kMaxDocIdBytes = 1500;

// Matches every path under kPrefix, whatever the method; the handler sorts them out. The
// router's own patterns cannot hold "(default)" or percent-encoded segments.
class DocumentRule final : public QHttpServerRouterRule {
public:
    using QHttpServerRouterRule::QHttpServerRouterRule;

protected:
    bool matches(const QHttpServerRequest& request, QRegularExpressionMatch*) const override {
        return request.url().path(QUrl::FullyEncoded).startsWith(kPrefix);
    }
};

struct StoredDocument {
    QJsonObject fields;
    QString createTime;
    QString updateTime;
};

struct DocumentPath {
    QString project;
    QString collection;
    QString docId;
    QString key() const { return collection + "/" + docId; }
};

QString statusName(int code) {
    switch (code) {
        case 400: return QStringLiteral("INVALID_ARGUMENT");
        case 401: return QStringLiteral("UNAUTHENTICATED");
        case 403: return QStringLiteral("PERMISSION_DENIED");
        case 404: return QStringLiteral("NOT_FOUND");
        case 409: return QStringLiteral("ABORTED");
        case 429: return QStringLiteral("RESOURCE_EXHAUSTED");
        case 500: return QStringLiteral("INTERNAL");
        case 503: return QStringLiteral("UNAVAILABLE");
        case 504: return QStringLiteral("DEADLINE_EXCEEDED");
        default: return QStringLiteral("UNKNOWN");
    }
}

QHttpServerResponse serviceError(int code, const QString& message, const QString& status = {}) {
    const QJsonObject body{{"error", QJsonObject{{"code", code},
                                                  {"message", message},
                                                  {"status", status.isEmpty() ? statusName(code) : status}}}};
    return QHttpServerResponse(QByteArray("application/json"), QJsonDocument(body).toJson(QJsonDocument::Compact),
                               Status(code));
}

QHttpServerResponse preconditionFailed(const QString& message) {
    return serviceError(400, message, QStringLiteral("FAILED_PRECONDITION"));
}

bool knownCollection(const QString& name) {
    return name == "devices" || name == "users" || name == "deviceHandoffs" || name == "onboardingHandoffs";
}

bool usableDocId(const QString& docId) {
    const qsizetype bytes = docId.toUtf8().size();
    return bytes > 0 && bytes <= kMaxDocIdBytes && docId != "." && docId != ".." && !docId.contains('/');
}

std::optional<QString> segment(const QString& encoded) {
    const QByteArray decoded = QByteArray::fromPercentEncoding(encoded.toLatin1());
    const QString text = QString::fromUtf8(decoded);
    if (text.toUtf8() != decoded) return std::nullopt;  // not UTF-8
    return text;
}

// "<project>/databases/(default)/documents/<collection>/<docId>" after kPrefix, each segment
// decoded on its own so that an encoded "/" stays inside its segment.
std::optional<DocumentPath> documentPath(const QString& encodedPath) {
    const QStringList parts = encodedPath.mid(kPrefix.size()).split('/');
    if (parts.size() != 6) return std::nullopt;
    std::vector<QString> decoded;
    for (const QString& part : parts) {
        auto text = segment(part);
        if (!text) return std::nullopt;
        decoded.push_back(*text);
    }
    if (decoded[1] != "databases" || decoded[2] != "(default)" || decoded[3] != "documents") return std::nullopt;
    return DocumentPath{decoded[0], decoded[4], decoded[5]};
}

// A test route's "collection/docId".
std::optional<DocumentPath> testPath(const QString& text) {
    const QStringList parts = text.split('/');
    if (parts.size() != 2 || !knownCollection(parts[0]) || !usableDocId(parts[1])) return std::nullopt;
    return DocumentPath{projectId(), parts[0], parts[1]};
}

// A query value that may be given at most once.
std::optional<std::optional<QString>> atMostOnce(const QUrlQuery& query, const QString& name) {
    const QStringList values = query.allQueryItemValues(name, QUrl::FullyDecoded);
    if (values.size() > 1) return std::nullopt;
    if (values.isEmpty()) return std::optional<QString>();
    return std::optional<QString>(values.front());
}

// Field paths of a mask; none when the parameter is absent.
std::optional<QStringList> fieldPaths(const QUrlQuery& query, const QString& name) {
    if (!query.hasQueryItem(name)) return std::nullopt;
    return query.allQueryItemValues(name, QUrl::FullyDecoded);
}

bool isTimeText(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?Z$"));
    return text.size() <= 40 && form.match(text).hasMatch();
}

// A typed value: one member whose name ends in "Value".
bool isTypedValue(const QJsonValue& value) {
    if (!value.isObject()) return false;
    const QJsonObject object = value.toObject();
    if (object.size() != 1) return false;
    const QString kind = object.begin().key();
    if (!kind.endsWith(QLatin1String("Value"))) return false;
    if (kind == "stringValue") return object.begin()->isString();
    if (kind == "timestampValue") return object.begin()->isString() && isTimeText(object.begin()->toString());
    if (kind == "nullValue") return object.begin()->isNull();
    return true;
}

// The body as one strictly read JSON object (a member named twice anywhere refuses it).
std::optional<QJsonObject> strictObject(const QByteArray& bytes) {
    if (!JsonBody::parse(bytes).ok()) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

// The "fields" of a body; none when they are not a map of typed values.
std::optional<QJsonObject> bodyFields(const QJsonObject& body) {
    const QJsonValue fields = body.value("fields");
    if (fields.isUndefined()) return QJsonObject();
    if (!fields.isObject()) return std::nullopt;
    const QJsonObject object = fields.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key().isEmpty() || !isTypedValue(it.value())) return std::nullopt;
    return object;
}

class DocumentService final : public QObject {
public:
    DocumentService(DevplaneServer& server, const IdentityTokens& tokens)
        : QObject(&server), server_(server), tokens_(tokens) {
        auto& control = server.control();
        control.route<DocumentRule>(QString(kPrefix),
                                    [this](const QHttpServerRequest& request) { return serve(request); });
        control.route("/__devplane/documents", QHttpServerRequest::Method::Get,
                      [this](const QHttpServerRequest& request) { return testRead(request); });
        control.route("/__devplane/documents", QHttpServerRequest::Method::Put,
                      [this](const QHttpServerRequest& request) { return testSeed(request); });
        const QJsonObject kept = server.state().section(kStateSection);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            const QJsonObject d = it.value().toObject();
            insertBounded(documents_, it.key(),
                          StoredDocument{d.value("fields").toObject(), d.value("createTime").toString(),
                                         d.value("updateTime").toString()});
        }
    }

private:
    static constexpr const char* kStateSection = "documents";

    QString fault(const char* name) const { return server_.fault(QString::fromLatin1(name)); }

    void keep() {
        if (!server_.state().enabled()) return;
        QJsonObject out;
        for (auto it = documents_.begin(); it != documents_.end(); ++it)
            out.insert(it.key(), QJsonObject{{"fields", it->fields},
                                             {"createTime", it->createTime},
                                             {"updateTime", it->updateTime}});
        server_.state().save(kStateSection, out);
    }

    // Later than every time given before, so that a write always changes the updateTime.
    QString nextTime() {
        const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
        lastMicros_ = std::max(now, lastMicros_ + 1);
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(lastMicros_ / 1000, Qt::UTC);
        return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")) +
               QStringLiteral("%1Z").arg(lastMicros_ % 1'000'000, 6, 10, QLatin1Char('0'));
    }

    static QJsonObject wireForm(const DocumentPath& path, const StoredDocument& stored,
                                const std::optional<QStringList>& mask = std::nullopt) {
        QJsonObject fields;
        if (mask) {
            for (const QString& name : *mask)
                if (stored.fields.contains(name)) fields.insert(name, stored.fields.value(name));
        } else {
            fields = stored.fields;
        }
        return QJsonObject{{"name", QStringLiteral("projects/%1/databases/(default)/documents/%2/%3")
                                        .arg(path.project, path.collection, path.docId)},
                           {"fields", fields},
                           {"createTime", stored.createTime},
                           {"updateTime", stored.updateTime}};
    }

    static QHttpServerResponse jsonAnswer(QByteArray body) {
        return QHttpServerResponse(QByteArray("application/json"), std::move(body));
    }

    QHttpServerResponse serve(const QHttpServerRequest& request) {
        const QByteArray header = request.value("Authorization");
        const auto owner = header.startsWith("Bearer ")
                               ? tokens_.ownerOf(QString::fromLatin1(header.mid(7)))
                               : std::nullopt;
        if (!owner) return serviceError(401, QStringLiteral("Request is missing a valid identity token."));
        const auto path = documentPath(request.url().path(QUrl::FullyEncoded));
        if (!path) return serviceError(404, QStringLiteral("Unknown document path."));
        if (path->project != projectId())
            return serviceError(403, QStringLiteral("Missing or insufficient permissions."));
        if (!knownCollection(path->collection) || !usableDocId(path->docId))
            return serviceError(404, QStringLiteral("Unknown document path."));
        if (path->collection == "users" && path->docId != *owner)
            return serviceError(403, QStringLiteral("Missing or insufficient permissions."));
        switch (request.method()) {
            case QHttpServerRequest::Method::Get: return read(request, *path);
            case QHttpServerRequest::Method::Patch: return write(request, *path);
            default: return serviceError(400, QStringLiteral("Method not supported for a document."));
        }
    }

    QHttpServerResponse read(const QHttpServerRequest& request, const DocumentPath& path) {
        const auto it = documents_.constFind(path.key());
        if (it == documents_.cend())
            return serviceError(404, QStringLiteral("No document to read: %1").arg(path.key()));
        QByteArray body = QJsonDocument(wireForm(path, *it, fieldPaths(request.query(), "mask.fieldPaths")))
                              .toJson(QJsonDocument::Compact);
        if (path.collection == "devices" && fault("documents.oversize") == "devices" && body.size() < kOversizeBytes)
            body.append(QByteArray(kOversizeBytes - body.size(), ' '));
        return jsonAnswer(std::move(body));
    }

    QHttpServerResponse write(const QHttpServerRequest& request, const DocumentPath& path) {
        bool statusOk = false;
        const int forced = fault("documents.patchStatus").toInt(&statusOk);
        if (statusOk && forced >= 400 && forced <= 599)
            return serviceError(forced, QStringLiteral("Refused by the documents.patchStatus switch."));

        const QUrlQuery query = request.query();
        const auto updateTime = atMostOnce(query, "currentDocument.updateTime");
        const auto exists = atMostOnce(query, "currentDocument.exists");
        if (!updateTime || !exists || (*updateTime && *exists) ||
            (*exists && **exists != "true" && **exists != "false"))
            return serviceError(400, QStringLiteral("Malformed precondition."));
        const auto body = strictObject(request.body());
        const auto fields = body ? bodyFields(*body) : std::nullopt;
        if (!fields) return serviceError(400, QStringLiteral("Invalid JSON payload received."));
        const auto updateMask = fieldPaths(query, "updateMask.fieldPaths");
        if (updateMask && std::any_of(updateMask->begin(), updateMask->end(), [](const QString& f) {
                return f.isEmpty();
            }))
            return serviceError(400, QStringLiteral("Empty field path in the update mask."));

        const auto it = documents_.constFind(path.key());
        const bool found = it != documents_.cend();
        if (*updateTime && (!found || it->updateTime != **updateTime))
            return preconditionFailed(QStringLiteral("The stored document's update time differs."));
        if (*exists && (**exists == "true") != found)
            return preconditionFailed(found ? QStringLiteral("Document already exists: %1").arg(path.key())
                                            : QStringLiteral("No document to update: %1").arg(path.key()));

        StoredDocument stored = found ? *it : StoredDocument{};
        const QString now = nextTime();
        if (!found) stored.createTime = now;
        stored.updateTime = now;
        if (updateMask) {
            for (const QString& name : *updateMask) {
                if (fields->contains(name)) stored.fields.insert(name, fields->value(name));
                else stored.fields.remove(name);
            }
        } else {
            stored.fields = *fields;
        }
        insertBounded(documents_, path.key(), stored);
        keep();
        logLine(QStringLiteral("documents: wrote %1").arg(shown(path.key())));

        QJsonObject answer = wireForm(path, stored, fieldPaths(query, "mask.fieldPaths"));
        if (const QString alias = fault("documents.echoAlias"); !alias.isEmpty() && path.collection == "devices") {
            QJsonObject shownFields = answer.value("fields").toObject();
            shownFields.insert("alias", QJsonObject{{"stringValue", alias}});
            answer.insert("fields", shownFields);
        }
        return jsonAnswer(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }

    QHttpServerResponse testRead(const QHttpServerRequest& request) {
        const auto path = testPath(request.query().queryItemValue("path", QUrl::FullyDecoded));
        if (!path) return serviceError(400, QStringLiteral("path must be <collection>/<docId>"));
        const auto it = documents_.constFind(path->key());
        if (it == documents_.cend()) return serviceError(404, QStringLiteral("No document: %1").arg(path->key()));
        return jsonAnswer(QJsonDocument(wireForm(*path, *it)).toJson(QJsonDocument::Compact));
    }

    QHttpServerResponse testSeed(const QHttpServerRequest& request) {
        const auto path = testPath(request.query().queryItemValue("path", QUrl::FullyDecoded));
        if (!path) return serviceError(400, QStringLiteral("path must be <collection>/<docId>"));
        const auto body = strictObject(request.body());
        const auto fields = body ? bodyFields(*body) : std::nullopt;
        if (!fields) return serviceError(400, QStringLiteral("Invalid JSON payload received."));
        StoredDocument stored{*fields, {}, {}};
        const QString now = nextTime();
        const std::pair<const char*, QString*> times[] = {{"createTime", &stored.createTime},
                                                          {"updateTime", &stored.updateTime}};
        for (const auto& [member, target] : times) {
            const QJsonValue given = body->value(QLatin1String(member));
            if (given.isUndefined()) *target = now;
            else if (given.isString() && isTimeText(given.toString())) *target = given.toString();
            else return serviceError(400, QStringLiteral("%1 must be an RFC 3339 UTC time").arg(member));
        }
        insertBounded(documents_, path->key(), stored);
        keep();
        logLine(QStringLiteral("documents: seeded %1").arg(shown(path->key())));
        return jsonAnswer(QJsonDocument(wireForm(*path, stored)).toJson(QJsonDocument::Compact));
    }

    DevplaneServer& server_;
    const IdentityTokens& tokens_;
    QHash<QString, StoredDocument> documents_;
    qint64 lastMicros_ = 0;
};

}  // namespace

void installDocuments(DevplaneServer& server, const IdentityTokens& tokens) { new DocumentService(server, tokens); }

}  // namespace vantorel::devplane
