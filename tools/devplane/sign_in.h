#pragma once
// Browser sign-in on the local control plane, and stand-ins of the cloud identity,
// secure-token and analytics services:
//   web        GET  /auth/desktop/?provider=&port=&state=&challenge=   (also /auth/desktop/<provider>)
//              keeps the challenge and redirects the browser to http://127.0.0.1:PORT/callback?code=&state=
//              (each query item exactly once). The code can be redeemed once, within
//              Limits::grantLifetimeMs; at most Limits::maxGrants are outstanding (the oldest goes first).
//   web        GET  /handoff?t=                        a plain page: "You can return to Vantorel."
//   signalling POST /auth/desktop/redeem                 {code,state,verifier} -> {customToken,provider}
//   control    POST /v1/accounts:signInWithCustomToken   {token,returnSecureToken} -> {idToken,refreshToken}
//              POST /v1/accounts:lookup                  {idToken} -> {users:[...]}
//              POST /v1/token                            form grant_type, refresh_token -> {id_token,refresh_token}
//              POST /g/collect                           204
// JSON bodies are read strictly (json_body.h): a member named twice makes the body empty.
// Identity tokens name the owner in "sub" and the project (identity_token.h) in "aud"; they are
// unsigned and never expire here, but only the ones issued here count (IdentityTokens). With a state
// file (state_file.h) the accounts and the identity and refresh tokens outlive the run.
// Fault switches:
//   signin.code_length=N        the callback code has N characters instead of 43
//   signin.redeem_provider=P    the redeem answers with provider P
//   signin.redeem_error=MSG     the redeem answers 400 with error message MSG
//   signin.custom_token_error=MSG, signin.lookup_error=MSG, signin.token_error=MSG
//                               that endpoint answers 400 with error message MSG (e.g. "TOKEN_EXPIRED")
//   signin.lookup_users=empty   the account lookup answers an empty "users" list
//   analytics.status=N          /g/collect answers status N

#include <QString>
#include <optional>

namespace vantorel::devplane {

class DevplaneServer;

// The identity tokens the sign-in has issued (by custom token or refresh), as long as it lives.
class IdentityTokens {
public:
    virtual ~IdentityTokens() = default;
    // The owner ("sub") of a token this sign-in issued; none for any other text.
    virtual std::optional<QString> ownerOf(const QString& idToken) const = 0;
};

// Installs the routes above; their state lives as long as the server.
IdentityTokens& installSignIn(DevplaneServer& server);

}  // namespace vantorel::devplane
