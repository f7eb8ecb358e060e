#include "tools/devplane/sign_in.h"

#include <QDateTime>
#include <QHash>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

#include "core/digest.h"
#include "tools/devplane/bounded.h"
#include "tools/devplane/devplane_log.h"
#include "tools/devplane/devplane_server.h"
#include "tools/devplane/identity_token.h"
#include "tools/devplane/json_body.h"

namespace vantorel::devplane {

namespace {

using Status = QHttpServerResponder::StatusCode;

struct Grant {
    QString provider;
    QString state;
    QString challenge;
    qint64 expiresAt = 0;
};

struct Account {
    QString uid;
    QString email;
    QString displayName;
    QString photoUrl;
};

QString randomToken(int length = 43) {
    QByteArray bytes(48, Qt::Uninitialized);
    QString text;
    while (text.size() < length) {
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        text += QString::fromStdString(core::base64UrlEncode(bytes.toStdString()));
    }
    return text.left(length);
}

QHttpServerResponse errorAnswer(const QString& message, Status status = Status::BadRequest) {
    return QHttpServerResponse(QJsonObject{{"error", QJsonObject{{"code", int(status)}, {"message", message}}}},
                               status);
}

// A query value given exactly once; a second copy could be read differently by someone else.
std::optional<QString> single(const QUrlQuery& query, const QString& name,
                              QUrl::ComponentFormattingOptions form = QUrl::PrettyDecoded) {
    const QStringList values = query.allQueryItemValues(name, form);
    if (values.size() != 1) return std::nullopt;
    return values.front();
}

constexpr const char* kHandoffPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantorel</title></head>"
    "<body><p>You can return to Vantorel.</p></body></html>";

class SignInStandIn final : public QObject, public IdentityTokens {
public:
    explicit SignInStandIn(DevplaneServer& server) : QObject(&server), server_(server) {
        auto& web = server.web();
        web.route("/auth/desktop/", QHttpServerRequest::Method::Get,
                  [this](const QHttpServerRequest& request) { return signInPage(request, QString()); });
        web.route("/auth/desktop/<arg>", QHttpServerRequest::Method::Get,
                  [this](const QString& provider, const QHttpServerRequest& request) {
                      return signInPage(request, provider);
                  });
        // Where the agent sends the browser once the sign-in is over; the token in its query names
        // an onboarding document and is neither read nor logged here.
        web.route("/handoff", QHttpServerRequest::Method::Get, [] {
            logLine(QStringLiteral("hand-off page served"));
            return QHttpServerResponse(QByteArray("text/html; charset=utf-8"), QByteArray(kHandoffPage));
        });
        server.signaling().route("/auth/desktop/redeem", QHttpServerRequest::Method::Post,
                                 [this](const QHttpServerRequest& request) { return redeem(request); });
        auto& control = server.control();
        control.route("/v1/accounts:signInWithCustomToken", QHttpServerRequest::Method::Post,
                      [this](const QHttpServerRequest& request) { return signInWithCustomToken(request); });
        control.route("/v1/accounts:lookup", QHttpServerRequest::Method::Post,
                      [this](const QHttpServerRequest& request) { return lookup(request); });
        control.route("/v1/token", QHttpServerRequest::Method::Post,
                      [this](const QHttpServerRequest& request) { return refresh(request); });
        control.route("/g/collect", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
            const auto query = request.query();
            logLine(QStringLiteral("analytics event %1").arg(shown(query.queryItemValue("en", QUrl::FullyDecoded))));
            bool ok = false;
            const int status = server_.fault("analytics.status").toInt(&ok);
            return QHttpServerResponse(ok ? Status(status) : Status::NoContent);
        });
        restore(server.state().section(kStateSection));
    }

    std::optional<QString> ownerOf(const QString& idToken) const override {
        const auto it = idTokens_.constFind(idToken);
        if (it == idTokens_.cend()) return std::nullopt;
        return *it;
    }

private:
    static constexpr const char* kStateSection = "signIn";

    QString fault(const char* name) const { return server_.fault(QString::fromLatin1(name)); }

    // Accounts and the identity and refresh tokens issued to them, as a previous run kept them.
    void restore(const QJsonObject& kept) {
        const QJsonObject accounts = kept.value("accounts").toObject();
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            const QJsonObject a = it.value().toObject();
            insertBounded(accounts_, it.key(),
                          Account{it.key(), a.value("email").toString(), a.value("displayName").toString(),
                                  a.value("photoUrl").toString()});
        }
        const auto owners = [](const QJsonObject& table, QHash<QString, QString>& into) {
            for (auto it = table.begin(); it != table.end(); ++it)
                if (it.value().isString()) insertBounded(into, it.key(), it.value().toString());
        };
        owners(kept.value("idTokens").toObject(), idTokens_);
        owners(kept.value("refreshTokens").toObject(), refreshTokens_);
        if (!accounts_.isEmpty())
            logLine(QStringLiteral("sign-in: %1 accounts kept from an earlier run").arg(accounts_.size()));
    }

    void keep() {
        if (!server_.state().enabled()) return;
        QJsonObject accounts;
        for (const Account& a : accounts_)
            accounts.insert(a.uid, QJsonObject{{"email", a.email}, {"displayName", a.displayName}, {"photoUrl", a.photoUrl}});
        const auto table = [](const QHash<QString, QString>& from) {
            QJsonObject out;
            for (auto it = from.begin(); it != from.end(); ++it) out.insert(it.key(), it.value());
            return out;
        };
        server_.state().save(kStateSection, QJsonObject{{"accounts", accounts},
                                                        {"idTokens", table(idTokens_)},
                                                        {"refreshTokens", table(refreshTokens_)}});
    }

    QString idTokenFor(const QString& uid) {
        const QJsonObject header{{"alg", "none"}, {"typ", "JWT"}};
        const QJsonObject payload{{"aud", projectId()},
                                  {"sub", uid},
                                  {"iat", QDateTime::currentSecsSinceEpoch()},
                                  {"jti", randomToken(16)}};
        auto part = [](const QJsonObject& o) {
            return QString::fromStdString(
                core::base64UrlEncode(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString()));
        };
        const QString token = part(header) + "." + part(payload) + "." + randomToken(43);
        insertBounded(idTokens_, token, uid);
        return token;
    }

    QHttpServerResponse signInPage(const QHttpServerRequest& request, const QString& pathProvider) {
        const auto query = request.query();
        const auto providerValue = single(query, "provider");
        const auto portValue = single(query, "port");
        const auto stateValue = single(query, "state", QUrl::FullyDecoded);
        const auto challengeValue = single(query, "challenge");
        const QString provider = providerValue.value_or(QString());
        const QString state = stateValue.value_or(QString());
        const QString challenge = challengeValue.value_or(QString());
        static const QRegularExpression base64url("^[A-Za-z0-9_-]{43}$");
        bool ok = false;
        const uint port = portValue.value_or(QString()).toUInt(&ok);
        if ((provider != "google" && provider != "apple") || (!pathProvider.isEmpty() && pathProvider != provider) ||
            !ok || port == 0 || port > 65535 || state.isEmpty() || !base64url.match(challenge).hasMatch()) {
            logLine(QStringLiteral("sign-in page refused a malformed request"));
            return QHttpServerResponse(QByteArray("text/plain"), QByteArray("bad sign-in request"), Status::BadRequest);
        }
        bool lengthOk = false;
        const int length = fault("signin.code_length").toInt(&lengthOk);
        const QString code = randomToken(lengthOk && length > 0 && length <= 128 ? length : 43);
        keepGrant(code, Grant{provider, state, challenge, QDateTime::currentMSecsSinceEpoch() + limits().grantLifetimeMs});
        QUrlQuery back;
        back.addQueryItem("code", code);
        back.addQueryItem("state", QString::fromLatin1(QUrl::toPercentEncoding(state)));
        const QString location = QStringLiteral("http://127.0.0.1:%1/callback?").arg(port) +
                                 back.toString(QUrl::FullyEncoded);
        logLine(QStringLiteral("sign-in page for %1 redirects to the agent's port %2").arg(provider).arg(port));
        QHttpServerResponse response(Status::Found);
        response.setHeader("Location", location.toUtf8());
        return response;
    }

    // Outstanding codes are bounded: expired ones are forgotten first, then the oldest.
    void keepGrant(const QString& code, const Grant& grant) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        grants_.removeIf([now](const auto& entry) { return entry.value().expiresAt < now; });
        while (!grants_.isEmpty() && grants_.size() >= limits().maxGrants) {
            const auto oldest = std::min_element(grants_.begin(), grants_.end(), [](const Grant& a, const Grant& b) {
                return a.expiresAt < b.expiresAt;
            });
            grants_.erase(oldest);
            logLine(QStringLiteral("sign-in codes: %1 outstanding, forgot the oldest").arg(limits().maxGrants));
        }
        grants_.insert(code, grant);
    }

    const Limits& limits() const { return server_.limits(); }

    QHttpServerResponse redeem(const QHttpServerRequest& request) {
        if (const auto message = fault("signin.redeem_error"); !message.isEmpty()) return errorAnswer(message);
        const auto body = JsonBody::parse(request.body());
        const QString code = body.string("code");
        const QString state = body.string("state");
        const QString verifier = body.string("verifier");
        const auto it = grants_.find(code);
        if (code.isEmpty() || it == grants_.end()) return errorAnswer("INVALID_DESKTOP_GRANT : unknown code");
        const Grant grant = *it;
        grants_.erase(it);  // one use only, whatever the outcome
        if (grant.expiresAt < QDateTime::currentMSecsSinceEpoch()) {
            return errorAnswer("INVALID_DESKTOP_GRANT : code expired");
        }
        const QString computed = QString::fromStdString(core::sha256Base64Url(verifier.toStdString()));
        if (state != grant.state || computed != grant.challenge) {
            logLine(QStringLiteral("redeem refused: state or verifier does not match"));
            return errorAnswer("INVALID_DESKTOP_GRANT : verifier does not match");
        }
        const QString customToken = "ct-" + randomToken(40);
        insertBounded(customTokens_, customToken, accountFor(grant.provider));
        const QString provider = fault("signin.redeem_provider").isEmpty() ? grant.provider
                                                                           : fault("signin.redeem_provider");
        logLine(QStringLiteral("redeemed a %1 sign-in code").arg(grant.provider));
        return QHttpServerResponse(QJsonObject{{"customToken", customToken}, {"provider", provider}});
    }

    Account accountFor(const QString& provider) {
        Account account;
        account.uid = "devplane-" + provider + "-owner";
        account.email = "owner@" + provider + ".example";
        account.displayName = "Devplane Owner";
        account.photoUrl = "https://example.invalid/owner.png";
        return account;
    }

    QHttpServerResponse signInWithCustomToken(const QHttpServerRequest& request) {
        if (const auto message = fault("signin.custom_token_error"); !message.isEmpty()) return errorAnswer(message);
        const auto body = JsonBody::parse(request.body());
        const auto it = customTokens_.find(body.string("token"));
        if (it == customTokens_.end() || !body.isTrue("returnSecureToken")) {
            return errorAnswer("INVALID_CUSTOM_TOKEN");
        }
        const Account account = *it;
        customTokens_.erase(it);
        accounts_.insert(account.uid, account);
        const QString refreshToken = "rt-" + randomToken(40);
        insertBounded(refreshTokens_, refreshToken, account.uid);
        const QString idToken = idTokenFor(account.uid);
        keep();
        return QHttpServerResponse(QJsonObject{{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
                                               {"idToken", idToken},
                                               {"refreshToken", refreshToken},
                                               {"expiresIn", "3600"},
                                               {"isNewUser", false}});
    }

    QHttpServerResponse lookup(const QHttpServerRequest& request) {
        if (const auto message = fault("signin.lookup_error"); !message.isEmpty()) return errorAnswer(message);
        if (fault("signin.lookup_users") == "empty") {
            return QHttpServerResponse(QJsonObject{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                                                   {"users", QJsonArray()}});
        }
        const auto body = JsonBody::parse(request.body());
        const auto it = idTokens_.find(body.string("idToken"));
        if (it == idTokens_.end()) return errorAnswer("INVALID_ID_TOKEN");
        const Account account = accounts_.value(*it, Account{*it, {}, {}, {}});
        QJsonObject user{{"localId", account.uid}};
        if (!account.email.isEmpty()) user.insert("email", account.email);
        if (!account.displayName.isEmpty()) user.insert("displayName", account.displayName);
        if (!account.photoUrl.isEmpty()) user.insert("photoUrl", account.photoUrl);
        return QHttpServerResponse(
            QJsonObject{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", QJsonArray{user}}});
    }

    QHttpServerResponse refresh(const QHttpServerRequest& request) {
        if (const auto message = fault("signin.token_error"); !message.isEmpty()) return errorAnswer(message);
        const QUrlQuery form(QString::fromUtf8(request.body()));
        if (single(form, "grant_type", QUrl::FullyDecoded) != QStringLiteral("refresh_token")) {
            return errorAnswer("INVALID_GRANT_TYPE");
        }
        const QString refreshToken = single(form, "refresh_token", QUrl::FullyDecoded).value_or(QString());
        const auto it = refreshTokens_.find(refreshToken);
        if (it == refreshTokens_.end()) return errorAnswer("INVALID_REFRESH_TOKEN");
        const QString uid = *it;
        const QString idToken = idTokenFor(uid);
        keep();
        return QHttpServerResponse(QJsonObject{{"access_token", "unused"},
                                               {"expires_in", "3600"},
                                               {"token_type", "Bearer"},
                                               {"id_token", idToken},
                                               {"refresh_token", refreshToken},
                                               {"user_id", uid},
                                               {"project_id", projectId()}});
    }

    DevplaneServer& server_;
    QHash<QString, Grant> grants_;
    QHash<QString, Account> customTokens_;
    QHash<QString, Account> accounts_;
    QHash<QString, QString> idTokens_;
    QHash<QString, QString> refreshTokens_;
};

}  // namespace

IdentityTokens& installSignIn(DevplaneServer& server) { return *new SignInStandIn(server); }

}  // namespace vantorel::devplane
