#include "tools/devplane/device_credentials.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <QDateTime>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "account/device_credential_protocol.h"
#include "core/digest.h"
#include "tools/devplane/bounded.h"
#include "tools/devplane/devplane_log.h"
#include "tools/devplane/devplane_server.h"
#include "tools/devplane/identity_token.h"
#include "tools/devplane/json_body.h"

namespace vantorel::devplane {

namespace {

namespace dc = account::device_credentials;
using Status = QHttpServerResponder::StatusCode;

constexpr qint64 kNonceLifetimeMs = 60'000;
constexpr qint64 kProofLifetimeMs = 30'000;

QString random43() {
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromStdString(
        core::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(words), sizeof words)));
}

QHttpServerResponse refusal(Status status, const QString& message) {
    logLine(QStringLiteral("device credentials: refused (%1)").arg(message));
    return QHttpServerResponse(QJsonObject{{"error", QJsonObject{{"code", int(status)}, {"message", message}}}},
                               status);
}

// Checks an ECDSA-SHA256 signature (DER) by the public point (65 bytes, uncompressed).
bool verifySignature(const std::string& point, const std::string& message, const std::string& der) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = build && pctx && md &&
              OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
              (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1 &&
              EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
              EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    ERR_clear_error();
    return ok;
}

// A point on P-256 in uncompressed form.
bool isP256Point(const std::string& point) {
    if (point.size() != 65 || point[0] != 0x04) return false;
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* p = group ? EC_POINT_new(group) : nullptr;
    const bool ok = p && EC_POINT_oct2point(group, p, reinterpret_cast<const unsigned char*>(point.data()),
                                            point.size(), nullptr) == 1 &&
                    EC_POINT_is_on_curve(group, p, nullptr) == 1;
    EC_POINT_free(p);
    EC_GROUP_free(group);
    ERR_clear_error();
    return ok;
}

struct Caller {
    QString projectId;
    QString ownerId;
};

struct Nonce {
    Caller caller;
    QString deviceId;
    QString purpose;
    QString credentialId;
    std::string publicKey;
    qint64 generation = 0;
    qint64 expiresAt = 0;
    bool generationChanged = false;
};

struct Credential {
    QString credentialId;
    qint64 generation = 0;
};

struct Proof {
    QString ownerId;
    QString deviceId;
    qint64 expiresAt = 0;
};

class DeviceCredentialStandIn final : public QObject, public DeviceCredentialIssuer {
public:
    explicit DeviceCredentialStandIn(DevplaneServer& server) : QObject(&server), server_(server) {
        const QString prefix = QStringLiteral("/") + QString::fromUtf8(dc::kPathPrefix.data(), dc::kPathPrefix.size());
        auto& control = server.control();
        control.route(prefix + "challenge", QHttpServerRequest::Method::Post,
                      [this](const QHttpServerRequest& request) { return challenge(request); });
        control.route(prefix + "finish", QHttpServerRequest::Method::Post,
                      [this](const QHttpServerRequest& request) { return finish(request); });
        control.route(prefix + "redirected", [] {
            logLine(QStringLiteral("device credentials: redirect target contacted"));
            return QHttpServerResponse(QJsonObject{{"redirected", true}});
        });
        // Keys enrolled in an earlier run (the account key is "project\nowner\ndevice").
        const QJsonObject kept = server.state().section(kStateSection);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            const QJsonObject c = it.value().toObject();
            const QString credentialId = c.value("credentialId").toString();
            const qint64 generation = c.value("generation").toInteger();
            if (!credentialId.isEmpty() && generation > 0)
                insertBounded(credentials_, it.key(), Credential{credentialId, generation});
        }
    }

    bool consumeDeviceProof(const QString& proof, const QString& ownerId, const QString& deviceId) override {
        const auto it = proofs_.find(proof);
        if (it == proofs_.end()) return false;
        const Proof issued = *it;
        proofs_.erase(it);
        return issued.ownerId == ownerId && issued.deviceId == deviceId &&
               issued.expiresAt > QDateTime::currentMSecsSinceEpoch();
    }

private:
    static constexpr const char* kStateSection = "deviceCredentials";

    void keep() {
        if (!server_.state().enabled()) return;
        QJsonObject out;
        for (auto it = credentials_.begin(); it != credentials_.end(); ++it)
            out.insert(it.key(), QJsonObject{{"credentialId", it->credentialId}, {"generation", it->generation}});
        server_.state().save(kStateSection, out);
    }

    // The owner and project a bearer token names, when it is for devplane's project.
    static std::optional<Caller> caller(const QHttpServerRequest& request) {
        const QByteArray header = request.value("Authorization");
        if (!header.startsWith("Bearer ")) return std::nullopt;
        const auto claims = readTokenClaims(header.mid(7));
        if (!claims || claims->audience != projectId()) return std::nullopt;
        return Caller{claims->audience, claims->subject};
    }

    // The fault set for this operation, unless limited to the other purpose.
    QString faultFor(const char* operation, const QString& purpose) const {
        const QString limit = server_.fault(QStringLiteral("deviceCredentials.purpose"));
        if (!limit.isEmpty() && limit != purpose) return {};
        return server_.fault(QStringLiteral("deviceCredentials.%1").arg(QLatin1String(operation)));
    }

    QHttpServerResponse answer(const QString& fault, const char* outerKey, QJsonObject inner) {
        if (fault == "redirect") {
            QHttpServerResponse response(Status::Found);
            response.setHeader("Location", QByteArray("/") + QByteArray(dc::kPathPrefix.data(), dc::kPathPrefix.size()) +
                                               "redirected");
            return response;
        }
        if (fault == "array") return QHttpServerResponse(QByteArray("application/json"), QByteArray("[]"));
        if (fault == "notJson") return QHttpServerResponse(QByteArray("application/json"), QByteArray("not json"));
        if (fault == "extraKey") inner.insert("extra", true);
        if (fault == "generationRange") inner.insert("generation", 0);
        QByteArray body = QJsonDocument(QJsonObject{{QLatin1String(outerKey), inner}}).toJson(QJsonDocument::Compact);
        if (fault == "oversize" || fault == "exact4096") {
            const qsizetype size = qsizetype(dc::kMaxAnswerBytes) + (fault == "oversize" ? 1 : 0);
            if (body.size() < size) body.append(QByteArray(size - body.size(), ' '));
        }
        return QHttpServerResponse(QByteArray("application/json"), body,
                                   fault == "status201" ? Status::Created : Status::Ok);
    }

    QHttpServerResponse challenge(const QHttpServerRequest& request) {
        const auto who = caller(request);
        if (!who) return refusal(Status::Unauthorized, "bearer token not accepted");
        const auto body = JsonBody::parse(request.body());
        static const QRegularExpression deviceIdForm("^[A-Za-z0-9_-]{1,128}$");
        const QString deviceId = body.string("deviceId");
        const QString purpose = body.string("purpose");
        const auto point = core::base64UrlDecode(body.string("publicKey").toStdString());
        if (!deviceIdForm.match(deviceId).hasMatch() || (purpose != "enroll" && purpose != "connect") || !point ||
            !isP256Point(*point))
            return refusal(Status::BadRequest, "malformed challenge request");

        const QString credentialId = QString::fromStdString(core::sha256Base64Url(*point));
        const QString account = who->projectId + "\n" + who->ownerId + "\n" + deviceId;
        const auto enrolled = credentials_.constFind(account);
        qint64 generation = 1;
        if (purpose == "enroll") {
            if (enrolled != credentials_.cend())
                generation = enrolled->generation + (enrolled->credentialId == credentialId ? 0 : 1);
        } else {
            if (enrolled == credentials_.cend() || enrolled->credentialId != credentialId)
                return refusal(Status::Conflict, "device key not enrolled");
            generation = enrolled->generation;
        }

        const QString fault = faultFor("challenge", purpose);
        const bool changed = fault == "generationChanged";
        if (changed) generation += 1;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        forgetExpired(now);
        const QString nonce = random43();
        insertBounded(nonces_, nonce,
                      Nonce{*who, deviceId, purpose, credentialId, *point, generation, now + kNonceLifetimeMs, changed});
        logLine(QStringLiteral("device credentials: challenge %1 for device %2 generation %3")
                    .arg(purpose, deviceId)
                    .arg(generation));
        return answer(fault, "challenge",
                      QJsonObject{{"nonce", nonce},
                                  {"expiresAt", fault == "expired" ? now - 1000 : now + kNonceLifetimeMs},
                                  {"projectId", who->projectId},
                                  {"ownerId", who->ownerId},
                                  {"deviceId", deviceId},
                                  {"purpose", purpose},
                                  {"credentialId", credentialId},
                                  {"generation", generation}});
    }

    QHttpServerResponse finish(const QHttpServerRequest& request) {
        const auto who = caller(request);
        if (!who) return refusal(Status::Unauthorized, "bearer token not accepted");
        const auto body = JsonBody::parse(request.body());
        const auto it = nonces_.find(body.string("nonce"));
        if (it == nonces_.end()) return refusal(Status::Forbidden, "unknown nonce");
        const Nonce issued = *it;
        nonces_.erase(it);  // one use, whatever the outcome
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (issued.expiresAt <= now) return refusal(Status::Forbidden, "nonce expired");
        if (issued.caller.ownerId != who->ownerId || issued.caller.projectId != who->projectId ||
            issued.deviceId != body.string("deviceId"))
            return refusal(Status::Forbidden, "nonce issued to another caller");
        const auto signature = core::base64UrlDecode(body.string("signature").toStdString());
        const QByteArray nonceBytes = body.string("nonce").toLatin1();
        const std::string message = std::string(dc::kDomainLine) + nonceBytes.toStdString();
        if (!signature || !verifySignature(issued.publicKey, message, *signature))
            return refusal(Status::Forbidden, "signature does not verify");

        const QString account = issued.caller.projectId + "\n" + issued.caller.ownerId + "\n" + issued.deviceId;
        if (issued.purpose == "enroll") {
            if (!issued.generationChanged) {
                insertBounded(credentials_, account, Credential{issued.credentialId, issued.generation});
                keep();
            }
        } else {
            const auto enrolled = credentials_.constFind(account);
            if (enrolled == credentials_.cend() || enrolled->credentialId != issued.credentialId)
                return refusal(Status::Conflict, "device key not enrolled");
        }

        const QString fault = faultFor("finish", issued.purpose);
        const qint64 generation = issued.generation + (fault == "generationChanged" ? 1 : 0);
        QJsonObject credential{{"projectId", issued.caller.projectId},
                               {"ownerId", issued.caller.ownerId},
                               {"deviceId", issued.deviceId},
                               {"credentialId", issued.credentialId},
                               {"generation", generation}};
        if (issued.purpose == "connect") {
            const QString proof = random43();
            const qint64 expiresAt = now + kProofLifetimeMs;
            insertBounded(proofs_, proof, Proof{issued.caller.ownerId, issued.deviceId, expiresAt});
            credential.insert("deviceProof", proof);
            credential.insert("expiresAt", fault == "expired" ? now - 1000 : expiresAt);
        }
        logLine(QStringLiteral("device credentials: finish %1 for device %2 generation %3")
                    .arg(issued.purpose, issued.deviceId)
                    .arg(generation));
        return answer(fault, "credential", credential);
    }

    void forgetExpired(qint64 now) {
        nonces_.removeIf([now](const auto& entry) { return entry.value().expiresAt <= now; });
        proofs_.removeIf([now](const auto& entry) { return entry.value().expiresAt <= now; });
    }

    DevplaneServer& server_;
    QHash<QString, Nonce> nonces_;
    QHash<QString, Credential> credentials_;
    QHash<QString, Proof> proofs_;
};

}  // namespace

DeviceCredentialIssuer& installDeviceCredentials(DevplaneServer& server) {
    return *new DeviceCredentialStandIn(server);
}

}  // namespace vantorel::devplane
