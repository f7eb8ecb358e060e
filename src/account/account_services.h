#pragma once
// The accounts area as the application wires it: one HTTP client, the keychain item store, the
// sign-in notice, the device identity and signing-key store, analytics (installed as the shared
// instance), and the environment every sign-in service is made from. Built once on the main
// thread at start-up; everything here lives as long as the returned value.

#include <memory>

#include "account/device_identity.h"
#include "account/sign_in_environment.h"

namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class Scheduler;
class UserDefaults;
}  // namespace vantorel::core
namespace vantorel::platform {
class SecretStore;
class Workspace;
}  // namespace vantorel::platform

namespace vantorel::account {

class AnalyticsService;
class AuthNotifications;
class HttpClient;
class KeychainService;
class NativeDeviceKeychainStore;

struct AccountDependencies {
    core::Scheduler& scheduler;
    const config::Config& config;
    std::shared_ptr<platform::SecretStore> secrets;
    std::shared_ptr<platform::Workspace> workspace;
    core::UserDefaults& defaults;
    DeviceIdentity::HostNameSource hostName = &DeviceIdentity::localHostName;
};

struct AccountServices {
    AccountServices();
    AccountServices(AccountServices&&) noexcept;
    AccountServices& operator=(AccountServices&&) noexcept;
    ~AccountServices();

    // Plain http only to loopback, and only when APP_ENV is "local".
    std::shared_ptr<HttpClient> http;
    std::unique_ptr<KeychainService> keychain;
    // The request coordinator listens here for `authUserInvalidated`.
    std::unique_ptr<AuthNotifications> notifications;
    std::unique_ptr<DeviceIdentity> deviceIdentity;
    // Where NativeDeviceSigningKey::open keeps the device signing keys.
    std::unique_ptr<NativeDeviceKeychainStore> signingKeys;
    std::shared_ptr<AnalyticsService> analytics;
    // For GoogleAuthService, AppleAuthService and EmailAuthService; points into this value.
    SignInEnvironment signIn;
};

// Builds the area; installs `analytics` as AnalyticsService::shared(). The device credential
// client is NativeDeviceCredentialClient::fromConfiguration(config, services.http, clock).
AccountServices makeAccountServices(AccountDependencies dependencies);

}  // namespace vantorel::account
