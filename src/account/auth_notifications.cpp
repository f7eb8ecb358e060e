#include "account/auth_notifications.h"

namespace vantorel::account {

AuthNotifications& AuthNotifications::shared() {
    static AuthNotifications* centre = new AuthNotifications();
    return *centre;
}

}  // namespace vantorel::account
