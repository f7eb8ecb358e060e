#pragma once
// A sign-in service for the integrations' tests whose identity token the test hands out, at once
// or when it chooses.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_service.h"

namespace vantorel::testing {

class TokenAuth final : public account::AuthService {
public:
    explicit TokenAuth(std::string uid = "owner-1", std::string token = "id-token")
        : token_(std::move(token)) {
        signInAs(std::move(uid));
    }
    const std::optional<account::AuthCredentials>& credentials() const override { return credentials_; }
    void signIn(account::SignInCompletion) override {}
    void signOut() override { credentials_.reset(); }
    void finishSignInRedirect(const std::optional<std::string>&) override {}
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        ++tokenRequests;
        if (deferTokens) {
            waiting.push_back(std::move(completion));
            return;
        }
        completion(credentials_ ? std::optional<std::string>(token_) : std::nullopt);
    }

    void signInAs(std::string uid) {
        account::AuthCredentials c;
        c.uid = std::move(uid);
        credentials_ = c;
    }
    // Answers every token request held back so far.
    void answer(std::optional<std::string> token) {
        auto held = std::move(waiting);
        waiting.clear();
        for (auto& completion : held) completion(token);
    }

    bool deferTokens = false;
    int tokenRequests = 0;
    std::vector<account::TokenCompletion> waiting;

private:
    std::string token_;
    std::optional<account::AuthCredentials> credentials_;
};

}  // namespace vantorel::testing
