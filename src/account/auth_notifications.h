#pragma once
// The in-process notice that the signed-in account is no longer valid. Posted on the main
// thread by a sign-in service that signed the owner out on the identity service's word; the
// request coordinator answers it with its full sign-out. The application makes one and hands it
// to both.

#include <QObject>

namespace vantorel::account {

class AuthNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kAuthUserInvalidated = "com.vantorel.authUserInvalidated";

    void postAuthUserInvalidated() { emit authUserInvalidated(); }

signals:
    void authUserInvalidated();
};

}  // namespace vantorel::account
