#include "account/email_auth_service.h"

#include <QUrl>

#include "account/auth_http.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/keychain_service.h"
#include "core/log.h"
#include "core/scheduler.h"

namespace vantorel::account {

namespace {

void logEmailAuth(const std::string& message) { core::log("EmailAuth", message); }

bool containsAny(const std::string& text, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        if (text.find(code) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> errorMessage(const core::json::Value& object) {
    const auto error = object.find("error");
    if (!error || !error->isObject()) return std::nullopt;
    return textMember(*error, "message");
}

// Valid, and allowed to carry tokens.
bool usableURL(const std::string& url, const HttpClient& http) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) return false;
    if (!isAllowedAddress(url, http.allowsLoopbackHttp())) {
        logEmailAuth("Refusing to send tokens to host=" + parsed.host().toStdString() + " over " +
                parsed.scheme().toStdString());
        return false;
    }
    return true;
}

// Every users entry an object, and at least one.
bool hasUsers(const core::json::Value& body) {
    const auto users = body.find("users");
    if (!users || !users->isArray() || users->size() == 0) return false;
    for (core::json::Value user : users->elements()) {
        if (!user.isObject()) return false;
    }
    return true;
}

}  // namespace

std::string EmailAuthError::description() const {
    switch (kind) {
        case Case::custom: return message;
        case Case::requiresCredentials: return "Email authentication requires email and password";
        case Case::invalidURL: return "Invalid auth URL";
        case Case::invalidCredentials: return "Invalid email or password";
        case Case::emailExists: return "The email address is already in use by another account";
        case Case::weakPassword: return "The password must be 6 characters long or more";
        case Case::invalidEmail: return "The email address is badly formatted";
        case Case::notSignedIn: return "Not signed in";
        case Case::tokenRefreshFailed: return "Token refresh failed";
        case Case::unknown: return "Authentication failed. Please try again.";
    }
    return message;
}

EmailAuthService::EmailAuthService(SignInEnvironment environment)
    : firebaseApiKey(environment.settings.firebaseApiKey), environment_(std::move(environment)) {
    const auto stored = environment_.keychain->load(keychainKey);
    auto record = stored ? AuthCredentials::fromJson(*stored) : std::nullopt;
    if (!record || record->provider != AuthProvider::email ||
        BrowserAuthService::project(record->firebaseIdToken) != environment_.settings.firebaseProjectId) {
        logEmailAuth("No stored Email credentials found");
        return;
    }
    credentials_ = std::move(record);
    logEmailAuth("Restored email credentials from Keychain — uid: " + credentials_->uid);
    if (credentials_->expiresAtWallMillis() < environment_.scheduler->clock().wallMillis()) {
        refreshFirebaseToken([](auto) {});
    } else {
        validateUser(credentials_->firebaseIdToken);
    }
}

void EmailAuthService::signIn(SignInCompletion completion) {
    const EmailAuthError error = EmailAuthError::of(EmailAuthError::Case::requiresCredentials);
    completion(core::unexpected(SignInError{"requiresCredentials", error.description()}));
}

void EmailAuthService::signOut() {
    credentials_.reset();
    ++login_;
    environment_.keychain->deleteItem(keychainKey);
    logEmailAuth("Signed out — credentials cleared");
}

void EmailAuthService::getValidFirebaseToken(TokenCompletion completion) {
    if (!credentials_) return completion(std::nullopt);
    const double now = AuthCredentials::referenceSecondsFromWallMillis(environment_.scheduler->clock().wallMillis());
    if (credentials_->expiresAt > now + double(kMinimumTokenLifeSeconds)) {
        return completion(credentials_->firebaseIdToken);
    }
    refreshFirebaseToken([completion = std::move(completion)](core::Expected<AuthCredentials, EmailAuthError> result) {
        if (result) completion(result.value().firebaseIdToken);
        else completion(std::nullopt);
    });
}

void EmailAuthService::refreshFirebaseToken(RefreshCompletion completion) {
    if (!credentials_) return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::notSignedIn)));
    refresh(*credentials_, login_, std::move(completion));
}

void EmailAuthService::queueInvalidation(uint64_t login) {
    environment_.scheduler->post([this, login, alive = liveness_.token()] {
        if (!alive || login != login_) return;
        signOut();
        environment_.notifications->postAuthUserInvalidated();
    });
}

QCoro::Task<> EmailAuthService::refresh(AuthCredentials captured, uint64_t login, RefreshCompletion completion) {
    auto http = environment_.http;
    const std::string url = withApiKey(environment_.settings.secureTokenURL, "/v1/token", firebaseApiKey);
    if (!usableURL(url, *http)) co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::invalidURL)));
    HttpRequest request;
    request.url = url;
    request.profile = HttpProfile::sharedSession(kRequestTimeout);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The token is escaped like any form value, so no character of it can change the body's shape.
    request.body = "grant_type=refresh_token&refresh_token=" + FirebaseAuthHTTP::formEscape(captured.firebaseRefreshToken);

    const auto alive = liveness_.token();
    const auto sent = co_await http->send(std::move(request));
    if (!alive) co_return;
    if (!sent) co_return completion(core::unexpected(EmailAuthError::custom(sent.error().description)));
    const auto parsed = core::json::parseObject(sent.value().body, FirebaseAuthHTTP::kAnswerLimits);
    if (!parsed) co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::tokenRefreshFailed)));
    const core::json::Value body = parsed->root();
    if (const auto message = errorMessage(body)) {
        logEmailAuth("Token refresh rejected: " + *message);
        if (containsAny(*message, {"USER_NOT_FOUND", "TOKEN_EXPIRED", "USER_DISABLED", "INVALID_REFRESH_TOKEN"})) {
            logEmailAuth("⚠️ User account no longer valid — signing out");
            queueInvalidation(login);
        }
        co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::tokenRefreshFailed)));
    }
    const auto idToken = textMember(body, "id_token");
    const auto refreshToken = textMember(body, "refresh_token");
    if (!idToken || !refreshToken) {
        co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::tokenRefreshFailed)));
    }
    AuthCredentials renewed = std::move(captured);
    renewed.firebaseIdToken = *idToken;
    renewed.firebaseRefreshToken = *refreshToken;
    renewed.expiresAt = AuthCredentials::referenceSecondsFromWallMillis(environment_.scheduler->clock().wallMillis()) +
                        double(kTokenLifetimeSeconds);
    environment_.scheduler->post([this, login, renewed = std::move(renewed), completion = std::move(completion),
                                  alive = liveness_.token()]() mutable {
        if (!alive) return;
        // Stored only while the login it was refreshed for is still the current one: a late
        // answer must not bring back a login that was signed out or replaced.
        if (login != login_ || !credentials_) {
            logEmailAuth("Dropped a token refresh for a login that has ended");
            return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::notSignedIn)));
        }
        if (const auto stored = renewed.toJson()) environment_.keychain->save(keychainKey, *stored);
        credentials_ = renewed;
        completion(std::move(renewed));
    });
}

void EmailAuthService::validateUser(const std::string& idToken) { validate(idToken, login_); }

QCoro::Task<> EmailAuthService::validate(std::string idToken, uint64_t login) {
    auto http = environment_.http;
    const std::string url =
        withApiKey(environment_.settings.identityServiceURL, "/v1/accounts:lookup", firebaseApiKey);
    if (!usableURL(url, *http)) co_return;
    HttpRequest request;
    request.url = url;
    request.profile = HttpProfile::sharedSession(kRequestTimeout);
    request.headers.emplace_back("Content-Type", "application/json");
    core::json::Writer writer;
    writer.beginObject();
    writer.key("idToken");
    writer.string(idToken);
    writer.endObject();
    // A body that cannot be written is left out.
    request.body = std::move(writer).result();

    const auto alive = liveness_.token();
    const auto sent = co_await http->send(std::move(request));
    if (!alive || !sent || !sent.value().status) co_return;
    const int status = *sent.value().status;
    const auto parsed = core::json::parseObject(sent.value().body, FirebaseAuthHTTP::kAnswerLimits);
    if (status == 200) {
        if (parsed && hasUsers(parsed->root())) {
            logEmailAuth("User validated — account exists");
        } else {
            logEmailAuth("⚠️ User lookup returned empty — signing out");
            queueInvalidation(login);
        }
    } else if (status == 400) {
        const auto message = parsed ? errorMessage(parsed->root()) : std::nullopt;
        if (message && containsAny(*message, {"USER_NOT_FOUND", "INVALID_ID_TOKEN", "USER_DISABLED"})) {
            logEmailAuth("⚠️ User account deleted/disabled — signing out");
            queueInvalidation(login);
        }
    }
}

}  // namespace vantorel::account
