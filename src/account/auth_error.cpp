#include "account/auth_error.h"

namespace vantorel::account {

std::string AuthError::description() const {
    switch (kind) {
        case Case::serviceRejected:
            return "Sign-in could not be completed (" + detail + "). Please try again.";
        case Case::serverStartFailed:
            return "Unable to start the local sign-in callback.";
        case Case::invalidURL:
            return "The Vantorel sign-in URL is not configured.";
        case Case::userCancelled:
            return "Sign-in was cancelled or expired.";
        case Case::tokenExchangeFailed:
        case Case::firebaseAuthFailed:
            return "Sign-in could not be completed. Please try again.";
        case Case::notSignedIn:
            return "Sign in to continue.";
        case Case::tokenRefreshFailed:
            return "Your session could not be refreshed.";
        case Case::transport:
            return detail;
    }
    return detail;
}

}  // namespace vantorel::account
