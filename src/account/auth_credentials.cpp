#include "account/auth_credentials.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/strict_json.h"

namespace vantorel::account {

using json = nlohmann::json;

std::string_view toText(AuthProvider provider) {
    switch (provider) {
        case AuthProvider::google: return "google";
        case AuthProvider::apple: return "apple";
        case AuthProvider::email: return "email";
    }
    return "google";
}

std::optional<AuthProvider> authProviderFromText(std::string_view text) {
    if (text == "google") return AuthProvider::google;
    if (text == "apple") return AuthProvider::apple;
    if (text == "email") return AuthProvider::email;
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

std::string AuthCredentials::toJson() const {
    json object = {
        {"provider", std::string(toText(provider))},
        {"uid", uid},
        {"email", email},
        {"oauthRefreshToken", oauthRefreshToken},
        {"firebaseIdToken", firebaseIdToken},
        {"firebaseRefreshToken", firebaseRefreshToken},
        {"expiresAt", expiresAt},
    };
    if (displayName) object["displayName"] = *displayName;
    if (photoUrl) object["photoUrl"] = *photoUrl;
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool readText(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Absent (or null) is fine; any other type is not.
bool readOptionalText(const json& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<AuthCredentials> AuthCredentials::fromJson(std::string_view bytes) {
    auto parsed = core::NativeRemoteInput::validatedObject(bytes);
    if (!parsed) return std::nullopt;
    const json& object = parsed.value();

    AuthCredentials record;
    std::string providerText;
    if (!readText(object, "provider", providerText)) return std::nullopt;
    const auto provider = authProviderFromText(providerText);
    if (!provider) return std::nullopt;
    record.provider = *provider;
    if (!readText(object, "uid", record.uid) || !readText(object, "email", record.email) ||
        !readOptionalText(object, "displayName", record.displayName) ||
        !readOptionalText(object, "photoUrl", record.photoUrl) ||
        !readText(object, "oauthRefreshToken", record.oauthRefreshToken) ||
        !readText(object, "firebaseIdToken", record.firebaseIdToken) ||
        !readText(object, "firebaseRefreshToken", record.firebaseRefreshToken))
        return std::nullopt;
    auto expires = object.find("expiresAt");
    if (expires == object.end() || !expires->is_number()) return std::nullopt;
    record.expiresAt = expires->get<double>();
    if (!std::isfinite(record.expiresAt)) return std::nullopt;
    return record;
}

}  // namespace vantorel::account
