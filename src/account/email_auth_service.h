#pragma once
// Keeps a login with e-mail provider that an earlier installation stored: restores it at
// start-up, refreshes its ID token, checks the account still exists and signs out when the
// identity service says it is gone. There is no e-mail sign-in. Main thread only.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_service.h"
#include "account/sign_in_environment.h"
#include "core/async.h"
#include "core/expected.h"

namespace vantorel::account {

struct EmailAuthError {
    enum class Case {
        custom,
        requiresCredentials,
        invalidURL,
        invalidCredentials,
        emailExists,
        weakPassword,
        invalidEmail,
        notSignedIn,
        tokenRefreshFailed,
        unknown,
    };
    Case kind = Case::unknown;
    std::string message;  // the text of `custom`

    static EmailAuthError of(Case kind) { return {kind, {}}; }
    static EmailAuthError custom(std::string text) { return {Case::custom, std::move(text)}; }
    std::string description() const;
    bool operator==(const EmailAuthError&) const = default;
};

class EmailAuthService : public AuthService {
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
    static constexpr int64_t kMinimumTokenLifeSeconds = 60;
    static constexpr int64_t kTokenLifetimeSeconds = 3500;

    using RefreshCompletion = std::function<void(core::Expected<AuthCredentials, EmailAuthError>)>;

    // Restores a stored e-mail login of the configured cloud project.
    explicit EmailAuthService(SignInEnvironment environment);
    ~EmailAuthService() override = default;
    EmailAuthService(const EmailAuthService&) = delete;
    EmailAuthService& operator=(const EmailAuthService&) = delete;

    const std::string firebaseApiKey;
    const std::optional<AuthCredentials>& credentials() const override { return credentials_; }

    // Nothing in the agent signs in with e-mail: completes at once with `requiresCredentials`.
    void signIn(SignInCompletion completion) override;
    void signOut() override;
    void getValidFirebaseToken(TokenCompletion completion) override;
    void finishSignInRedirect(const std::optional<std::string>&) override {}

    void refreshFirebaseToken(RefreshCompletion completion);
    void validateUser(const std::string& idToken);

private:
    QCoro::Task<> refresh(AuthCredentials captured, uint64_t login, RefreshCompletion completion);
    QCoro::Task<> validate(std::string idToken, uint64_t login);
    // Sign-out on the identity service's word, queued on the main thread; a later login is left alone.
    void queueInvalidation(uint64_t login);

    SignInEnvironment environment_;
    std::optional<AuthCredentials> credentials_;
    uint64_t login_ = 0;
    core::Liveness liveness_;
};

}  // namespace vantorel::account
