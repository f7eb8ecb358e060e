#include "account/sign_in_environment.h"

#include "config/config.h"

namespace vantorel::account {

SignInSettings SignInSettings::from(const config::Config& config) {
    SignInSettings settings;
    settings.sessionBaseURL = config.sessionBaseURL();
    settings.signalingHttpBaseURL = config.signalingHttpBaseURL();
    settings.firebaseProjectId = config.firebaseProjectId();
    settings.firebaseApiKey = config.firebaseApiKey();
    settings.identityServiceURL = config.identityServiceURL();
    settings.secureTokenURL = config.secureTokenURL();
    return settings;
}

}  // namespace vantorel::account
