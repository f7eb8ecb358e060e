#pragma once
// What the sign-in services reach outside themselves, gathered so tests can hand in fakes.

#include <memory>

namespace vantorel::core {
class Scheduler;
}
namespace vantorel::platform {
class Workspace;
}

namespace vantorel::account {

class AuthHttpTransport;
class AuthNotifications;
class KeychainService;

struct SignInEnvironment {
    core::Scheduler* scheduler = nullptr;  // main-thread queue, timers and the clock
    std::shared_ptr<AuthHttpTransport> transport;
    const KeychainService* keychain = nullptr;
    std::shared_ptr<platform::Workspace> workspace;
    AuthNotifications* notifications = nullptr;

    // The real network, the user's secret store, xdg-open and the shared notification centre.
    static SignInEnvironment system(core::Scheduler& scheduler);
};

}  // namespace vantorel::account
