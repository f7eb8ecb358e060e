#pragma once
// The errors of the browser sign-in and token refresh, each with its user-facing text.

#include <string>

namespace vantorel::account {

struct AuthError {
    enum class Case {
        serviceRejected,
        serverStartFailed,
        invalidURL,
        userCancelled,
        tokenExchangeFailed,
        firebaseAuthFailed,
        notSignedIn,
        tokenRefreshFailed,
        // Not one of the service's own cases: a request that got no answer (its description is
        // the network layer's) or a body that could not be encoded.
        transport,
    };

    Case kind = Case::transport;
    // The rejection code of `serviceRejected`; the description of `transport`.
    std::string detail;

    static AuthError serviceRejected(std::string code) { return {Case::serviceRejected, std::move(code)}; }
    static AuthError transportFailure(std::string description) { return {Case::transport, std::move(description)}; }
    static AuthError of(Case kind) { return {kind, {}}; }

    std::string description() const;
    bool operator==(const AuthError&) const = default;
};

}  // namespace vantorel::account
