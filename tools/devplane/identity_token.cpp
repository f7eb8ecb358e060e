#include "tools/devplane/identity_token.h"

#include <QList>

#include "config/config.h"
#include "core/digest.h"
#include "tools/devplane/json_body.h"

namespace vantorel::devplane {

QString projectId() {
    return qEnvironmentVariable(config::Config::kFirebaseProjectId, config::Config::kFirebaseProjectIdDefault);
}

std::optional<TokenClaims> readTokenClaims(QByteArrayView token) {
    const QList<QByteArray> parts = token.toByteArray().split('.');
    if (parts.size() != 3) return std::nullopt;
    const auto payload = core::base64UrlDecode(parts[1].toStdString());
    if (!payload) return std::nullopt;
    const auto claims = JsonBody::parse(QByteArray::fromStdString(*payload));
    TokenClaims read{claims.string("sub"), claims.string("aud")};
    if (read.subject.isEmpty() || read.audience.isEmpty()) return std::nullopt;
    return read;
}

}  // namespace vantorel::devplane
