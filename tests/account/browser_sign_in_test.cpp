// Browser sign-in, token refresh and sign-out with a scripted network, the fake secret store,
// a recording workspace, virtual time, and a raw loopback client playing the browser.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/keychain_service.h"
#include "account/sign_in_test_support.h"
#include "config/config.h"
#include "core/digest.h"
#include "core/log.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "platform/linux/linux_workspace.h"

namespace vantorel::account {
namespace {

using nlohmann::json;
using testing::FakeHttpClient;
using testing::LoopbackClient;
using testing::pumpUntil;

using testing::kAuthCredentialsItem;

std::string idTokenFor(const std::string& project, const std::string& subject = "u") {
    return "eyJhbGciOiJub25lIn0." + core::base64UrlEncode(json{{"aud", project}, {"sub", subject}}.dump()) + ".sig";
}

using testing::errorBody;

AuthCredentials record(AuthProvider provider, const std::string& project, double expiresAt) {
    AuthCredentials c;
    c.provider = provider;
    c.uid = "uid-1";
    c.email = "owner@example.test";
    c.displayName = "Owner";
    c.photoUrl = "https://example.test/p.png";
    c.firebaseIdToken = idTokenFor(project);
    c.firebaseRefreshToken = "refresh+token/1";
    c.expiresAt = expiresAt;
    return c;
}

struct Outcome {
    int calls = 0;
    std::optional<AuthCredentials> credentials;
    std::optional<SignInError> error;
};

class BrowserSignInTest : public ::testing::Test {
protected:
    BrowserSignInTest() {
        QObject::connect(&notifications, &AuthNotifications::authUserInvalidated, [this] { ++invalidations; });
    }

    SignInEnvironment environment() {
        SignInEnvironment e;
        e.scheduler = &scheduler;
        e.http = transport;
        e.keychain = &keychain;
        e.workspace = workspace;
        e.notifications = &notifications;
        e.settings = SignInSettings::from(config::Config::fromMap(configuration));
        return e;
    }

    double nowReference() const {
        return AuthCredentials::referenceSecondsFromWallMillis(scheduler.clock().wallMillis());
    }

    void storeRecord(const AuthCredentials& c) { store->put(kAuthCredentialsItem, *c.toJson()); }
    std::optional<AuthCredentials> storedRecord() const {
        auto bytes = store->value(kAuthCredentialsItem);
        return bytes ? AuthCredentials::fromJson(*bytes) : std::nullopt;
    }

    SignInCompletion recorder(Outcome& outcome) {
        return [&outcome](core::Expected<AuthCredentials, SignInError> result) {
            ++outcome.calls;
            if (result) outcome.credentials = result.value();
            else outcome.error = result.error();
        };
    }

    void scriptSuccessfulServices(const std::string& provider = "google") {
        transport->script("/auth/desktop/redeem",
                          FakeHttpClient::json(200, json{{"customToken", "custom-1"}, {"provider", provider}}.dump()));
        transport->script("/v1/accounts:signInWithCustomToken",
                          FakeHttpClient::json(200, json{{"idToken", idTokenFor("demo-project")},
                                                                {"refreshToken", "fresh-refresh"},
                                                                {"expiresIn", "3600"}}
                                                               .dump()));
        transport->script("/v1/accounts:lookup",
                          FakeHttpClient::json(
                              200, json{{"users", {{{"localId", "uid-9"}, {"email", "a@b.c"}, {"displayName", "A"}}}}}
                                       .dump()));
    }

    // The query of the address the service asked the browser to open.
    QUrlQuery openedQuery() const { return QUrlQuery(QUrl(QString::fromStdString(workspace->opened.back()))); }

    // A well-formed callback for the current attempt (code of 43 characters unless given).
    std::string callbackTarget(const BrowserAuthService& service, const std::string& code = std::string(43, 'C')) {
        return "/callback?code=" + code + "&state=" + service.state();
    }

    // Sends the callback as the browser would and lets the redemption run.
    std::unique_ptr<LoopbackClient> browserReturns(BrowserAuthService& service, const std::string& target) {
        const uint16_t port = service.listener()->port();
        auto client = std::make_unique<LoopbackClient>(port);
        client->send(testing::callbackRequest(port, target));
        pumpUntil(&scheduler, [&] { return service.hasPendingConnection() || client->poll(); });
        scheduler.runPending();
        return client;
    }

    std::map<std::string, std::string> configuration = {
        {"APP_ENV", "local"},
        {"SESSION_BASE_URL", "http://127.0.0.1:3000"},
        {"SIGNALING_URL", "ws://127.0.0.1:3001/ws"},
        {"IDENTITY_SERVICE_URL", "http://127.0.0.1:3002"},
        {"SECURE_TOKEN_URL", "http://127.0.0.1:3003"},
        {"FIREBASE_PROJECT_ID", "demo-project"},
        {"FIREBASE_API_KEY", "test-key"},
    };
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::FakeSecretStore> store = std::make_shared<platform::FakeSecretStore>();
    KeychainService keychain{store};
    std::shared_ptr<FakeHttpClient> transport = std::make_shared<FakeHttpClient>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    AuthNotifications notifications;
    int invalidations = 0;
};

// ---- Starting an attempt ----

TEST_F(BrowserSignInTest, SignInAddressCarriesProviderPortStateAndChallengeInOrder) {
    AppleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    ASSERT_EQ(workspace->opened.size(), 1u);
    const QUrl url(QString::fromStdString(workspace->opened.front()));
    EXPECT_EQ(url.toString(QUrl::RemoveQuery).toStdString(), "http://127.0.0.1:3000/auth/desktop/");
    const auto items = openedQuery().queryItems();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0], qMakePair(QString("provider"), QString("apple")));
    EXPECT_EQ(items[1], qMakePair(QString("port"), QString::number(service.listener()->port())));
    EXPECT_EQ(items[2].first, "state");
    EXPECT_EQ(items[2].second.toStdString(), service.state());
    EXPECT_EQ(items[3].first, "challenge");
    EXPECT_EQ(items[3].second.toStdString(), core::sha256Base64Url(service.verifier()));
    EXPECT_EQ(service.verifier().size(), 43u);
    EXPECT_EQ(service.state().size(), 43u);
    EXPECT_EQ(workspace->opened.front().find(service.verifier()), std::string::npos);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(service.isWaiting());
}

TEST_F(BrowserSignInTest, AnAddressThatCannotBeFormedFailsWithInvalidURL) {
    configuration["SESSION_BASE_URL"] = "not a url";
    GoogleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error->description, "The Vantorel sign-in URL is not configured.");
    EXPECT_TRUE(workspace->opened.empty());
    EXPECT_EQ(service.listener(), nullptr);
}

TEST_F(BrowserSignInTest, SecondAttemptEndsTheFirstWithUserCancelledFirst) {
    GoogleAuthService service(environment());
    Outcome first, second;
    size_t openedWhenCancelled = 0;
    service.signIn([&](auto result) {
        openedWhenCancelled = workspace->opened.size();
        recorder(first)(std::move(result));
    });
    const uint16_t firstPort = service.listener()->port();
    service.signIn(recorder(second));
    ASSERT_EQ(first.calls, 1);
    EXPECT_EQ(first.error->description, "Sign-in was cancelled or expired.");
    EXPECT_EQ(openedWhenCancelled, 1u);  // before the second attempt did anything
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(workspace->opened.size(), 2u);
    if (service.listener()->port() != firstPort) {
        LoopbackClient old(firstPort);
        EXPECT_FALSE(old.connected());
    }
}

TEST_F(BrowserSignInTest, AttemptExpiresAfter180Seconds) {
    GoogleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    scheduler.advance(std::chrono::milliseconds(179'999));
    EXPECT_EQ(outcome.calls, 0);
    scheduler.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error->kind, "userCancelled");
    EXPECT_EQ(service.listener(), nullptr);
}

// ---- The whole flow ----

TEST_F(BrowserSignInTest, CallbackRedeemsSignsInStoresCredentialsAndRedirectsTheBrowser) {
    scriptSuccessfulServices();
    GoogleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    const std::string code(43, 'K');
    core::LogCapture logs;
    auto browser = browserReturns(service, callbackTarget(service, code));

    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.credentials);
    const auto& c = *outcome.credentials;
    EXPECT_EQ(c.provider, AuthProvider::google);
    EXPECT_EQ(c.uid, "uid-9");
    EXPECT_EQ(c.email, "a@b.c");
    EXPECT_EQ(c.displayName, "A");
    EXPECT_EQ(c.photoUrl, std::nullopt);
    EXPECT_EQ(c.oauthRefreshToken, "");
    EXPECT_EQ(c.firebaseRefreshToken, "fresh-refresh");
    EXPECT_DOUBLE_EQ(c.expiresAt, nowReference() + 3500);
    EXPECT_EQ(storedRecord(), c);
    EXPECT_EQ(service.credentials(), c);
    EXPECT_EQ(service.uid(), "uid-9");

    // The three requests: redeem at the signalling origin, then the identity service with the key.
    ASSERT_EQ(transport->exchanges.size(), 3u);
    const auto& redeem = transport->exchanges[0]->request;
    EXPECT_EQ(redeem.url, "http://127.0.0.1:3001/auth/desktop/redeem");
    EXPECT_EQ(json::parse(*redeem.body),
              json({{"code", code}, {"state", service.state()}, {"verifier", service.verifier()}}));
    const auto& signIn = transport->exchanges[1]->request;
    EXPECT_EQ(signIn.url, "http://127.0.0.1:3002/v1/accounts:signInWithCustomToken?key=test-key");
    EXPECT_EQ(json::parse(*signIn.body), json({{"token", "custom-1"}, {"returnSecureToken", true}}));
    EXPECT_EQ(transport->exchanges[2]->request.url, "http://127.0.0.1:3002/v1/accounts:lookup?key=test-key");

    // The browser still waits, until the coordinator finishes it.
    EXPECT_FALSE(browser->poll());
    service.finishSignInRedirect("http://127.0.0.1:3000/handoff?t=tok en");
    ASSERT_TRUE(browser->waitForClose(&scheduler));
    EXPECT_EQ(browser->received().substr(0, 22), "HTTP/1.1 302 Response\r");
    EXPECT_NE(browser->received().find("\r\nLocation: http://127.0.0.1:3000/handoff?t=tok%20en\r\n"), std::string::npos);
    EXPECT_EQ(service.listener(), nullptr);

    // Nothing secret reached the log.
    for (const auto& secret : {code, service.verifier(), c.firebaseIdToken, c.firebaseRefreshToken,
                               std::string("custom-1")}) {
        EXPECT_FALSE(logs.contains(secret)) << secret;
    }
}

TEST_F(BrowserSignInTest, CallbacksThatFailAChecksGetNoAnswerAndTheAttemptKeepsWaiting) {
    GoogleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    const std::string good(43, 'a');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"wrong state", "/callback?code=" + good + "&state=other"},
        {"no state", "/callback?code=" + good},
        {"42 characters", callbackTarget(service, std::string(42, 'a'))},
        {"44 characters", callbackTarget(service, std::string(44, 'a'))},
        {"plus sign", callbackTarget(service, std::string(42, 'a') + "+")},
        {"slash", callbackTarget(service, std::string(42, 'a') + "/")},
        {"no code", "/callback?state=" + service.state()},
        {"state repeated, first wrong", "/callback?code=" + good + "&state=x&state=" + service.state()},
    };
    for (const auto& [name, target] : cases) {
        SCOPED_TRACE(name);
        auto browser = browserReturns(service, target);
        ASSERT_TRUE(browser->waitForClose(&scheduler));
        EXPECT_EQ(browser->received(), "");
        EXPECT_FALSE(service.hasPendingConnection());
        EXPECT_TRUE(service.listener()->isAccepting());
    }
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(transport->exchanges.empty());
}

TEST_F(BrowserSignInTest, SecondValidCallbackWhileRedeemingIsAnswered409) {
    GoogleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    const uint16_t port = service.listener()->port();
    // Both connections are accepted before the first callback closes the listening socket.
    LoopbackClient first(port), second(port);
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return service.listener()->clientCount() == 2; }));
    first.send(testing::callbackRequest(port, callbackTarget(service)));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return service.hasPendingConnection(); }));
    EXPECT_FALSE(service.listener()->isAccepting());
    second.send(testing::callbackRequest(port, callbackTarget(service)));
    ASSERT_TRUE(second.waitForClose(&scheduler));
    EXPECT_EQ(second.received().substr(0, 21), "HTTP/1.1 409 Response");
    EXPECT_NE(second.received().find("Content-Length: 0"), std::string::npos);
    EXPECT_EQ(transport->requestsTo("/auth/desktop/redeem").size(), 1u);
}

TEST_F(BrowserSignInTest, FailuresMapToTheirCodesAndTheBrowserGetsTheReturnPage) {
    struct Case {
        const char* name;
        std::function<void(FakeHttpClient&)> script;
        std::string kind;
        std::string description;
    };
    const auto redeemOk = FakeHttpClient::json(200, R"({"customToken":"ct","provider":"google"})");
    const auto tokensOk = FakeHttpClient::json(200, json{{"idToken", "i"}, {"refreshToken", "r"}}.dump());
    const std::vector<Case> cases = {
        {"service message with detail",
         [](auto& t) { t.script("/redeem", FakeHttpClient::json(400, errorBody("X_Y : d"))); }, "serviceRejected",
         "Sign-in could not be completed (X_Y). Please try again."},
        {"redeem for another provider",
         [](auto& t) {
             t.script("/redeem", FakeHttpClient::json(200, R"({"customToken":"ct","provider":"apple"})"));
         },
         "serviceRejected", "Sign-in could not be completed (INVALID_DESKTOP_GRANT). Please try again."},
        {"redeem without custom token",
         [](auto& t) { t.script("/redeem", FakeHttpClient::json(200, R"({"provider":"google"})")); },
         "serviceRejected", "Sign-in could not be completed (INVALID_DESKTOP_GRANT). Please try again."},
        {"sign-in without refresh token",
         [&](auto& t) {
             t.script("/redeem", redeemOk);
             t.script("signInWithCustomToken", FakeHttpClient::json(200, R"({"idToken":"i"})"));
         },
         "serviceRejected", "Sign-in could not be completed (INVALID_TOKEN_RESPONSE). Please try again."},
        {"lookup with empty users",
         [&](auto& t) {
             t.script("/redeem", redeemOk);
             t.script("signInWithCustomToken", tokensOk);
             t.script("lookup", FakeHttpClient::json(200, R"({"users":[]})"));
         },
         "serviceRejected", "Sign-in could not be completed (INVALID_ACCOUNT_RESPONSE). Please try again."},
        {"lookup with empty localId",
         [&](auto& t) {
             t.script("/redeem", redeemOk);
             t.script("signInWithCustomToken", tokensOk);
             t.script("lookup", FakeHttpClient::json(200, R"({"users":[{"localId":""}]})"));
         },
         "serviceRejected", "Sign-in could not be completed (INVALID_ACCOUNT_RESPONSE). Please try again."},
        {"status 201",
         [&](auto& t) { t.script("/redeem", FakeHttpClient::json(201, R"({"customToken":"ct"})")); },
         "serviceRejected", "Sign-in could not be completed (SERVICE_UNAVAILABLE). Please try again."},
        {"lost in transit", [](auto& t) { t.script("/redeem", FakeHttpClient::lost("offline")); }, "transport",
         "offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<FakeHttpClient>();
        c.script(*transport);
        GoogleAuthService service(environment());
        Outcome outcome;
        service.signIn(recorder(outcome));
        auto browser = browserReturns(service, callbackTarget(service));
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error->kind, c.kind);
        EXPECT_EQ(outcome.error->description, c.description);
        EXPECT_FALSE(service.isSignedIn());
        EXPECT_EQ(service.listener(), nullptr);
        ASSERT_TRUE(browser->waitForClose(&scheduler));
        const auto& page = browser->received();
        EXPECT_EQ(page.substr(0, 21), "HTTP/1.1 200 Response");
        EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(page.find("Content-Length: 131\r\n"), std::string::npos);
        EXPECT_EQ(page.substr(page.size() - 131), BrowserAuthService::kReturnPage);
    }
}

TEST_F(BrowserSignInTest, FinishWithoutAWaitingBrowserDoesNothing) {
    GoogleAuthService service(environment());
    Outcome outcome;
    service.signIn(recorder(outcome));
    service.finishSignInRedirect("http://127.0.0.1:3000/handoff?t=x");
    ASSERT_NE(service.listener(), nullptr);
    EXPECT_TRUE(service.listener()->isAccepting());
}

// A redemption finishing for an attempt that a newer one replaced must leave the newer one alone.
TEST_F(BrowserSignInTest, SupersededRedemptionTouchesNothingOfTheCurrentAttempt) {
    GoogleAuthService service(environment());
    Outcome first, second;
    service.signIn(recorder(first));
    auto oldBrowser = browserReturns(service, callbackTarget(service));
    ASSERT_EQ(transport->waitingCount(), 1u);  // the first attempt's redeem is in flight

    service.signIn(recorder(second));
    EXPECT_EQ(first.calls, 1);
    ASSERT_TRUE(oldBrowser->waitForClose(&scheduler));
    EXPECT_EQ(oldBrowser->received(), "");

    // The old redeem now succeeds (and its later steps would too).
    scriptSuccessfulServices();
    transport->respond(0, FakeHttpClient::json(200, R"({"customToken":"old","provider":"google"})"));
    scheduler.runPending();
    EXPECT_EQ(second.calls, 0);
    EXPECT_FALSE(service.isSignedIn());
    EXPECT_FALSE(store->contains(kAuthCredentialsItem));
    ASSERT_NE(service.listener(), nullptr);
    EXPECT_TRUE(service.listener()->isAccepting());

    // The current attempt goes on normally: its callback is not refused, and its timer still runs.
    auto browser = browserReturns(service, callbackTarget(service));
    ASSERT_EQ(second.calls, 1);
    ASSERT_TRUE(second.credentials);
    service.finishSignInRedirect(std::nullopt);
    ASSERT_TRUE(browser->waitForClose(&scheduler));
    EXPECT_EQ(browser->received().substr(0, 21), "HTTP/1.1 200 Response");
}

TEST_F(BrowserSignInTest, SupersededRedemptionFailureDoesNotStopTheCurrentTimer) {
    GoogleAuthService service(environment());
    Outcome first, second;
    service.signIn(recorder(first));
    auto oldBrowser = browserReturns(service, callbackTarget(service));
    service.signIn(recorder(second));
    transport->respond(0, FakeHttpClient::json(400, errorBody("INVALID_DESKTOP_GRANT")));
    scheduler.runPending();
    EXPECT_EQ(second.calls, 0);
    ASSERT_NE(service.listener(), nullptr);
    scheduler.advance(std::chrono::seconds(180));
    ASSERT_EQ(second.calls, 1);
    EXPECT_EQ(second.error->kind, "userCancelled");
}

// Another service's sign-in ends this one: nothing it finishes afterwards is stored or reported.
TEST_F(BrowserSignInTest, CancellingEndsTheAttemptAndItsRedemptionStoresNothing) {
    const AuthCredentials earlier = record(AuthProvider::google, "demo-project", nowReference() + 1000);
    storeRecord(earlier);
    GoogleAuthService service(environment());
    ASSERT_EQ(service.credentials(), earlier);

    // Waiting for the browser: the listener and the timer end with the attempt.
    Outcome waiting;
    service.signIn(recorder(waiting));
    const uint16_t port = service.listener()->port();
    service.cancelSignIn();
    ASSERT_EQ(waiting.calls, 1);
    EXPECT_EQ(waiting.error->kind, "userCancelled");
    EXPECT_EQ(service.listener(), nullptr);
    EXPECT_FALSE(LoopbackClient(port).connected());
    scheduler.advance(BrowserAuthService::kAttemptTimeout);
    EXPECT_EQ(waiting.calls, 1);

    // Redeeming: the waiting tab gets the return page, and the redemption finishing later stores nothing.
    Outcome redeeming;
    service.signIn(recorder(redeeming));
    auto browser = browserReturns(service, callbackTarget(service));
    ASSERT_EQ(transport->waitingCount(), 1u);
    service.cancelSignIn();
    ASSERT_EQ(redeeming.calls, 1);
    EXPECT_EQ(redeeming.error->kind, "userCancelled");
    ASSERT_TRUE(browser->waitForClose(&scheduler));
    const auto& page = browser->received();
    EXPECT_EQ(page.substr(0, 21), "HTTP/1.1 200 Response");
    EXPECT_EQ(page.substr(page.size() - 131), BrowserAuthService::kReturnPage);
    scriptSuccessfulServices();
    transport->respond(0, FakeHttpClient::json(200, R"({"customToken":"late","provider":"google"})"));
    scheduler.runPending();
    EXPECT_EQ(redeeming.calls, 1);
    EXPECT_EQ(service.credentials(), earlier);
    EXPECT_EQ(storedRecord(), earlier);

    // With no attempt under way there is nothing to end, and the login held stays.
    service.cancelSignIn();
    EXPECT_EQ(redeeming.calls, 1);
    EXPECT_EQ(service.credentials(), earlier);
}

// ---- Restoring a stored login ----

TEST_F(BrowserSignInTest, StoredLoginIsTakenOverOnlyByItsProviderAndProject) {
    struct Case {
        const char* name;
        std::string stored;
        bool google;
        bool apple;
    };
    const auto google = record(AuthProvider::google, "demo-project", nowReference() + 1000);
    auto otherProject = record(AuthProvider::google, "other-project", nowReference() + 1000);
    auto twoPieces = google;
    twoPieces.firebaseIdToken = "a.b";
    auto unknownProvider = json::parse(*google.toJson());
    unknownProvider["provider"] = "github";
    const std::vector<Case> cases = {
        {"google login", *google.toJson(), true, false},
        {"other project", *otherProject.toJson(), false, false},
        {"token without three pieces", *twoPieces.toJson(), false, false},
        {"unknown provider", unknownProvider.dump(), false, false},
        {"not JSON", "garbage", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->put(kAuthCredentialsItem, c.stored);
        GoogleAuthService googleService(environment());
        AppleAuthService appleService(environment());
        EXPECT_EQ(googleService.isSignedIn(), c.google);
        EXPECT_EQ(appleService.isSignedIn(), c.apple);
        EXPECT_EQ(store->value(kAuthCredentialsItem), c.stored);  // never removed at start-up
    }
}

TEST(BrowserAuthProject, ReadsTheAudienceOfAnIdToken) {
    EXPECT_EQ(BrowserAuthService::project(idTokenFor("p-1")), "p-1");
    EXPECT_EQ(BrowserAuthService::project(".." + idTokenFor("p-1") + ".."), "p-1");
    EXPECT_EQ(BrowserAuthService::project("a.b"), std::nullopt);
    EXPECT_EQ(BrowserAuthService::project("a.!!!.c"), std::nullopt);
    EXPECT_EQ(BrowserAuthService::project("a." + core::base64UrlEncode(R"({"aud":1})") + ".c"), std::nullopt);
    // Padding is allowed; a name given twice is not.
    std::string padded = core::base64UrlEncode(R"({"aud":"p-2"})");
    while (padded.size() % 4 != 0) padded += '=';
    EXPECT_EQ(BrowserAuthService::project("a." + padded + ".c"), "p-2");
    EXPECT_EQ(BrowserAuthService::project("a." + core::base64UrlEncode(R"({"aud":"x","aud":"y"})") + ".c"),
              std::nullopt);
}

// ---- Tokens ----

TEST_F(BrowserSignInTest, TokenWithMoreThan60SecondsLeftIsHandedOutWithoutARequest) {
    storeRecord(record(AuthProvider::google, "demo-project", nowReference() + 61));
    GoogleAuthService service(environment());
    std::optional<std::string> token;
    service.getValidFirebaseToken([&](auto t) { token = t; });
    EXPECT_EQ(token, service.credentials()->firebaseIdToken);
    EXPECT_TRUE(transport->exchanges.empty());
}

TEST_F(BrowserSignInTest, WithoutCredentialsTheTokenIsAbsentAtOnce) {
    GoogleAuthService service(environment());
    int calls = 0;
    service.getValidFirebaseToken([&](auto t) {
        ++calls;
        EXPECT_EQ(t, std::nullopt);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(transport->exchanges.empty());
}

TEST_F(BrowserSignInTest, TokenWith60SecondsLeftIsRefreshedWithAFormRequest) {
    const auto stored = record(AuthProvider::google, "demo-project", nowReference() + 60);
    storeRecord(stored);
    GoogleAuthService service(environment());
    std::optional<std::string> token;
    int calls = 0;
    service.getValidFirebaseToken([&](auto t) {
        ++calls;
        token = t;
    });
    ASSERT_EQ(transport->exchanges.size(), 1u);
    const auto& request = transport->exchanges[0]->request;
    EXPECT_EQ(request.url, "http://127.0.0.1:3003/v1/token?key=test-key");
    EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=refresh%2Btoken%2F1");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(calls, 0);

    scheduler.manualClock().advance(2000);
    core::LogCapture logs;
    transport->respond(0, FakeHttpClient::json(200, R"({"id_token":"new-id","refresh_token":"new-rt","expires_in":"3600"})"));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(token, "new-id");
    auto expected = stored;
    expected.firebaseIdToken = "new-id";
    expected.firebaseRefreshToken = "new-rt";
    expected.expiresAt = nowReference() + 3500;
    EXPECT_EQ(service.credentials(), expected);
    EXPECT_EQ(storedRecord(), expected);
    EXPECT_TRUE(logs.contains("[auth] Firebase session refreshed successfully"));
    EXPECT_FALSE(logs.contains("new-id"));
}

TEST_F(BrowserSignInTest, TwoStaleCallsSendTwoRefreshesAndBothGetAToken) {
    storeRecord(record(AuthProvider::google, "demo-project", 0));
    GoogleAuthService service(environment());
    std::vector<std::optional<std::string>> tokens;
    service.getValidFirebaseToken([&](auto t) { tokens.push_back(t); });
    service.getValidFirebaseToken([&](auto t) { tokens.push_back(t); });
    ASSERT_EQ(transport->exchanges.size(), 2u);
    transport->respond(0, FakeHttpClient::json(200, R"({"id_token":"one","refresh_token":"r1"})"));
    transport->respond(1, FakeHttpClient::json(200, R"({"id_token":"two","refresh_token":"r2"})"));
    EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{"one", "two"}));
    EXPECT_EQ(service.credentials()->firebaseIdToken, "two");
}

TEST_F(BrowserSignInTest, RefreshOutcomes) {
    struct Case {
        const char* name;
        HttpResult answer;
        bool signedOut;
    };
    const std::vector<Case> cases = {
        {"TOKEN_EXPIRED", FakeHttpClient::json(400, errorBody("TOKEN_EXPIRED")), true},
        {"USER_NOT_FOUND", FakeHttpClient::json(400, errorBody("USER_NOT_FOUND")), true},
        {"USER_DISABLED", FakeHttpClient::json(400, errorBody("USER_DISABLED : gone")), true},
        {"INVALID_REFRESH_TOKEN", FakeHttpClient::json(400, errorBody("INVALID_REFRESH_TOKEN")), true},
        {"SERVICE_UNAVAILABLE", FakeHttpClient::json(503, errorBody("SERVICE_UNAVAILABLE")), false},
        {"another code", FakeHttpClient::json(400, errorBody("QUOTA_EXCEEDED")), false},
        {"no refresh token", FakeHttpClient::json(200, R"({"id_token":"x"})"), false},
        {"lost in transit", FakeHttpClient::lost(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        invalidations = 0;
        transport = std::make_shared<FakeHttpClient>();
        const auto stored = record(AuthProvider::google, "demo-project", 0);
        storeRecord(stored);
        GoogleAuthService service(environment());
        std::vector<std::optional<std::string>> tokens;
        service.getValidFirebaseToken([&](auto t) { tokens.push_back(t); });
        transport->respond(0, c.answer);
        EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_EQ(service.isSignedIn(), !c.signedOut);
        EXPECT_EQ(store->contains(kAuthCredentialsItem), !c.signedOut);
        EXPECT_EQ(invalidations, c.signedOut ? 1 : 0);
        if (!c.signedOut) {
            EXPECT_EQ(service.credentials(), stored);
        }
    }
}

// A refresh answer arriving after sign-out must not bring the login back.
TEST_F(BrowserSignInTest, RefreshFinishingAfterSignOutIsDropped) {
    storeRecord(record(AuthProvider::google, "demo-project", 0));
    GoogleAuthService service(environment());
    std::vector<std::optional<std::string>> tokens;
    service.getValidFirebaseToken([&](auto t) { tokens.push_back(t); });
    service.signOut();
    transport->respond(0, FakeHttpClient::json(200, R"({"id_token":"late","refresh_token":"late-rt"})"));
    EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_FALSE(service.isSignedIn());
    EXPECT_FALSE(store->contains(kAuthCredentialsItem));
}

// A stale refresh refused for the old login must not sign out the login that replaced it.
TEST_F(BrowserSignInTest, StaleRefreshRejectionLeavesANewLoginAlone) {
    storeRecord(record(AuthProvider::google, "demo-project", 0));
    GoogleAuthService service(environment());
    service.getValidFirebaseToken([](auto) {});
    ASSERT_EQ(transport->waitingCount(), 1u);

    service.signOut();
    scriptSuccessfulServices();
    Outcome outcome;
    service.signIn(recorder(outcome));
    auto browser = browserReturns(service, callbackTarget(service));
    ASSERT_TRUE(outcome.credentials);

    transport->respond(0, FakeHttpClient::json(400, errorBody("TOKEN_EXPIRED")));
    EXPECT_TRUE(service.isSignedIn());
    EXPECT_EQ(storedRecord(), outcome.credentials);
    EXPECT_EQ(invalidations, 0);
}

TEST_F(BrowserSignInTest, SignOutOfEitherServiceRemovesTheSharedItem) {
    storeRecord(record(AuthProvider::google, "demo-project", nowReference() + 1000));
    GoogleAuthService google(environment());
    AppleAuthService apple(environment());
    ASSERT_TRUE(google.isSignedIn());
    apple.signOut();
    EXPECT_FALSE(store->contains(kAuthCredentialsItem));
    EXPECT_FALSE(apple.isSignedIn());
    EXPECT_EQ(invalidations, 0);
}

TEST_F(BrowserSignInTest, SecretsAreNotSentOverPlainHttpToOtherHosts) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        bool local;  // what the application's client allows, from APP_ENV
    };
    const Case cases[] = {
        {"remote signalling host", "SIGNALING_URL", "ws://signal.example/ws", true},
        {"loopback outside the local environment", "APP_ENV", "production", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = configuration;
        configuration[c.key] = c.value;
        transport = std::make_shared<FakeHttpClient>(c.local);
        GoogleAuthService service(environment());
        Outcome outcome;
        service.signIn(recorder(outcome));
        auto browser = browserReturns(service, callbackTarget(service));
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error->kind, "invalidURL");
        EXPECT_TRUE(transport->exchanges.empty());
        configuration = saved;
    }
}

TEST(Workspace, OpensOnlyWebAddresses) {
    platform::FakeWorkspace workspace;
    EXPECT_TRUE(workspace.openURL("https://example.test/auth/desktop/?provider=google"));
    EXPECT_FALSE(workspace.openURL("file:///etc/passwd"));
    EXPECT_FALSE(workspace.openURL("javascript:alert(1)"));
    EXPECT_EQ(workspace.opened.size(), 1u);
    // The real one refuses the same before it starts anything.
    core::ManualScheduler scheduler;
    platform::LinuxWorkspace real(scheduler, "/usr/bin/xdg-open", {});
    EXPECT_FALSE(real.openURL("file:///etc/passwd"));
    EXPECT_FALSE(real.openURL("--help"));
}

}  // namespace
}  // namespace vantorel::account
