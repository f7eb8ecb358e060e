#include "account/browser_auth_service.h"

#include <openssl/rand.h>

#include <QUrl>
#include <QUrlQuery>

#include "account/auth_http.h"
#include "account/auth_notifications.h"
#include "account/keychain_service.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/workspace.h"

namespace vantorel::account {

namespace {

const char* caseName(AuthError::Case kind) {
    switch (kind) {
        case AuthError::Case::serviceRejected: return "serviceRejected";
        case AuthError::Case::serverStartFailed: return "serverStartFailed";
        case AuthError::Case::invalidURL: return "invalidURL";
        case AuthError::Case::userCancelled: return "userCancelled";
        case AuthError::Case::tokenExchangeFailed: return "tokenExchangeFailed";
        case AuthError::Case::firebaseAuthFailed: return "firebaseAuthFailed";
        case AuthError::Case::notSignedIn: return "notSignedIn";
        case AuthError::Case::tokenRefreshFailed: return "tokenRefreshFailed";
        case AuthError::Case::transport: return "transport";
    }
    return "transport";
}

bool meansLoginGone(const AuthError& error) {
    if (error.kind != AuthError::Case::serviceRejected) return false;
    for (const char* code : {"USER_NOT_FOUND", "TOKEN_EXPIRED", "USER_DISABLED", "INVALID_REFRESH_TOKEN"}) {
        if (error.detail == code) return true;
    }
    return false;
}

// 43 characters of A-Z a-z 0-9 "-" "_".
bool isSignInCode(std::string_view code) { return core::isBase64Url43(code); }

}  // namespace

BrowserAuthService::BrowserAuthService(AuthProvider provider, SignInEnvironment environment)
    : provider_(provider), environment_(std::move(environment)) {
    const auto stored = environment_.keychain->load(keychainKey);
    if (!stored) return;
    auto record = AuthCredentials::fromJson(*stored);
    // The item is shared by every provider: another provider's or project's login stays untouched.
    if (!record || record->provider != provider_) return;
    if (project(record->firebaseIdToken) != environment_.settings.firebaseProjectId) return;
    credentials_ = std::move(record);
}

BrowserAuthService::~BrowserAuthService() { timeout_.cancel(); }

core::Expected<std::string, AuthError> BrowserAuthService::random() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return core::unexpected(AuthError::of(AuthError::Case::serverStartFailed));
    return core::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::optional<std::string> BrowserAuthService::project(const std::string& idToken) {
    const auto pieces = core::splitNonEmpty(idToken, '.');
    if (pieces.size() != 3) return std::nullopt;
    const auto bytes = core::base64UrlDecode(pieces[1]);
    if (!bytes) return std::nullopt;
    const auto payload = core::json::parseObject(*bytes, kTokenPayloadLimits);
    if (!payload) return std::nullopt;
    return textMember(payload->root(), "aud");
}

SignInError BrowserAuthService::signInError(const AuthError& error) {
    return SignInError{caseName(error.kind), error.description()};
}

// ---- Attempts ----

void BrowserAuthService::signIn(SignInCompletion completion) {
    if (completion_) {
        auto earlier = std::move(completion_);
        completion_ = nullptr;
        earlier(core::unexpected(signInError(AuthError::of(AuthError::Case::userCancelled))));
    }
    // The new attempt does not inherit the earlier one's browser connection: its own callback must
    // not be refused with 409.
    supersedeAttempt();
    completion_ = std::move(completion);

    auto verifier = random();
    if (!verifier) return fail(verifier.error());
    auto state = random();
    if (!state) return fail(state.error());
    verifier_ = std::move(verifier.value());
    state_ = std::move(state.value());

    startListener();
    if (!listener_) return fail(AuthError::of(AuthError::Case::serverStartFailed));

    const std::string challenge = core::sha256Base64Url(verifier_);
    const std::string base = environment_.settings.sessionBaseURL;
    const std::string address = base +
                                "/auth/desktop/?provider=" + core::percentEncode(std::string(toText(provider_))) +
                                "&port=" + std::to_string(listener_->port()) + "&state=" + core::percentEncode(state_) +
                                "&challenge=" + core::percentEncode(challenge);
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (base.empty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return fail(AuthError::of(AuthError::Case::invalidURL));
    }

    const uint64_t attempt = attempt_;
    timeout_ = environment_.scheduler->callAfter(kAttemptTimeout, [this, attempt, alive = liveness_.token()] {
        if (alive && isCurrentAttempt(attempt)) fail(AuthError::of(AuthError::Case::userCancelled));
    });
    // If no browser opens, the attempt ends when its timer fires.
    environment_.workspace->openURL(address);
}

void BrowserAuthService::supersedeAttempt() {
    // A redemption in flight checks its attempt number before it stores the credentials.
    ++attempt_;
    timeout_.cancel();
    if (listener_) listener_->stop();
    // The held browser connection belongs to the attempt: it closes without an answer.
    pendingConnection_.reset();
}

void BrowserAuthService::cancelSignIn() {
    if (!completion_ && !pendingConnection_ && !listener_) return;
    // A redemption in flight checks its attempt number before it stores the credentials.
    ++attempt_;
    fail(AuthError::of(AuthError::Case::userCancelled));
}

void BrowserAuthService::startListener() {
    auto created = LoopbackHTTPServer::create(
        *environment_.scheduler,
        [this, alive = liveness_.token()](const std::string& target, LoopbackHTTPServer::Response response) {
            if (alive) receive(target, std::move(response));
        });
    if (created) listener_ = std::move(created.value());
    else listener_.reset();
}

void BrowserAuthService::receive(const std::string& target, LoopbackHTTPServer::Response response) {
    const QUrl url(QString::fromStdString(target), QUrl::StrictMode);
    if (!url.isValid()) return;
    if (url.path() != QLatin1String("/callback")) return;
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("state")) || !query.hasQueryItem(QStringLiteral("code"))) return;
    const std::string state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toStdString();
    if (state_.empty() || state != state_) return;
    const std::string code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toStdString();
    if (!isSignInCode(code)) return;
    if (pendingConnection_) {
        response.send(409, {}, "");
        return;
    }
    pendingConnection_ = std::move(response);
    if (listener_) listener_->stopAccepting();
    // Started from the queue, never from inside the listener's own event handling.
    const uint64_t attempt = attempt_;
    environment_.scheduler->post([this, code, attempt, alive = liveness_.token()] {
        if (alive) redeem(code, attempt);
    });
}

QCoro::Task<> BrowserAuthService::redeem(std::string code, uint64_t attempt) {
    const auto alive = liveness_.token();
    auto http = environment_.http;
    const SignInSettings settings = environment_.settings;
    // A redemption outliving its attempt leaves the current attempt alone: it neither completes,
    // fails, nor stops the current listener or timer.
    auto superseded = [&] { return !alive || !isCurrentAttempt(attempt); };
    if (superseded()) co_return;

    const std::string redeemURL = settings.signalingHttpBaseURL + "/auth/desktop/redeem";
    // (Bodies are built before each co_await: GCC 12 cannot keep brace-initialised temporaries
    // across a suspension.)
    AuthFields redeemBody;
    redeemBody["code"] = code;
    redeemBody["state"] = state_;
    redeemBody["verifier"] = verifier_;
    auto redeemed = co_await postAuthRequest(*http, redeemURL, std::move(redeemBody), false);
    if (superseded()) co_return;
    if (!redeemed) co_return fail(redeemed.error());
    const auto customToken = textMember(redeemed.value().root(), "customToken");
    const auto grantedProvider = textMember(redeemed.value().root(), "provider");
    if (!customToken || grantedProvider != std::string(toText(provider_))) {
        co_return fail(AuthError::serviceRejected("INVALID_DESKTOP_GRANT"));
    }

    AuthFields signInBody;
    signInBody["token"] = *customToken;
    signInBody["returnSecureToken"] = true;
    auto signedIn = co_await postAuthRequest(
        *http, withApiKey(settings.identityServiceURL, "/v1/accounts:signInWithCustomToken", settings.firebaseApiKey),
        std::move(signInBody), false);
    if (superseded()) co_return;
    if (!signedIn) co_return fail(signedIn.error());
    const auto idToken = textMember(signedIn.value().root(), "idToken");
    const auto refreshToken = textMember(signedIn.value().root(), "refreshToken");
    if (!idToken || !refreshToken) co_return fail(AuthError::serviceRejected("INVALID_TOKEN_RESPONSE"));

    AuthFields lookupBody;
    lookupBody["idToken"] = *idToken;
    auto lookedUp = co_await postAuthRequest(
        *http, withApiKey(settings.identityServiceURL, "/v1/accounts:lookup", settings.firebaseApiKey),
        std::move(lookupBody), false);
    if (superseded()) co_return;
    if (!lookedUp) co_return fail(lookedUp.error());
    const core::json::Value answer = lookedUp.value().root();
    const auto users = answer.find("users");
    std::optional<core::json::Value> user;
    bool usable = users && users->isArray() && users->size() > 0;
    if (usable) {
        for (core::json::Value entry : users->elements()) {
            if (!entry.isObject()) usable = false;
            if (!user) user = entry;
        }
    }
    usable = usable && !textMember(*user, "localId").value_or("").empty();
    if (!usable) co_return fail(AuthError::serviceRejected("INVALID_ACCOUNT_RESPONSE"));

    AuthCredentials record;
    record.provider = provider_;
    record.uid = *textMember(*user, "localId");
    record.email = textMember(*user, "email").value_or("");
    record.displayName = textMember(*user, "displayName");
    record.photoUrl = textMember(*user, "photoUrl");
    record.oauthRefreshToken = "";
    record.firebaseIdToken = *idToken;
    record.firebaseRefreshToken = *refreshToken;
    record.expiresAt =
        AuthCredentials::referenceSecondsFromWallMillis(environment_.scheduler->clock().wallMillis()) +
        double(kTokenLifetimeSeconds);

    timeout_.cancel();
    credentials_ = record;
    ++login_;
    if (const auto stored = record.toJson()) environment_.keychain->save(keychainKey, *stored);
    complete(std::move(record));
}

void BrowserAuthService::complete(core::Expected<AuthCredentials, AuthError> result) {
    if (!completion_) return;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    if (result) completion(std::move(result.value()));
    else completion(core::unexpected(signInError(result.error())));
}

void BrowserAuthService::fail(const AuthError& error) {
    timeout_.cancel();
    if (listener_) listener_->stop();
    listener_.reset();
    complete(core::unexpected(error));
    finishSignInRedirect(std::nullopt);
}

void BrowserAuthService::finishSignInRedirect(const std::optional<std::string>& address) {
    if (!pendingConnection_) return;
    auto response = std::move(*pendingConnection_);
    pendingConnection_.reset();
    const QUrl location = address ? QUrl(QString::fromStdString(*address)) : QUrl();
    if (address && location.isValid() && !location.isRelative()) {
        response.send(302, {{"Location", location.toString(QUrl::FullyEncoded).toStdString()}}, "");
    } else {
        response.send(200, {{"Content-Type", "text/html; charset=utf-8"}}, kReturnPage);
    }
    if (listener_) listener_->stop();
    listener_.reset();
}

// ---- Tokens ----

void BrowserAuthService::getValidFirebaseToken(TokenCompletion completion) {
    if (!credentials_) return completion(std::nullopt);
    const double now = AuthCredentials::referenceSecondsFromWallMillis(environment_.scheduler->clock().wallMillis());
    if (credentials_->expiresAt > now + double(kMinimumTokenLifeSeconds)) {
        return completion(credentials_->firebaseIdToken);
    }
    refresh(*credentials_, login_, std::move(completion));
}

QCoro::Task<> BrowserAuthService::refresh(AuthCredentials snapshot, uint64_t login, TokenCompletion completion) {
    const auto alive = liveness_.token();
    auto http = environment_.http;
    const std::string url =
        withApiKey(environment_.settings.secureTokenURL, "/v1/token", environment_.settings.firebaseApiKey);
    AuthFields form;
    form["grant_type"] = "refresh_token";
    form["refresh_token"] = snapshot.firebaseRefreshToken;
    auto answer = co_await postAuthRequest(*http, url, std::move(form), true);
    if (!alive) co_return completion(std::nullopt);
    // Only the login this refresh started from may be changed by its outcome; after a sign-out
    // or another login the result is dropped.
    const bool sameLogin = login == login_ && credentials_.has_value();
    if (!answer) {
        if (meansLoginGone(answer.error()) && sameLogin) {
            signOut();
            environment_.notifications->postAuthUserInvalidated();
        }
        co_return completion(std::nullopt);
    }
    const auto idToken = textMember(answer.value().root(), "id_token");
    const auto refreshToken = textMember(answer.value().root(), "refresh_token");
    if (!idToken || !refreshToken) co_return completion(std::nullopt);
    if (!sameLogin) {
        core::log("auth", "Dropped a session refresh for a login that has ended");
        co_return completion(std::nullopt);
    }
    AuthCredentials renewed = std::move(snapshot);
    renewed.firebaseIdToken = *idToken;
    renewed.firebaseRefreshToken = *refreshToken;
    renewed.expiresAt = AuthCredentials::referenceSecondsFromWallMillis(environment_.scheduler->clock().wallMillis()) +
                        double(kTokenLifetimeSeconds);
    credentials_ = renewed;
    if (const auto stored = renewed.toJson()) environment_.keychain->save(keychainKey, *stored);
    core::log("auth", "Firebase session refreshed successfully");
    completion(renewed.firebaseIdToken);
}

void BrowserAuthService::signOut() {
    credentials_.reset();
    ++login_;
    environment_.keychain->deleteItem(keychainKey);
    // A sign-in under way ends with the login, as a newer attempt would end it; its completion is
    // dropped uncalled (the caller has superseded its side of the attempt).
    supersedeAttempt();
    completion_ = nullptr;
}

}  // namespace vantorel::account
