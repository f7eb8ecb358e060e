#include "account/email_auth_service.h"

#include <QUrl>
#include <nlohmann/json.hpp>

#include "account/auth_http.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/keychain_service.h"
#include "config/config.h"
#include "core/log.h"
#include "core/scheduler.h"

namespace vantorel::account {

using json = nlohmann::json;

namespace {

void logLine(const std::string& message) { core::log("EmailAuth", message); }

bool containsAny(const std::string& text, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        if (text.find(code) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> errorMessage(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto error = object.find("error");
    if (error == object.end() || !error->is_object()) return std::nullopt;
    auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

// Valid, and allowed to carry tokens.
bool usableURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) return false;
    if (!isSecretSafeURL(url)) {
        logLine("Refusing to send tokens to host=" + parsed.host().toStdString() + " over " +
                parsed.scheme().toStdString());
        return false;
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
    : firebaseApiKey(config::Config::firebaseApiKey()), environment_(std::move(environment)) {
    const auto stored = environment_.keychain->load(keychainKey);
    auto record = stored ? AuthCredentials::fromJson(*stored) : std::nullopt;
    if (!record || record->provider != AuthProvider::email ||
        BrowserAuthService::project(record->firebaseIdToken) != config::Config::firebaseProjectId()) {
        logLine("No stored Email credentials found");
        return;
    }
    credentials_ = std::move(record);
    logLine("Restored email credentials from Keychain — uid: " + credentials_->uid);
    if (credentials_->expiresAtWallMillis() < environment_.scheduler->clock().wallMillis()) {
        refreshFirebaseToken([](auto) {});
    } else {
        validateUser(credentials_->firebaseIdToken);
    }
}

EmailAuthService::~EmailAuthService() { *alive_ = false; }

void EmailAuthService::signIn(SignInCompletion completion) {
    const EmailAuthError error = EmailAuthError::of(EmailAuthError::Case::requiresCredentials);
    completion(core::unexpected(SignInError{"requiresCredentials", error.description()}));
}

void EmailAuthService::signOut() {
    credentials_.reset();
    ++login_;
    environment_.keychain->deleteItem(keychainKey);
    logLine("Signed out — credentials cleared");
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
    environment_.scheduler->post([this, login, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock() || login != login_) return;
        signOut();
        environment_.notifications->postAuthUserInvalidated();
    });
}

QCoro::Task<> EmailAuthService::refresh(AuthCredentials captured, uint64_t login, RefreshCompletion completion) {
    const std::string url = withApiKey(config::Config::secureTokenURL(), "/v1/token", firebaseApiKey);
    if (!usableURL(url)) co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::invalidURL)));
    AuthHttpRequest request;
    request.url = url;
    request.timeout = kRequestTimeout;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The token is escaped like any form value, so no character of it can change the body's shape.
    request.body = "grant_type=refresh_token&refresh_token=" + FirebaseAuthHTTP::formEscape(captured.firebaseRefreshToken);

    auto alive = std::weak_ptr<bool>(alive_);
    auto transport = environment_.transport;
    const auto response = co_await transport->send(std::move(request));
    if (!alive.lock()) co_return;
    if (response.transportError) co_return completion(core::unexpected(EmailAuthError::custom(*response.transportError)));
    const auto body = json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::tokenRefreshFailed)));
    }
    if (const auto message = errorMessage(body)) {
        logLine("Token refresh rejected: " + *message);
        if (containsAny(*message, {"USER_NOT_FOUND", "TOKEN_EXPIRED", "USER_DISABLED", "INVALID_REFRESH_TOKEN"})) {
            logLine("⚠️ User account no longer valid — signing out");
            queueInvalidation(login);
        }
        co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::tokenRefreshFailed)));
    }
    const auto idToken = body.find("id_token");
    const auto refreshToken = body.find("refresh_token");
    if (idToken == body.end() || !idToken->is_string() || refreshToken == body.end() || !refreshToken->is_string()) {
        co_return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::tokenRefreshFailed)));
    }
    AuthCredentials renewed = std::move(captured);
    renewed.firebaseIdToken = idToken->get<std::string>();
    renewed.firebaseRefreshToken = refreshToken->get<std::string>();
    renewed.expiresAt = AuthCredentials::referenceSecondsFromWallMillis(environment_.scheduler->clock().wallMillis()) +
                        double(kTokenLifetimeSeconds);
    environment_.scheduler->post([this, login, renewed = std::move(renewed), completion = std::move(completion),
                                  alive = std::weak_ptr<bool>(alive_)]() mutable {
        if (!alive.lock()) return;
        // Stored only while the login it was refreshed for is still the current one: a late
        // answer must not bring back a login that was signed out or replaced.
        if (login != login_ || !credentials_) {
            logLine("Dropped a token refresh for a login that has ended");
            return completion(core::unexpected(EmailAuthError::of(EmailAuthError::Case::notSignedIn)));
        }
        environment_.keychain->save(keychainKey, renewed.toJson());
        credentials_ = renewed;
        completion(std::move(renewed));
    });
}

void EmailAuthService::validateUser(const std::string& idToken) { validate(idToken, login_); }

QCoro::Task<> EmailAuthService::validate(std::string idToken, uint64_t login) {
    const std::string url = withApiKey(config::Config::identityServiceURL(), "/v1/accounts:lookup", firebaseApiKey);
    if (!usableURL(url)) co_return;
    AuthHttpRequest request;
    request.url = url;
    request.timeout = kRequestTimeout;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json{{"idToken", idToken}}.dump();

    auto alive = std::weak_ptr<bool>(alive_);
    auto transport = environment_.transport;
    const auto response = co_await transport->send(std::move(request));
    if (!alive.lock() || response.transportError || !response.status) co_return;
    const auto body = json::parse(response.body, nullptr, false);
    if (*response.status == 200) {
        bool exists = false;
        if (!body.is_discarded() && body.is_object()) {
            auto users = body.find("users");
            exists = users != body.end() && users->is_array() && !users->empty() &&
                     std::all_of(users->begin(), users->end(), [](const json& u) { return u.is_object(); });
        }
        if (exists) {
            logLine("User validated — account exists");
        } else {
            logLine("⚠️ User lookup returned empty — signing out");
            queueInvalidation(login);
        }
    } else if (*response.status == 400) {
        const auto message = body.is_discarded() ? std::nullopt : errorMessage(body);
        if (message && containsAny(*message, {"USER_NOT_FOUND", "INVALID_ID_TOKEN", "USER_DISABLED"})) {
            logLine("⚠️ User account deleted/disabled — signing out");
            queueInvalidation(login);
        }
    }
}

}  // namespace vantorel::account
