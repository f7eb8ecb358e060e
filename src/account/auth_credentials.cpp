#include "account/auth_credentials.h"

#include <cmath>

#include "core/record.h"

namespace vantorel::account {

namespace {

// In case order of AuthProvider.
constexpr std::string_view kProviderNames[] = {"google", "apple", "email"};

}  // namespace

// Members in ascending order of their names: the form every stored record has had.
VT_RECORD_TABLE(AuthCredentials,
                VT_FIELD(AuthCredentials, displayName),
                VT_FIELD(AuthCredentials, email),
                VT_FIELD(AuthCredentials, expiresAt),
                VT_FIELD(AuthCredentials, firebaseIdToken),
                VT_FIELD(AuthCredentials, firebaseRefreshToken),
                VT_FIELD(AuthCredentials, oauthRefreshToken),
                VT_FIELD(AuthCredentials, photoUrl),
                VT_FIELD(AuthCredentials, provider).wireNames(kProviderNames),
                VT_FIELD(AuthCredentials, uid))

std::string_view toText(AuthProvider provider) {
    const auto index = static_cast<size_t>(provider);
    return index < std::size(kProviderNames) ? kProviderNames[index] : kProviderNames[0];
}

std::optional<AuthProvider> authProviderFromText(std::string_view text) {
    for (size_t i = 0; i < std::size(kProviderNames); ++i) {
        if (kProviderNames[i] == text) return static_cast<AuthProvider>(i);
    }
    return std::nullopt;
}

int64_t AuthCredentials::expiresAtWallMillis() const {
    const double millis = std::floor((expiresAt + double(kReferenceDateUnixSeconds)) * 1000.0);
    // Clamp far-off values instead of overflowing.
    if (!(millis > -9.0e18)) return INT64_MIN / 2;
    if (!(millis < 9.0e18)) return INT64_MAX / 2;
    return int64_t(millis);
}

double AuthCredentials::referenceSecondsFromWallMillis(int64_t wallMillis) {
    return double(wallMillis) / 1000.0 - double(kReferenceDateUnixSeconds);
}

std::optional<std::string> AuthCredentials::toJson() const { return core::encodeRecord(*this); }

std::optional<AuthCredentials> AuthCredentials::fromJson(std::string_view bytes) {
    auto record = core::decodeRecordText<AuthCredentials>(bytes, kStoredLimits);
    if (!record || !std::isfinite(record->expiresAt)) return std::nullopt;
    return std::move(record.value());
}

}  // namespace vantorel::account
