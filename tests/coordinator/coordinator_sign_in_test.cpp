// Browser sign-in through the coordinator with the real Google and Apple services on a scripted
// network, the fake secret store, virtual time and a raw loopback client playing the browser.
#include <nlohmann/json.hpp>

#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/keychain_service.h"
#include "account/sign_in_test_support.h"
#include "coordinator_fixture.h"
#include "core/digest.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"

namespace vantorel::coordinator {
namespace {

using nlohmann::json;
using testing::FakeHttpClient;
using testing::LoopbackClient;

class CoordinatorBrowserSignIn : public testing::CoordinatorFixture {
protected:
    CoordinatorBrowserSignIn() {
        account::SignInEnvironment e;
        e.scheduler = &scheduler;
        e.http = http;
        e.keychain = &keychain;
        e.workspace = workspace;
        e.notifications = &notifications;
        e.settings = account::SignInSettings::from(config::Config::fromMap({
            {"APP_ENV", "local"},
            {"SESSION_BASE_URL", "http://127.0.0.1:3000"},
            {"SIGNALING_URL", "ws://127.0.0.1:3001/ws"},
            {"IDENTITY_SERVICE_URL", "http://127.0.0.1:3002"},
            {"FIREBASE_PROJECT_ID", "proj"},
        }));
        googleBrowser = std::make_shared<account::GoogleAuthService>(e);
        appleBrowser = std::make_shared<account::AppleAuthService>(e);
        googleService = googleBrowser;
        appleService = appleBrowser;
        // Every request is answered at once for the provider it names, except a redeem held back.
        http->responder = [this](FakeHttpClient::Exchange& exchange) -> std::optional<account::HttpResult> {
            const auto body = json::parse(exchange.request.body.value_or("{}"));
            const auto& url = exchange.request.url;
            if (url.find("/auth/desktop/redeem") != std::string::npos) {
                const std::string provider = body.at("code").get<std::string>()[0] == 'G' ? "google" : "apple";
                if (provider == heldProvider) return std::nullopt;
                return FakeHttpClient::json(200, json{{"customToken", "ct-" + provider}, {"provider", provider}}.dump());
            }
            if (url.find("signInWithCustomToken") != std::string::npos) {
                const std::string provider = body.at("token").get<std::string>().substr(3);
                return FakeHttpClient::json(200, json{{"idToken", idToken(provider)}, {"refreshToken", "r"}}.dump());
            }
            if (url.find("accounts:lookup") != std::string::npos) {
                const std::string provider =
                    body.at("idToken").get<std::string>() == idToken("google") ? "google" : "apple";
                return FakeHttpClient::json(
                    200, json{{"users", {{{"localId", "uid-" + provider}, {"email", provider + "@example.com"}}}}}.dump());
            }
            return FakeHttpClient::json(404, "");
        };
    }

    static std::string idToken(const std::string& subject) {
        return "eyJhbGciOiJub25lIn0." + core::base64UrlEncode(json{{"aud", "proj"}, {"sub", subject}}.dump()) + ".sig";
    }

    // The browser comes back to the service's listener with its code and waits for the answer.
    std::unique_ptr<LoopbackClient> browserReturns(account::BrowserAuthService& service, char code) {
        const uint16_t port = service.listener()->port();
        auto client = std::make_unique<LoopbackClient>(port);
        client->send(testing::callbackRequest(
            port, "/callback?code=" + std::string(43, code) + "&state=" + service.state()));
        testing::pumpUntil(&scheduler, [&] { return service.hasPendingConnection() || client->poll(); });
        scheduler.runPending();
        return client;
    }

    std::shared_ptr<platform::FakeSecretStore> store = std::make_shared<platform::FakeSecretStore>();
    account::KeychainService keychain{store};
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    account::AuthNotifications notifications;
    std::shared_ptr<account::BrowserAuthService> googleBrowser, appleBrowser;
    std::string heldProvider;
};

// Google's redemption is under way when Apple starts; it finishes afterwards all the same.
TEST_F(CoordinatorBrowserSignIn, ASupersededSignInChangesNothingAndTheLatestOneSignsIn) {
    // Whatever the secret store held before must outlive the superseded attempt.
    const std::string before = R"({"provider":"email","uid":"earlier"})";
    store->put(testing::kAuthCredentialsItem, before);
    auto coordinator = build();
    heldProvider = "google";

    coordinator->account().signIn(account::AuthProvider::google);
    auto googleTab = browserReturns(*googleBrowser, 'G');
    ASSERT_EQ(http->waitingCount(), 1u);  // Google's redeem

    coordinator->account().signIn(account::AuthProvider::apple);
    ASSERT_NE(appleBrowser->listener(), nullptr);
    // Google's waiting tab is sent back to the application.
    ASSERT_TRUE(googleTab->waitForClose(&scheduler));
    EXPECT_EQ(googleTab->received().substr(0, 21), "HTTP/1.1 200 Response");
    EXPECT_NE(googleTab->received().find(account::BrowserAuthService::kReturnPage), std::string::npos);
    EXPECT_EQ(googleBrowser->listener(), nullptr);

    // Google's redemption completes now.
    http->respond(0, FakeHttpClient::json(200, R"({"customToken":"ct-google","provider":"google"})"));
    scheduler.runPending();
    EXPECT_FALSE(googleBrowser->isSignedIn());
    EXPECT_FALSE(state->isSignedIn());
    EXPECT_FALSE(state->isDeviceRegistered());
    EXPECT_FALSE(coordinator->activeAuthService().isSignedIn());
    EXPECT_FALSE(coordinator->signalingService().uid());
    EXPECT_TRUE(cloud->calls.empty());
    EXPECT_TRUE(proofs->requests.empty());
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_FALSE(logs.contains("Sign-in complete"));
    EXPECT_EQ(std::count(analytics.begin(), analytics.end(), "auth_success"), 0);
    EXPECT_EQ(store->value(testing::kAuthCredentialsItem), before);
    // Apple's attempt and its screen are untouched.
    EXPECT_EQ(state->authError(), std::nullopt);
    EXPECT_TRUE(appleBrowser->isWaiting());
    ASSERT_NE(appleBrowser->listener(), nullptr);
    EXPECT_TRUE(appleBrowser->listener()->isAccepting());

    // Apple then completes and is the one signed in, registered, connected and stored.
    auto appleTab = browserReturns(*appleBrowser, 'A');
    EXPECT_TRUE(state->isSignedIn());
    EXPECT_EQ(&coordinator->activeAuthService(), appleBrowser.get());
    EXPECT_EQ(state->userEmail(), "apple@example.com");
    EXPECT_EQ(coordinator->signalingService().uid(), "uid-apple");
    EXPECT_TRUE(logs.contains("[Coordinator] Sign-in complete (apple) — uid: uid-apple"));
    EXPECT_EQ(cloud->calls.front(), "register:device-1:-:uid-apple");
    const auto stored = account::AuthCredentials::fromJson(store->value(testing::kAuthCredentialsItem).value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->provider, account::AuthProvider::apple);
    EXPECT_EQ(stored->uid, "uid-apple");
    ASSERT_FALSE(cloud->handoffs.empty());
    cloud->handoffs.front()(std::string("T"));
    ASSERT_TRUE(appleTab->waitForClose(&scheduler));
    EXPECT_NE(appleTab->received().find("\r\nLocation: http://127.0.0.1:3000/handoff?t=T\r\n"), std::string::npos);
}

// Google's browser has not come back yet when Apple starts: its listener is gone, so its callback
// can no longer reach anything.
TEST_F(CoordinatorBrowserSignIn, StartingAnotherProviderStopsTheWaitingListener) {
    auto coordinator = build();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_NE(googleBrowser->listener(), nullptr);
    const uint16_t googlePort = googleBrowser->listener()->port();
    coordinator->account().signIn(account::AuthProvider::apple);
    EXPECT_EQ(googleBrowser->listener(), nullptr);
    EXPECT_FALSE(googleBrowser->isWaiting());
    if (appleBrowser->listener()->port() != googlePort) {
        LoopbackClient late(googlePort);
        EXPECT_FALSE(late.connected());
    }
    // Google's timer is gone with it: 180 s later only Apple's attempt expires, and that shows.
    scheduler.advance(account::BrowserAuthService::kAttemptTimeout);
    EXPECT_EQ(state->authError(), "Sign-in was cancelled or expired.");
    EXPECT_EQ(std::count(analytics.begin(), analytics.end(), "auth_failed"), 2);
    EXPECT_FALSE(state->isSignedIn());
    EXPECT_TRUE(http->exchanges.empty());
}

// The owner signs out while Google's redemption is under way: the attempt is superseded, its tab
// closes without an answer, and its redemption finishing afterwards signs nothing in and stores
// nothing.
TEST_F(CoordinatorBrowserSignIn, ASignOutSupersedesARedemptionInFlight) {
    auto coordinator = build();
    heldProvider = "google";
    coordinator->account().signIn(account::AuthProvider::google);
    auto tab = browserReturns(*googleBrowser, 'G');
    ASSERT_EQ(http->waitingCount(), 1u);

    coordinator->account().signOut();
    http->respond(0, FakeHttpClient::json(200, R"({"customToken":"ct-google","provider":"google"})"));
    scheduler.runPending();
    EXPECT_FALSE(googleBrowser->isSignedIn());
    EXPECT_FALSE(googleBrowser->isWaiting());
    EXPECT_FALSE(store->contains(testing::kAuthCredentialsItem));
    EXPECT_FALSE(state->isSignedIn());
    EXPECT_FALSE(state->isDeviceRegistered());
    EXPECT_EQ(state->authError(), std::nullopt);
    EXPECT_FALSE(coordinator->signalingService().uid());
    EXPECT_EQ(cloud->calls, std::vector<std::string>{"stopPoll"}) << "no device registration";
    EXPECT_FALSE(logs.contains("Sign-in complete"));
    EXPECT_TRUE(tab->waitForClose(&scheduler));
    EXPECT_EQ(tab->received(), "");
    // Nothing of it is left to expire later.
    scheduler.advance(account::BrowserAuthService::kAttemptTimeout);
    EXPECT_EQ(state->authError(), std::nullopt);
}

class CoordinatorSignInAttempts : public testing::CoordinatorFixture {};

// Whatever a service reports for an attempt that a later one replaced, the later one decides.
TEST_F(CoordinatorSignInAttempts, ASupersededSuccessTakesNothingOver) {
    auto coordinator = build();
    coordinator->account().signIn(account::AuthProvider::google);
    coordinator->account().signIn(account::AuthProvider::apple);
    google->storeCredentials(account::AuthProvider::google, "uid-google", "g@example.com");
    google->pending.at(0)(*google->credentials_);
    EXPECT_FALSE(state->isSignedIn());
    EXPECT_EQ(state->authError(), std::nullopt);
    EXPECT_FALSE(coordinator->signalingService().uid());
    EXPECT_TRUE(cloud->calls.empty());
    EXPECT_FALSE(logs.contains("Sign-in complete"));
    EXPECT_EQ(std::count(analytics.begin(), analytics.end(), "auth_success"), 0);

    apple->storeCredentials(account::AuthProvider::apple, "uid-apple", "a@example.com");
    apple->pending.at(0)(*apple->credentials_);
    EXPECT_TRUE(state->isSignedIn());
    EXPECT_EQ(&coordinator->activeAuthService(), apple.get());
    EXPECT_EQ(coordinator->signalingService().uid(), "uid-apple");
}

}  // namespace
}  // namespace vantorel::coordinator
