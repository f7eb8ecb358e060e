// Restoring, refreshing and validating a stored e-mail login, with a scripted network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/auth_notifications.h"
#include "account/email_auth_service.h"
#include "account/keychain_service.h"
#include "account/sign_in_test_support.h"
#include "config/config.h"
#include "core/digest.h"
#include "core/log.h"
#include "platform/fake/fake_secret_store.h"

namespace vantorel::account {
namespace {

using nlohmann::json;
using testing::FakeHttpClient;

using testing::kAuthCredentialsItem;

std::string audienceToken(const std::string& project) {
    return "h." + core::base64UrlEncode(json{{"aud", project}}.dump()) + ".s";
}

using testing::errorBody;

class EmailAuthTest : public ::testing::Test {
protected:
    EmailAuthTest() {
        QObject::connect(&notifications, &AuthNotifications::authUserInvalidated, [this] { ++invalidations; });
    }

    SignInEnvironment environment() {
        SignInEnvironment e;
        e.scheduler = &scheduler;
        e.http = transport;
        e.keychain = &keychain;
        e.notifications = &notifications;
        e.settings = SignInSettings::from(config::Config::fromMap(configuration));
        return e;
    }

    double nowReference() const {
        return AuthCredentials::referenceSecondsFromWallMillis(scheduler.clock().wallMillis());
    }

    AuthCredentials stored(double expiresIn, AuthProvider provider = AuthProvider::email,
                           const std::string& project = "demo-project") {
        AuthCredentials c;
        c.provider = provider;
        c.uid = "mail-uid";
        c.email = "me@example.test";
        c.firebaseIdToken = audienceToken(project);
        c.firebaseRefreshToken = "rt&1";
        c.expiresAt = nowReference() + expiresIn;
        store->put(kAuthCredentialsItem, *c.toJson());
        return c;
    }

    std::map<std::string, std::string> configuration = {
        {"APP_ENV", "local"},
        {"IDENTITY_SERVICE_URL", "http://127.0.0.1:3002"},
        {"SECURE_TOKEN_URL", "http://127.0.0.1:3003"},
        {"FIREBASE_PROJECT_ID", "demo-project"},
        {"FIREBASE_API_KEY", "test-key"},
    };
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::FakeSecretStore> store = std::make_shared<platform::FakeSecretStore>();
    KeychainService keychain{store};
    std::shared_ptr<FakeHttpClient> transport = std::make_shared<FakeHttpClient>();
    AuthNotifications notifications;
    int invalidations = 0;
};

TEST_F(EmailAuthTest, RestoreTakesOverOnlyAnEmailLoginOfThisProject) {
    struct Case {
        const char* name;
        AuthProvider provider;
        std::string project;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"email login", AuthProvider::email, "demo-project", true},
        {"google login", AuthProvider::google, "demo-project", false},
        {"other project", AuthProvider::email, "other-project", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<FakeHttpClient>();
        const auto record = stored(1000, c.provider, c.project);
        core::LogCapture logs;
        EmailAuthService service(environment());
        EXPECT_EQ(service.isSignedIn(), c.restored);
        EXPECT_EQ(logs.contains("[EmailAuth] Restored email credentials from Keychain — uid: mail-uid"), c.restored);
        EXPECT_EQ(logs.contains("[EmailAuth] No stored Email credentials found"), !c.restored);
        EXPECT_EQ(store->value(kAuthCredentialsItem), record.toJson());
        // A fresh restored login is validated, never refreshed.
        EXPECT_EQ(transport->requestsTo("/v1/accounts:lookup").size(), c.restored ? 1u : 0u);
        EXPECT_TRUE(transport->requestsTo("/v1/token").empty());
    }
}

TEST_F(EmailAuthTest, ExpiredLoginIsRefreshedAtCreationInsteadOfValidated) {
    stored(-1);
    EmailAuthService service(environment());
    ASSERT_EQ(transport->exchanges.size(), 1u);
    const auto& request = transport->exchanges[0]->request;
    EXPECT_EQ(request.url, "http://127.0.0.1:3003/v1/token?key=test-key");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.profile.timeLimit, std::chrono::seconds(60));
    EXPECT_EQ(request.profile.timeLimitKind, HttpProfile::TimeLimit::sinceLastByte);
    EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=rt%261");
}

TEST_F(EmailAuthTest, ValidationAnswers) {
    struct Case {
        const char* name;
        HttpResult answer;
        const char* line;
        bool signedOut;
    };
    const std::vector<Case> cases = {
        {"account exists", FakeHttpClient::json(200, R"({"users":[{"localId":"x"}]})"),
         "[EmailAuth] User validated — account exists", false},
        {"empty users", FakeHttpClient::json(200, R"({"users":[]})"),
         "[EmailAuth] ⚠️ User lookup returned empty — signing out", true},
        {"users not objects", FakeHttpClient::json(200, R"({"users":[1]})"),
         "[EmailAuth] ⚠️ User lookup returned empty — signing out", true},
        {"not JSON", FakeHttpClient::json(200, "nope"), "[EmailAuth] ⚠️ User lookup returned empty — signing out",
         true},
        {"user disabled", FakeHttpClient::json(400, errorBody("USER_DISABLED")),
         "[EmailAuth] ⚠️ User account deleted/disabled — signing out", true},
        {"other rejection", FakeHttpClient::json(400, errorBody("QUOTA_EXCEEDED")), nullptr, false},
        {"server error", FakeHttpClient::json(500, "{}"), nullptr, false},
        {"lost", FakeHttpClient::lost(), nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        invalidations = 0;
        transport = std::make_shared<FakeHttpClient>();
        stored(1000);
        EmailAuthService service(environment());
        ASSERT_EQ(transport->exchanges.size(), 1u);
        EXPECT_EQ(json::parse(*transport->exchanges[0]->request.body), json({{"idToken", audienceToken("demo-project")}}));
        core::LogCapture logs;
        transport->respond(0, c.answer);
        if (c.line) {
            EXPECT_TRUE(logs.contains(c.line));
        }
        // Sign-out is queued on the main thread.
        EXPECT_TRUE(service.isSignedIn());
        scheduler.runPending();
        EXPECT_EQ(service.isSignedIn(), !c.signedOut);
        EXPECT_EQ(store->contains(kAuthCredentialsItem), !c.signedOut);
        EXPECT_EQ(invalidations, c.signedOut ? 1 : 0);
        if (c.signedOut) {
            EXPECT_TRUE(logs.contains("[EmailAuth] Signed out — credentials cleared"));
        }
    }
}

TEST_F(EmailAuthTest, TokenLifeBoundaryIs60Seconds) {
    stored(61);
    EmailAuthService service(environment());
    transport->respond(0, FakeHttpClient::json(200, R"({"users":[{}]})"));
    std::optional<std::string> token;
    service.getValidFirebaseToken([&](auto t) { token = t; });
    EXPECT_EQ(token, audienceToken("demo-project"));
    EXPECT_EQ(transport->exchanges.size(), 1u);
    scheduler.manualClock().advance(1000);
    service.getValidFirebaseToken([&](auto t) { token = t; });
    EXPECT_EQ(transport->requestsTo("/v1/token").size(), 1u);
}

TEST_F(EmailAuthTest, SuccessfulRefreshStoresBeforeAdoptingAndLasts3500Seconds) {
    const auto before = stored(30);
    EmailAuthService service(environment());
    transport->respond(0, FakeHttpClient::json(200, R"({"users":[{}]})"));
    std::optional<std::string> token;
    service.getValidFirebaseToken([&](auto t) { token = t; });
    std::optional<AuthCredentials> inMemoryAtSave;
    store->beforeOperation = [&](platform::FakeSecretStore::Operation op, const platform::SecretItemKey&) {
        if (op == platform::FakeSecretStore::Operation::update) inMemoryAtSave = service.credentials();
    };
    scheduler.manualClock().advance(5000);
    transport->respond(1, FakeHttpClient::json(200, R"({"id_token":"nid","refresh_token":"nrt"})"));
    scheduler.runPending();
    EXPECT_EQ(token, "nid");
    EXPECT_EQ(inMemoryAtSave, before);
    auto expected = before;
    expected.firebaseIdToken = "nid";
    expected.firebaseRefreshToken = "nrt";
    expected.expiresAt = nowReference() + 3500;
    EXPECT_EQ(service.credentials(), expected);
    EXPECT_EQ(store->value(kAuthCredentialsItem), expected.toJson());
}

TEST_F(EmailAuthTest, RefreshRejections) {
    struct Case {
        const char* name;
        HttpResult answer;
        bool signedOut;
    };
    const std::vector<Case> cases = {
        {"TOKEN_EXPIRED", FakeHttpClient::json(400, errorBody("TOKEN_EXPIRED")), true},
        {"message containing USER_NOT_FOUND", FakeHttpClient::json(400, errorBody("x USER_NOT_FOUND y")), true},
        {"other message", FakeHttpClient::json(400, errorBody("QUOTA_EXCEEDED")), false},
        {"id token without refresh token", FakeHttpClient::json(200, R"({"id_token":"x"})"), false},
        {"not JSON", FakeHttpClient::json(200, "x"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        invalidations = 0;
        transport = std::make_shared<FakeHttpClient>();
        stored(-10);
        EmailAuthService service(environment());
        std::optional<core::Expected<AuthCredentials, EmailAuthError>> result;
        service.refreshFirebaseToken([&](auto r) { result.emplace(std::move(r)); });
        ASSERT_EQ(transport->exchanges.size(), 2u);  // the one at creation and ours
        transport->respond(1, c.answer);
        // Completed at once, before the queued sign-out.
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().description(), "Token refresh failed");
        EXPECT_TRUE(service.isSignedIn());
        scheduler.runPending();
        EXPECT_EQ(service.isSignedIn(), !c.signedOut);
        EXPECT_EQ(invalidations, c.signedOut ? 1 : 0);
    }
}

// The service's message is outside text: it reaches the log on one line, control characters escaped once.
TEST_F(EmailAuthTest, ARejectionMessageCannotSplitTheLogLine) {
    stored(-10);
    EmailAuthService service(environment());
    core::LogCapture logs;
    transport->respond(0, FakeHttpClient::json(400, errorBody("QUOTA\n[EmailAuth] forged\x1b[0m")));
    const std::string expected = "[EmailAuth] Token refresh rejected: QUOTA\\u000a[EmailAuth] forged\\u001b[0m";
    EXPECT_TRUE(logs.contains(expected));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

TEST_F(EmailAuthTest, AnApiKeyThatBreaksTheAddressSendsNothing) {
    configuration["FIREBASE_API_KEY"] = "bad key";
    stored(-10);
    EmailAuthService service(environment());
    EXPECT_TRUE(transport->exchanges.empty());
    std::optional<core::Expected<AuthCredentials, EmailAuthError>> result;
    service.refreshFirebaseToken([&](auto r) { result.emplace(std::move(r)); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), EmailAuthError::of(EmailAuthError::Case::invalidURL));
    EXPECT_TRUE(transport->exchanges.empty());
}

TEST_F(EmailAuthTest, WithoutCredentialsRefreshIsNotSignedIn) {
    EmailAuthService service(environment());
    std::optional<core::Expected<AuthCredentials, EmailAuthError>> result;
    service.refreshFirebaseToken([&](auto r) { result.emplace(std::move(r)); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error().description(), "Not signed in");
    std::optional<std::string> token = "unset";
    service.getValidFirebaseToken([&](auto t) { token = t; });
    EXPECT_EQ(token, std::nullopt);
}

// A refresh answered after sign-out must not write the signed-out login back to the store.
TEST_F(EmailAuthTest, RefreshFinishingAfterSignOutIsDropped) {
    stored(-10);
    EmailAuthService service(environment());
    ASSERT_EQ(transport->waitingCount(), 1u);
    service.signOut();
    ASSERT_FALSE(store->contains(kAuthCredentialsItem));
    transport->respond(0, FakeHttpClient::json(200, R"({"id_token":"late","refresh_token":"late"})"));
    scheduler.runPending();
    EXPECT_FALSE(service.isSignedIn());
    EXPECT_FALSE(store->contains(kAuthCredentialsItem));
}

TEST_F(EmailAuthTest, RejectionAfterSignOutPostsNothing) {
    stored(1000);
    EmailAuthService service(environment());
    service.signOut();
    transport->respond(0, FakeHttpClient::json(200, R"({"users":[]})"));
    scheduler.runPending();
    EXPECT_EQ(invalidations, 0);
}

}  // namespace
}  // namespace vantorel::account
