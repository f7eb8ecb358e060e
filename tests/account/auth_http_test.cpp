// The request routine shared by sign-in and token refresh, and where secrets may be sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/auth_http.h"
#include "account/sign_in_test_support.h"
#include "core/log.h"

namespace vantorel::account {
namespace {

using nlohmann::json;
using testing::FakeHttpClient;

// The answer as a value to compare.
core::Expected<json, AuthError> post(FakeHttpClient& transport, const std::string& url, const AuthFields& body,
                                     bool form) {
    std::optional<core::Expected<json, AuthError>> result;
    auto task = postAuthRequest(transport, url, body, form);
    task.then([&](core::Expected<core::json::Document, AuthError> r) {
        if (r) result.emplace(json::parse(*core::json::canonicalText(r.value().root())));
        else result.emplace(core::unexpected(r.error()));
    });
    if (!result) throw std::logic_error("request did not finish");
    return std::move(*result);
}

TEST(AuthErrorCode, ReducesTheServiceMessage) {
    struct Case {
        std::string body;
        std::string code;
    };
    const std::string eighty(80, 'A');
    const std::vector<Case> cases = {
        {R"({"error":{"message":"X_Y : d"}})", "X_Y"},
        {R"({"error":{"message":"INVALID_ID_TOKEN"}})", "INVALID_ID_TOKEN"},
        {R"({"error":{"message":"TOKEN_EXPIRED : the token has expired : really"}})", "TOKEN_EXPIRED"},
        {R"({"error":{"message":"Lower_case : x"}})", "SERVICE_UNAVAILABLE"},
        {R"({"error":{"message":"CODE1 : x"}})", "SERVICE_UNAVAILABLE"},
        {R"({"error":{"message":")" + eighty + R"( : x"}})", eighty},
        {R"({"error":{"message":")" + eighty + R"(A : x"}})", "SERVICE_UNAVAILABLE"},
        {R"({"error":{"message":" : x"}})", "SERVICE_UNAVAILABLE"},
        {R"({"error":"TOKEN_EXPIRED"})", "SERVICE_UNAVAILABLE"},
        {R"({})", "SERVICE_UNAVAILABLE"},
        {R"(<html>bad gateway</html>)", "SERVICE_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeHttpClient transport;
        transport.script("/x", FakeHttpClient::json(400, c.body));
        auto result = post(transport, "https://id.example/x", {}, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), AuthError::serviceRejected(c.code));
    }
}

TEST(AuthErrorCode, DescriptionsNameTheCode) {
    EXPECT_EQ(AuthError::serviceRejected("X_Y").description(), "Sign-in could not be completed (X_Y). Please try again.");
    EXPECT_EQ(AuthError::of(AuthError::Case::userCancelled).description(), "Sign-in was cancelled or expired.");
    EXPECT_EQ(AuthError::of(AuthError::Case::tokenRefreshFailed).description(), "Your session could not be refreshed.");
}

TEST(AuthRequest, OnlyStatus200SucceedsAndAnswersThatAreNoObjectBecomeEmpty) {
    struct Case {
        HttpResult response;
        bool ok;
        json value;
        std::optional<AuthError> error;
    };
    const std::vector<Case> cases = {
        {FakeHttpClient::json(200, R"({"a":1})"), true, json{{"a", 1}}, std::nullopt},
        {FakeHttpClient::json(200, "[1,2]"), true, json::object(), std::nullopt},
        {FakeHttpClient::json(200, ""), true, json::object(), std::nullopt},
        // A name given twice makes the answer no object of ours.
        {FakeHttpClient::json(200, R"({"a":1,"a":2})"), true, json::object(), std::nullopt},
        {FakeHttpClient::json(201, R"({"a":1})"), false, {}, AuthError::serviceRejected("SERVICE_UNAVAILABLE")},
        {FakeHttpClient::json(500, "oops"), false, {}, AuthError::serviceRejected("SERVICE_UNAVAILABLE")},
        {FakeHttpClient::lost("offline"), false, {}, AuthError::transportFailure("offline")},
    };
    for (const auto& c : cases) {
        FakeHttpClient transport;
        transport.script("/x", c.response);
        auto result = post(transport, "https://id.example/x", {}, false);
        ASSERT_EQ(bool(result), c.ok);
        if (c.ok) {
            EXPECT_EQ(result.value(), c.value);
        } else {
            EXPECT_EQ(result.error(), *c.error);
        }
    }
}

TEST(AuthRequest, FormBodiesAreSortedAndEscapedJsonBodiesAreJson) {
    auto form = FirebaseAuthHTTP::request("https://t.example/v1/token?key=k",
                                          {{"refresh_token", "a b+c/d~_.-"}, {"grant_type", "refresh_token"}}, true);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->body, "grant_type=refresh_token&refresh_token=a%20b%2Bc%2Fd~_.-");
    EXPECT_EQ(form->header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form->method, "POST");
    EXPECT_EQ(form->profile.timeLimit, std::chrono::seconds(30));
    EXPECT_EQ(form->profile.timeLimitKind, HttpProfile::TimeLimit::sinceLastByte);
    EXPECT_TRUE(form->profile.followRedirects);
    EXPECT_FALSE(form->profile.maxResponseBytes);
    EXPECT_EQ(form->headers.size(), 1u);

    auto notText = FirebaseAuthHTTP::request("https://t.example/v1/token", {{"n", true}}, true);
    ASSERT_FALSE(notText);
    EXPECT_EQ(notText.error().kind, AuthError::Case::transport);

    // Members in ascending order of their names, exactly as written before.
    auto body = FirebaseAuthHTTP::request("https://t.example/x",
                                          {{"token", "c\"1\n/é"}, {"returnSecureToken", true}}, false);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body->body, R"({"returnSecureToken":true,"token":"c\"1\n/é"})");
    EXPECT_EQ(body->header("Content-Type"), "application/json");

    auto notUtf8 = FirebaseAuthHTTP::request("https://t.example/x", {{"idToken", "\xff"}}, false);
    ASSERT_FALSE(notUtf8);
    EXPECT_EQ(notUtf8.error(), AuthError::transportFailure("The request body could not be encoded."));
}

TEST(AuthRequest, AnAddressThatDoesNotParseSendsNothing) {
    FakeHttpClient transport;
    for (const std::string& url : {std::string(""), std::string("not a url"),
                                  withApiKey("https://id.example", "/v1/accounts:lookup", "has space")}) {
        auto result = post(transport, url, {}, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, AuthError::Case::invalidURL);
    }
    EXPECT_TRUE(transport.exchanges.empty());
    EXPECT_EQ(withApiKey("https://id.example/", "/v1/token", "k"), "https://id.example/v1/token?key=k");
}

TEST(SecretTransport, HttpsAnywhereHttpOnlyToLoopbackInTheLocalEnvironment) {
    struct Case {
        const char* appEnv;
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"local", "https://securetoken.example/v1/token", true},
        {"production", "https://securetoken.example/v1/token", true},
        {"local", "http://127.0.0.1:3002/v1/token", true},
        {"local", "http://[::1]:3002/v1/token", true},
        {"local", "http://localhost:3002/v1/token", true},
        {"local", "http://127.9.9.9/v1/token", true},
        {"local", "http://192.168.1.10:3002/v1/token", false},
        {"local", "http://securetoken.example/v1/token", false},
        {"production", "http://127.0.0.1:3002/v1/token", false},
        {"local", "ftp://127.0.0.1/v1/token", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.appEnv) + " " + c.url);
        const bool local = std::string(c.appEnv) == "local";
        EXPECT_EQ(isAllowedAddress(c.url, local), c.allowed);
        FakeHttpClient transport(local);
        transport.script("/v1/token", FakeHttpClient::json(200, "{}"));
        core::LogCapture logs;
        auto result = post(transport, c.url, {{"refresh_token", "secret-refresh"}}, true);
        EXPECT_EQ(bool(result), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error().kind, AuthError::Case::invalidURL);
        }
        EXPECT_EQ(transport.exchanges.size(), c.allowed ? 1u : 0u);
        EXPECT_FALSE(logs.contains("secret-refresh"));
    }
}

}  // namespace
}  // namespace vantorel::account
