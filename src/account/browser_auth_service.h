#pragma once
// Sign-in with a Google or Apple account in the default browser: a proof-key hand-off through
// the loopback listener, the control plane's redeem, and the cloud identity service. Holds the
// resulting credentials, keeps their ID token fresh and signs out. Main thread only.

#include <QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_error.h"
#include "account/auth_service.h"
#include "account/loopback_http_server.h"
#include "account/sign_in_environment.h"
#include "core/async.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/scheduler.h"

namespace vantorel::account {

class BrowserAuthService : public AuthService {
public:
    using AuthError = account::AuthError;

    static constexpr std::chrono::milliseconds kAttemptTimeout{180'000};
    // Tokens are handed out while they have more than this left.
    static constexpr int64_t kMinimumTokenLifeSeconds = 60;
    // How long a new ID token is taken to last (the service's own figure is not read).
    static constexpr int64_t kTokenLifetimeSeconds = 3500;
    static constexpr const char* kReturnPage =
        "<html><body style='background:#10131c;color:white;font-family:system-ui;padding:40px'>"
        "Return to Vantorel to continue.</body></html>";

    // What the payload of an ID token may take (it comes from a stored record of at most 64 KiB).
    static constexpr core::json::Limits kTokenPayloadLimits{65'536, 64};

    // Restores stored credentials of this provider and cloud project.
    BrowserAuthService(AuthProvider provider, SignInEnvironment environment);
    ~BrowserAuthService() override;
    BrowserAuthService(const BrowserAuthService&) = delete;
    BrowserAuthService& operator=(const BrowserAuthService&) = delete;

    AuthProvider provider() const { return provider_; }
    const std::optional<AuthCredentials>& credentials() const override { return credentials_; }

    // Starts an attempt; an earlier one still waiting ends with `userCancelled`. The completion
    // runs at most once, on the main thread.
    void signIn(SignInCompletion completion) override;
    // Ends the attempt as cancelled: the completion gets `userCancelled`, a waiting browser tab
    // the return page, and a redemption in flight stores and reports nothing.
    void cancelSignIn() override;
    void signOut() override;
    void getValidFirebaseToken(TokenCompletion completion) override;
    void finishSignInRedirect(const std::optional<std::string>& address) override;

    // The "aud" claim of an ID token (signature not checked).
    static std::optional<std::string> project(const std::string& idToken);
    // 32 secure random bytes as 43 base64url characters.
    static core::Expected<std::string, AuthError> random();
    // What the contract's completion receives for an error.
    static SignInError signInError(const AuthError& error);

    // The current attempt, for the coordinator's diagnostics and for tests.
    LoopbackHTTPServer* listener() const { return listener_.get(); }
    bool hasPendingConnection() const { return pendingConnection_.has_value(); }
    bool isWaiting() const { return static_cast<bool>(completion_); }
    const std::string& state() const { return state_; }
    const std::string& verifier() const { return verifier_; }

private:
    // Ends the attempt under way as a newer one does: nothing it finishes later is stored or
    // reported, its timer stops and a waiting browser connection closes without an answer.
    void supersedeAttempt();
    void startListener();
    void receive(const std::string& target, LoopbackHTTPServer::Response response);
    void fail(const AuthError& error);
    void complete(core::Expected<AuthCredentials, AuthError> result);
    QCoro::Task<> redeem(std::string code, uint64_t attempt);
    QCoro::Task<> refresh(AuthCredentials snapshot, uint64_t login, TokenCompletion completion);
    bool isCurrentAttempt(uint64_t attempt) const { return attempt == attempt_; }

    AuthProvider provider_;
    SignInEnvironment environment_;
    std::optional<AuthCredentials> credentials_;
    std::unique_ptr<LoopbackHTTPServer> listener_;
    std::optional<LoopbackHTTPServer::Response> pendingConnection_;
    SignInCompletion completion_;
    std::string verifier_;
    std::string state_;
    core::TimerHandle timeout_;

    // Each attempt and each login carries its own number, so that work started for an earlier
    // one cannot touch the current one.
    uint64_t attempt_ = 0;
    uint64_t login_ = 0;
    core::Liveness liveness_;
};

class GoogleAuthService final : public BrowserAuthService {
public:
    explicit GoogleAuthService(SignInEnvironment environment)
        : BrowserAuthService(AuthProvider::google, std::move(environment)) {}
};

class AppleAuthService final : public BrowserAuthService {
public:
    explicit AppleAuthService(SignInEnvironment environment)
        : BrowserAuthService(AuthProvider::apple, std::move(environment)) {}
};

}  // namespace vantorel::account
