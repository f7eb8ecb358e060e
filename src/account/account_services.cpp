#include "account/account_services.h"

#include <fstream>
#include <sstream>

#include "account/analytics_service.h"
#include "account/auth_notifications.h"
#include "account/http_client.h"
#include "account/keychain_service.h"
#include "account/native_device_signing_key.h"
#include "config/config.h"
#include "core/scheduler.h"

namespace vantorel::account {

AccountServices::AccountServices() = default;
AccountServices::AccountServices(AccountServices&&) noexcept = default;
AccountServices& AccountServices::operator=(AccountServices&&) noexcept = default;
AccountServices::~AccountServices() {
    // The shared instance ends with the area that installed it, and its client with it: nothing
    // sent through them outlives the scheduler their exchanges run on.
    if (analytics && AnalyticsService::shared() == analytics.get()) AnalyticsService::installShared(nullptr);
}

namespace {

// The test authorities a local configuration names; nothing when none is named or the file is unreadable.
std::string testCertificateAuthorities(const config::Config& config) {
    const std::string path = config.testCertificateAuthorities();
    if (path.empty()) return {};
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

}  // namespace

AccountServices makeAccountServices(AccountDependencies dependencies) {
    const config::Config& config = dependencies.config;
    AccountServices services;
    services.http =
        std::make_shared<QtHttpClient>(dependencies.scheduler, config.isLocal(), testCertificateAuthorities(config));
    services.keychain = std::make_unique<KeychainService>(dependencies.secrets);
    services.notifications = std::make_unique<AuthNotifications>();
    services.deviceIdentity =
        std::make_unique<DeviceIdentity>(*services.keychain, dependencies.defaults, std::move(dependencies.hostName));
    services.signingKeys =
        std::make_unique<NativeDeviceKeychainStore>(NativeDeviceKeychainStore::kSigningService, dependencies.secrets);
    services.analytics =
        std::make_shared<AnalyticsService>(dependencies.defaults, services.http, AnalyticsSettings::from(config));
    AnalyticsService::installShared(services.analytics);

    services.signIn.scheduler = &dependencies.scheduler;
    services.signIn.http = services.http;
    services.signIn.keychain = services.keychain.get();
    services.signIn.workspace = std::move(dependencies.workspace);
    services.signIn.notifications = services.notifications.get();
    services.signIn.settings = SignInSettings::from(config);
    return services;
}

}  // namespace vantorel::account
