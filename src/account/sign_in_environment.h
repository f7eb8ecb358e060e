#pragma once
// What the sign-in services reach outside themselves, gathered so tests can hand in fakes.

#include <memory>
#include <string>

namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class Scheduler;
}
namespace vantorel::platform {
class Workspace;
}

namespace vantorel::account {

class HttpClient;
class AuthNotifications;
class KeychainService;

// The configuration values the sign-in services read, taken once from the snapshot.
struct SignInSettings {
    std::string sessionBaseURL;        // where the browser sign-in page lives
    std::string signalingHttpBaseURL;  // the control plane's HTTP origin ("" when unparsable)
    std::string firebaseProjectId;     // the cloud project a stored login must belong to
    std::string firebaseApiKey;
    std::string identityServiceURL;
    std::string secureTokenURL;

    static SignInSettings from(const config::Config& config);
};

struct SignInEnvironment {
    core::Scheduler* scheduler = nullptr;  // main-thread queue, timers and the clock
    std::shared_ptr<HttpClient> http;
    const KeychainService* keychain = nullptr;
    std::shared_ptr<platform::Workspace> workspace;
    AuthNotifications* notifications = nullptr;
    SignInSettings settings;
};

}  // namespace vantorel::account
