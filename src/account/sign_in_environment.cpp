#include "account/sign_in_environment.h"

#include "account/auth_http.h"
#include "account/auth_notifications.h"
#include "account/keychain_service.h"
#include "platform/linux/linux_workspace.h"

namespace vantorel::account {

SignInEnvironment SignInEnvironment::system(core::Scheduler& scheduler) {
    SignInEnvironment environment;
    environment.scheduler = &scheduler;
    environment.transport = QtAuthHttpTransport::shared();
    environment.keychain = &KeychainService::shared();
    environment.workspace = std::make_shared<platform::LinuxWorkspace>();
    environment.notifications = &AuthNotifications::shared();
    return environment;
}

}  // namespace vantorel::account
