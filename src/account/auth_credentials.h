#pragma once
// The stored sign-in of one account and the providers it can come from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/record_decl.h"

namespace vantorel::account {

enum class AuthProvider { google, apple, email };

std::string_view toText(AuthProvider provider);
// Only the three exact texts decode.
std::optional<AuthProvider> authProviderFromText(std::string_view text);

struct AuthCredentials {
    // Seconds from 1970-01-01 to 2001-01-01 00:00:00 UTC, the origin of `expiresAt`.
    static constexpr int64_t kReferenceDateUnixSeconds = 978'307'200;

    AuthProvider provider = AuthProvider::google;
    std::string uid;
    std::string email;
    std::optional<std::string> displayName;
    std::optional<std::string> photoUrl;
    std::string oauthRefreshToken;
    std::string firebaseIdToken;
    std::string firebaseRefreshToken;
    // When the ID token is taken to expire, in seconds since 2001-01-01 00:00:00 UTC (the stored form).
    double expiresAt = 0;

    int64_t expiresAtWallMillis() const;
    static double referenceSecondsFromWallMillis(int64_t wallMillis);

    // What a stored record may take.
    static constexpr core::json::Limits kStoredLimits{65'536, 256};

    // Compact JSON object, members in ascending order of their names, the two optional keys
    // only when present; none when a text is not UTF-8 or `expiresAt` is not finite.
    std::optional<std::string> toJson() const;
    // None when a required key is missing, a value has the wrong type, the provider is unknown
    // or the text is not one JSON object. Unknown keys are ignored.
    static std::optional<AuthCredentials> fromJson(std::string_view bytes);

    bool operator==(const AuthCredentials&) const = default;
};
VT_RECORD(AuthCredentials);

}  // namespace vantorel::account
