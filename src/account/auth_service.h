#pragma once
// What every sign-in service offers the rest of the agent: who is signed in, and a fresh
// identity token. Services live on the main thread.

#include <functional>
#include <optional>
#include <string>

#include "account/auth_credentials.h"
#include "core/expected.h"

namespace vantorel::account {

// Why an interactive sign-in ended without credentials.
struct SignInError {
    std::string kind;         // the failing service's own name for the case
    std::string description;  // the text shown to the owner
};

using SignInCompletion = std::function<void(core::Expected<AuthCredentials, SignInError>)>;
using TokenCompletion = std::function<void(std::optional<std::string>)>;

class AuthService {
public:
    // The secret-store key of the one stored credentials record, shared by every service.
    static constexpr const char* keychainKey = "auth_credentials";

    virtual ~AuthService() = default;

    virtual const std::optional<AuthCredentials>& credentials() const = 0;
    bool isSignedIn() const { return credentials().has_value(); }
    std::optional<std::string> uid() const;
    std::optional<std::string> email() const;
    std::optional<std::string> displayName() const;

    virtual void signIn(SignInCompletion completion) = 0;
    // Ends this service's sign-in still under way because another service starts one: its
    // completion reports a cancellation, and nothing it finishes later is stored or reported.
    virtual void cancelSignIn() {}
    // Forgets the credentials and deletes the stored record.
    virtual void signOut() = 0;
    // A token good for more than 60 s, refreshed first when needed; none when signed out or the
    // refresh failed. The completion may run before this returns.
    virtual void getValidFirebaseToken(TokenCompletion completion) = 0;
    // Ends the browser side of a finished sign-in: a redirect to the address, or a small page.
    virtual void finishSignInRedirect(const std::optional<std::string>& address) = 0;
};

}  // namespace vantorel::account
