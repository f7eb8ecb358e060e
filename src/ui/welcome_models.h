#pragma once
// The models of the two screens a signed-out owner sees: onboarding (one page per missing
// permission, worked out afresh from the state on every read) and sign-in (two browser sign-in
// buttons and the last attempt's error). Main thread only.

#include <QObject>
#include <QString>

#include "ui/shell_models.h"

namespace vantorel::ui {

class OnboardingModel final : public QObject {
    Q_OBJECT
    // 1: Screen Recording page, 2: Accessibility page, 3: both granted (no page).
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(QString revokeText READ revokeText NOTIFY changed)
    // "active", "completed" or "inactive".
    Q_PROPERTY(QString firstMarker READ firstMarker NOTIFY changed)
    Q_PROPERTY(QString secondMarker READ secondMarker NOTIFY changed)
    Q_PROPERTY(QString firstMarkerText READ firstMarkerText NOTIFY changed)
    Q_PROPERTY(QString secondMarkerText READ secondMarkerText NOTIFY changed)
    Q_PROPERTY(bool barCompleted READ barCompleted NOTIFY changed)
    Q_PROPERTY(QString logoURL READ logoURL CONSTANT)
public:
    OnboardingModel(ShellServices& services, QObject* parent = nullptr);

    int step() const;
    QString buttonText() const;
    QString revokeText() const;
    QString firstMarker() const;
    QString secondMarker() const;
    QString firstMarkerText() const;
    QString secondMarkerText() const;
    bool barCompleted() const { return step() > 1; }
    // The application image "icon"; empty when there is none (the symbol stands in).
    QString logoURL() const;

    // The action button: ask for the missing permissions, then the pane of the current step.
    Q_INVOKABLE void requestAccess();

signals:
    void changed();

private:
    ShellServices& services_;
};

class SignInModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString authError READ authError NOTIFY changed)
    Q_PROPERTY(bool hasAuthError READ hasAuthError NOTIFY changed)
    Q_PROPERTY(QString logoURL READ logoURL CONSTANT)
    Q_PROPERTY(QString googleLogoURL READ googleLogoURL CONSTANT)
public:
    SignInModel(ShellServices& services, QObject* parent = nullptr);

    QString authError() const;
    bool hasAuthError() const;
    QString logoURL() const;
    QString googleLogoURL() const;

    // Each showing of the screen.
    Q_INVOKABLE void appeared();
    // A sign-in button: "apple" or "google"; anything else does nothing.
    Q_INVOKABLE void signIn(const QString& provider);

signals:
    void changed();

private:
    ShellServices& services_;
};

}  // namespace vantorel::ui
