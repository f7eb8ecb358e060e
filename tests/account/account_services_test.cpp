// The accounts area as the application builds it.
#include <gtest/gtest.h>

#include "account/account_services.h"
#include "account/analytics_service.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/http_client.h"
#include "account/keychain_service.h"
#include "account/native_device_signing_key.h"
#include "config/config.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "support/temp_home.h"

namespace vantorel::account {
namespace {

class AccountServicesTest : public ::testing::Test {
protected:
    AccountServices make(const config::Config& config) {
        return makeAccountServices({scheduler, config, secrets, workspace, defaults, [] { return std::string("Studio"); }});
    }
    ~AccountServicesTest() override { AnalyticsService::installShared(nullptr); }

    core::ManualScheduler scheduler;
    vantorel::testing::TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
};

TEST_F(AccountServicesTest, OneClientOneStoreAndTheConfiguredValuesReachEveryService) {
    const auto config = config::Config::fromMap({{"APP_ENV", "production"},
                                                 {"FIREBASE_PROJECT_ID", "p-1"},
                                                 {"FIREBASE_API_KEY", "k"},
                                                 {"SIGNALING_URL", "wss://signal.example/ws"},
                                                 {"SESSION_BASE_URL", "https://web.example"}});
    AccountServices built = make(config);
    // Moving the value keeps every pointer into it valid.
    AccountServices services = std::move(built);

    EXPECT_FALSE(services.http->allowsLoopbackHttp());
    EXPECT_EQ(services.signIn.http, services.http);
    EXPECT_EQ(services.signIn.scheduler, &scheduler);
    EXPECT_EQ(services.signIn.keychain, services.keychain.get());
    EXPECT_EQ(services.signIn.notifications, services.notifications.get());
    EXPECT_EQ(services.signIn.workspace, workspace);
    EXPECT_EQ(services.signIn.settings.firebaseProjectId, "p-1");
    EXPECT_EQ(services.signIn.settings.firebaseApiKey, "k");
    EXPECT_EQ(services.signIn.settings.sessionBaseURL, "https://web.example");
    EXPECT_EQ(services.signIn.settings.signalingHttpBaseURL, config.signalingHttpBaseURL());
    EXPECT_EQ(services.signIn.settings.identityServiceURL, config::Config::kIdentityServiceURLDefault);
    EXPECT_EQ(AnalyticsService::shared(), services.analytics.get());

    // The device identity and the signing keys share the one secret store, each under its own service.
    const std::string deviceId = services.deviceIdentity->deviceId();
    EXPECT_EQ(services.deviceIdentity->machineName(), "Studio");
    EXPECT_EQ(secrets->value({KeychainService::kService, DeviceIdentity::kKeychainKey}), deviceId);
    ASSERT_TRUE(NativeDeviceSigningKey::open("p-1", deviceId, *services.signingKeys));
    EXPECT_TRUE(secrets->contains(
        {NativeDeviceKeychainStore::kSigningService, NativeDeviceSigningKey::keyAccount("p-1", deviceId)}));

    // A sign-in service is made from the environment alone and opens the configured page.
    GoogleAuthService google(services.signIn);
    google.signIn([](auto) {});
    ASSERT_EQ(workspace->opened.size(), 1u);
    EXPECT_TRUE(workspace->opened.front().starts_with("https://web.example/auth/desktop/?provider=google&port="));
}

TEST_F(AccountServicesTest, PlainHttpToLoopbackOnlyInTheLocalEnvironment) {
    EXPECT_TRUE(make(config::Config::fromMap({{"APP_ENV", "local"}})).http->allowsLoopbackHttp());
    // Local mode is chosen explicitly, never by default.
    EXPECT_FALSE(make(config::Config()).http->allowsLoopbackHttp());
    EXPECT_FALSE(make(config::Config::fromMap({{"APP_ENV", "staging"}})).http->allowsLoopbackHttp());
}

}  // namespace
}  // namespace vantorel::account
