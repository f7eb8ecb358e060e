#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "account/auth_credentials.h"
#include "account/auth_service.h"

using namespace vantorel::account;
using json = nlohmann::json;

namespace {

AuthCredentials sample() {
    AuthCredentials record;
    record.provider = AuthProvider::apple;
    record.uid = "uid-1";
    record.email = "owner@example.com";
    record.displayName = "Owner";
    record.photoUrl = "https://example.com/p.png";
    record.oauthRefreshToken = "";
    record.firebaseIdToken = "id.token.sig";
    record.firebaseRefreshToken = "refresh";
    record.expiresAt = 788918400.25;
    return record;
}

TEST(AuthProvider, OnlyTheThreeExactTextsDecode) {
    for (auto provider : {AuthProvider::google, AuthProvider::apple, AuthProvider::email})
        EXPECT_EQ(authProviderFromText(toText(provider)), provider);
    for (const char* text : {"", "Google", "GOOGLE", "github", "apple ", "e-mail"})
        EXPECT_FALSE(authProviderFromText(text).has_value()) << text;
}

TEST(AuthCredentials, RoundTripsWithAndWithoutTheOptionalFields) {
    const AuthCredentials full = sample();
    EXPECT_EQ(AuthCredentials::fromJson(*full.toJson()), full);

    AuthCredentials bare = sample();
    bare.displayName.reset();
    bare.photoUrl.reset();
    const json written = json::parse(*bare.toJson());
    EXPECT_FALSE(written.contains("displayName"));
    EXPECT_FALSE(written.contains("photoUrl"));
    EXPECT_EQ(written.size(), 7u);
    EXPECT_TRUE(written["expiresAt"].is_number());
    const auto read = AuthCredentials::fromJson(*bare.toJson());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->displayName);
    EXPECT_FALSE(read->photoUrl);
    EXPECT_EQ(*read, bare);
}

// The stored text is read back by every earlier installation: members in ascending order of
// their names, compact, whole expiries with ".0".
TEST(AuthCredentials, WritesTheStoredFormExactly) {
    EXPECT_EQ(*sample().toJson(),
              R"({"displayName":"Owner","email":"owner@example.com","expiresAt":788918400.25,)"
              R"("firebaseIdToken":"id.token.sig","firebaseRefreshToken":"refresh","oauthRefreshToken":"",)"
              R"("photoUrl":"https://example.com/p.png","provider":"apple","uid":"uid-1"})");
    AuthCredentials record = sample();
    record.displayName.reset();
    record.photoUrl = "a/b\"c\n";
    record.expiresAt = 3500;
    EXPECT_EQ(*record.toJson(),
              R"({"email":"owner@example.com","expiresAt":3500.0,"firebaseIdToken":"id.token.sig",)"
              R"("firebaseRefreshToken":"refresh","oauthRefreshToken":"","photoUrl":"a/b\"c\n",)"
              R"("provider":"apple","uid":"uid-1"})");
    // What cannot be written is not written at all.
    record.expiresAt = std::nan("");
    EXPECT_FALSE(record.toJson());
    record = sample();
    record.uid = "\xff";
    EXPECT_FALSE(record.toJson());
}

TEST(AuthCredentials, RefusesRecordsThatBreakTheCodingRules) {
    const json good = json::parse(*sample().toJson());
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    const Case cases[] = {
        {"unknown provider", [](json& j) { j["provider"] = "github"; }},
        {"provider not text", [](json& j) { j["provider"] = 1; }},
        {"missing uid", [](json& j) { j.erase("uid"); }},
        {"missing email", [](json& j) { j.erase("email"); }},
        {"missing refresh token", [](json& j) { j.erase("firebaseRefreshToken"); }},
        {"missing oauth token", [](json& j) { j.erase("oauthRefreshToken"); }},
        {"id token not text", [](json& j) { j["firebaseIdToken"] = json::array(); }},
        {"expiresAt as text", [](json& j) { j["expiresAt"] = "788918400"; }},
        {"expiresAt missing", [](json& j) { j.erase("expiresAt"); }},
        {"expiresAt Boolean", [](json& j) { j["expiresAt"] = true; }},
        {"displayName a number", [](json& j) { j["displayName"] = 3; }},
        {"uid null", [](json& j) { j["uid"] = nullptr; }},
    };
    for (const auto& c : cases) {
        json changed = good;
        c.change(changed);
        EXPECT_FALSE(AuthCredentials::fromJson(changed.dump())) << c.name;
    }
    for (const char* text : {"", "[]", "null", "{", "not json"}) EXPECT_FALSE(AuthCredentials::fromJson(text)) << text;
    // A name given twice, and a record over the stored size limit.
    const std::string twice = good.dump().substr(0, good.dump().size() - 1) + R"(,"uid":"other"})";
    EXPECT_FALSE(AuthCredentials::fromJson(twice));
    json huge = good;
    huge["padding"] = std::string(70'000, 'x');
    EXPECT_FALSE(AuthCredentials::fromJson(huge.dump()));
}

TEST(AuthCredentials, IgnoresUnknownKeysAndReadsIntegerExpiry) {
    json j = json::parse(*sample().toJson());
    j["somethingNew"] = {{"nested", true}};
    j["displayName"] = nullptr;
    j["expiresAt"] = 0;
    const auto read = AuthCredentials::fromJson(j.dump());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->displayName);
    EXPECT_EQ(read->expiresAt, 0.0);
    // 0 is 2001-01-01 00:00:00 UTC.
    EXPECT_EQ(read->expiresAtWallMillis(), 978'307'200'000);
    EXPECT_EQ(AuthCredentials::referenceSecondsFromWallMillis(978'307'200'000 + 1'500), 1.5);
}

class StaticAuthService final : public AuthService {
public:
    explicit StaticAuthService(std::optional<AuthCredentials> record) : record_(std::move(record)) {}
    const std::optional<AuthCredentials>& credentials() const override { return record_; }
    void signIn(SignInCompletion) override {}
    void signOut() override { record_.reset(); }
    void getValidFirebaseToken(TokenCompletion completion) override { completion(std::nullopt); }
    void finishSignInRedirect(const std::optional<std::string>&) override {}

private:
    std::optional<AuthCredentials> record_;
};

TEST(AuthService, ContractPropertiesFollowTheRecord) {
    EXPECT_STREQ(AuthService::keychainKey, "auth_credentials");

    AuthCredentials bare = sample();
    bare.displayName.reset();
    StaticAuthService signedIn(bare);
    EXPECT_TRUE(signedIn.isSignedIn());
    EXPECT_EQ(signedIn.uid(), std::optional<std::string>("uid-1"));
    EXPECT_EQ(signedIn.email(), std::optional<std::string>("owner@example.com"));
    EXPECT_FALSE(signedIn.displayName());

    StaticAuthService signedOut(std::nullopt);
    EXPECT_FALSE(signedOut.isSignedIn());
    EXPECT_FALSE(signedOut.uid());
    EXPECT_FALSE(signedOut.email());
    EXPECT_FALSE(signedOut.displayName());
}

}  // namespace
