#pragma once
// Identity tokens as devplane reads them: "<header>.<claims>.<signature>", each part base64url,
// the claims one JSON object. Devplane's sign-in issues them (sign_in.h) and every endpoint that
// takes one reads its claims here: the owner in "sub", the cloud project in "aud". Nothing checks
// the signature; the signalling side also asks the sign-in whether it issued the token.

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace vantorel::devplane {

// The cloud project devplane issues identity tokens for (FIREBASE_PROJECT_ID, as the agent's).
QString projectId();

struct TokenClaims {
    QString subject;   // "sub"
    QString audience;  // "aud"
};

// The claims of a token of that shape, read strictly (json_body.h); none when the token has
// another shape or either claim is missing or empty.
std::optional<TokenClaims> readTokenClaims(QByteArrayView token);

}  // namespace vantorel::devplane
