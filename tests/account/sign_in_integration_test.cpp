// Sign-in end to end against the local control plane as its own process: the real loopback
// listener, the real HTTP client, and an HTTP client playing the browser.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include "account/analytics_service.h"
#include "account/auth_http.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/email_auth_service.h"
#include "account/keychain_service.h"
#include "account/sign_in_test_support.h"
#include "config/config.h"
#include "core/digest.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/temp_home.h"

namespace vantorel::account {
namespace {

using testing::DevplaneProcess;

using testing::kAuthCredentialsItem;

bool waitFor(const std::function<bool()>& done, int ms = 10000) { return testing::waitUntil(done, ms); }

// The browser: plain GETs that do not follow redirects by themselves.
class ScriptedBrowser {
public:
    QNetworkReply* get(const QString& url) {
        QNetworkRequest request{QUrl(url)};
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        return manager_.get(request);
    }
    static bool finish(QNetworkReply* reply, int ms = 10000) {
        return waitFor([reply] { return reply->isFinished(); }, ms);
    }
    static int status(QNetworkReply* reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

private:
    QNetworkAccessManager manager_;
};

class SignInAgainstDevplane : public ::testing::Test {
protected:
    void SetUp() override {
        testing::DevplaneOptions options;
        options.environment.insert("FIREBASE_PROJECT_ID", "demo-project");  // for the tokens it issues
        devplane = std::make_unique<DevplaneProcess>(options);
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        configuration = config::Config::fromMap({
            {"APP_ENV", "local"},
            {"FIREBASE_PROJECT_ID", "demo-project"},
            {"FIREBASE_API_KEY", "devplane-key"},
            {"SESSION_BASE_URL", devplane->webURL().toStdString()},
            {"SIGNALING_URL", devplane->signalingURL().toStdString()},
            {"IDENTITY_SERVICE_URL", devplane->controlURL().toStdString()},
            {"SECURE_TOKEN_URL", devplane->controlURL().toStdString()},
        });
        QObject::connect(&notifications, &AuthNotifications::authUserInvalidated, [this] { ++invalidations; });
    }

    SignInEnvironment environment() {
        SignInEnvironment e;
        e.scheduler = &scheduler;
        e.http = http;
        e.keychain = &keychain;
        e.workspace = workspace;
        e.notifications = &notifications;
        e.settings = SignInSettings::from(configuration);
        return e;
    }

    double nowReference() const { return AuthCredentials::referenceSecondsFromWallMillis(clock.wallMillis()); }

    struct Attempt {
        std::optional<core::Expected<AuthCredentials, SignInError>> result;
        QNetworkReply* callback = nullptr;  // the browser's request to the agent, still waiting
        QString callbackURL;
    };

    // Opens the sign-in page the agent asked for and follows its redirect to the agent.
    void runBrowser(BrowserAuthService& service, Attempt& attempt) {
        service.signIn([&attempt](auto r) { attempt.result.emplace(std::move(r)); });
        ASSERT_EQ(workspace->opened.size(), 1u);
        QNetworkReply* page = browser.get(QString::fromStdString(workspace->opened.back()));
        ASSERT_TRUE(ScriptedBrowser::finish(page));
        ASSERT_EQ(ScriptedBrowser::status(page), 302);
        attempt.callbackURL = QString::fromUtf8(page->rawHeader("Location"));
        page->deleteLater();
        attempt.callback = browser.get(attempt.callbackURL);
    }

    std::unique_ptr<DevplaneProcess> devplane;
    config::Config configuration;
    core::ManualClock clock;
    core::QtScheduler scheduler{clock};
    // The local environment: plain http to the loopback devplane.
    std::shared_ptr<HttpClient> http = std::make_shared<QtHttpClient>(scheduler, true);
    std::shared_ptr<platform::FakeSecretStore> store = std::make_shared<platform::FakeSecretStore>();
    KeychainService keychain{store};
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    AuthNotifications notifications;
    int invalidations = 0;
    ScriptedBrowser browser;
};

TEST_F(SignInAgainstDevplane, BrowserSignInStoresCredentialsAndSendsTheBrowserToTheHandOff) {
    GoogleAuthService service(environment());
    Attempt attempt;
    core::LogCapture logs;
    runBrowser(service, attempt);

    // The sign-in address: provider, port, state, challenge, in that order.
    const QUrl opened(QString::fromStdString(workspace->opened.front()));
    QStringList keys;
    for (const auto& item : QUrlQuery(opened).queryItems()) keys << item.first;
    EXPECT_EQ(keys, (QStringList{"provider", "port", "state", "challenge"}));
    const QUrl callback(attempt.callbackURL);
    EXPECT_EQ(callback.host(), "127.0.0.1");
    EXPECT_EQ(callback.port(), service.listener()->port());
    EXPECT_EQ(QUrlQuery(callback).queryItemValue("code").size(), 43);

    ASSERT_TRUE(waitFor([&] { return attempt.result.has_value(); })) << devplane->output().toStdString();
    ASSERT_TRUE(*attempt.result) << attempt.result->error().description;
    const auto stored = store->value(kAuthCredentialsItem);
    ASSERT_TRUE(stored);
    const auto record = AuthCredentials::fromJson(*stored);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->provider, AuthProvider::google);
    EXPECT_EQ(record->uid, "devplane-google-owner");
    EXPECT_EQ(record->email, "owner@google.example");
    EXPECT_DOUBLE_EQ(record->expiresAt, nowReference() + 3500);
    EXPECT_EQ(BrowserAuthService::project(record->firebaseIdToken), "demo-project");

    // The browser waited all along; the coordinator's hand-off address ends it.
    EXPECT_FALSE(attempt.callback->isFinished());
    const std::string handoff = devplane->webURL().toStdString() + "/handoff?t=one-time";
    service.finishSignInRedirect(handoff);
    ASSERT_TRUE(ScriptedBrowser::finish(attempt.callback));
    EXPECT_EQ(ScriptedBrowser::status(attempt.callback), 302);
    EXPECT_EQ(attempt.callback->rawHeader("Location").toStdString(), handoff);
    EXPECT_EQ(attempt.callback->rawHeader("Cache-Control"), "no-store");

    for (const auto& secret : {service.verifier(), record->firebaseIdToken, record->firebaseRefreshToken}) {
        EXPECT_FALSE(logs.contains(secret));
        EXPECT_FALSE(devplane->output().contains(QString::fromStdString(secret)));
    }

    // The token with 60 s left is refreshed at the secure-token stand-in.
    clock.advance(int64_t(3440) * 1000);
    std::optional<std::optional<std::string>> token;
    service.getValidFirebaseToken([&](auto t) { token = t; });
    ASSERT_TRUE(waitFor([&] { return token.has_value(); }));
    ASSERT_TRUE(*token);
    EXPECT_NE(**token, record->firebaseIdToken);
    EXPECT_DOUBLE_EQ(service.credentials()->expiresAt, nowReference() + 3500);

    // Once the service says the token expired, the login is gone and the owner is told once.
    ASSERT_TRUE(devplane->setFault("signin.token_error", "TOKEN_EXPIRED"));
    clock.advance(int64_t(3500) * 1000);
    token.reset();
    service.getValidFirebaseToken([&](auto t) { token = t; });
    ASSERT_TRUE(waitFor([&] { return token.has_value(); }));
    EXPECT_EQ(*token, std::nullopt);
    EXPECT_FALSE(store->contains(kAuthCredentialsItem));
    EXPECT_FALSE(service.isSignedIn());
    EXPECT_EQ(invalidations, 1);
}

TEST_F(SignInAgainstDevplane, ServiceErrorsReachTheOwnerAndTheBrowserGetsTheReturnPage) {
    struct Case {
        const char* fault;
        const char* value;
        std::string description;
    };
    const Case cases[] = {
        {"signin.redeem_error", "X_Y : d", "Sign-in could not be completed (X_Y). Please try again."},
        {"signin.redeem_provider", "apple", "Sign-in could not be completed (INVALID_DESKTOP_GRANT). Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        workspace->opened.clear();
        ASSERT_TRUE(devplane->setFault(c.fault, c.value));
        GoogleAuthService service(environment());
        Attempt attempt;
        runBrowser(service, attempt);
        ASSERT_TRUE(waitFor([&] { return attempt.result.has_value(); }));
        ASSERT_FALSE(*attempt.result);
        EXPECT_EQ(attempt.result->error().description, c.description);
        ASSERT_TRUE(ScriptedBrowser::finish(attempt.callback));
        EXPECT_EQ(ScriptedBrowser::status(attempt.callback), 200);
        EXPECT_EQ(attempt.callback->readAll().toStdString(), BrowserAuthService::kReturnPage);
        ASSERT_TRUE(devplane->setFault(c.fault, ""));
    }
}

TEST_F(SignInAgainstDevplane, ACodeOf42CharactersGetsNoAnswerAndTheAttemptWaits) {
    ASSERT_TRUE(devplane->setFault("signin.code_length", "42"));
    GoogleAuthService service(environment());
    Attempt attempt;
    runBrowser(service, attempt);
    ASSERT_TRUE(ScriptedBrowser::finish(attempt.callback));
    EXPECT_EQ(ScriptedBrowser::status(attempt.callback), 0);  // closed without any answer
    EXPECT_NE(attempt.callback->error(), QNetworkReply::NoError);
    EXPECT_FALSE(attempt.result.has_value());
    EXPECT_TRUE(service.isWaiting());
    EXPECT_FALSE(devplane->output().contains("/auth/desktop/redeem"));
}

TEST_F(SignInAgainstDevplane, EmailRestoreSignsOutWhenTheLookupComesBackEmpty) {
    ASSERT_TRUE(devplane->setFault("signin.lookup_users", "empty"));
    AuthCredentials c;
    c.provider = AuthProvider::email;
    c.uid = "mail-owner";
    c.email = "me@example.test";
    c.firebaseIdToken = "h." + core::base64UrlEncode(R"({"aud":"demo-project"})") + ".s";
    c.firebaseRefreshToken = "rt";
    c.expiresAt = nowReference() + 1000;
    store->put(kAuthCredentialsItem, *c.toJson());
    core::LogCapture logs;
    EmailAuthService service(environment());
    ASSERT_TRUE(service.isSignedIn());
    ASSERT_TRUE(waitFor([&] { return invalidations == 1; })) << devplane->output().toStdString();
    EXPECT_TRUE(logs.contains("[EmailAuth] ⚠️ User lookup returned empty — signing out"));
    EXPECT_FALSE(service.isSignedIn());
    EXPECT_FALSE(store->contains(kAuthCredentialsItem));
}

TEST_F(SignInAgainstDevplane, AnalyticsEventsReachTheCollection) {
    testing::TempDir folder;
    core::UserDefaults defaults(folder.path() / "defaults.json");
    AnalyticsSettings settings;
    settings.collectionOrigin = devplane->controlURL().toStdString();
    AnalyticsService analytics(defaults, http, settings);
    core::LogCapture logs;
    analytics.logEvent("x");
    ASSERT_TRUE(waitFor([&] { return logs.contains("[AnalyticsService] Logged event 'x' successfully"); }));
    EXPECT_TRUE(devplane->waitForOutput("[Devplane] analytics event x"));
    ASSERT_TRUE(devplane->setFault("analytics.status", "400"));
    analytics.logEvent("y");
    ASSERT_TRUE(
        waitFor([&] { return logs.contains("[AnalyticsService] Failed to log event 'y' with status code: 400"); }));
}

}  // namespace
}  // namespace vantorel::account
