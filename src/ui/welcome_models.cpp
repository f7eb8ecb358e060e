#include "ui/welcome_models.h"

#include "core/log.h"
#include "i18n/i18n.h"
#include "state/agent_state.h"
#include "ui/openers.h"
#include "ui/shell_port.h"

namespace vantorel::ui {

using protocol::PermissionState;

namespace {

QString text(std::string_view key) { return i18n::I18n::shared().t(key); }

QString stepText(int step) { return i18n::I18n::shared().t("onboarding.step", step, 2); }

}  // namespace

// ---- OnboardingModel ----

OnboardingModel::OnboardingModel(ShellServices& services, QObject* parent) : QObject(parent), services_(services) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &OnboardingModel::changed);
}

int OnboardingModel::step() const {
    // Only granted counts; unknown and needsRelaunch are as missing.
    if (services_.state.screenRecordingPermission() != PermissionState::granted) return 1;
    if (services_.state.accessibilityPermission() != PermissionState::granted) return 2;
    return 3;
}

QString OnboardingModel::buttonText() const {
    return text(step() == 1 ? "onboarding.sr.button" : "onboarding.ax.button");
}

QString OnboardingModel::revokeText() const {
    return text(step() == 1 ? "onboarding.revoke_sr" : "onboarding.revoke_ax");
}

QString OnboardingModel::firstMarker() const {
    return step() >= 2 ? QStringLiteral("completed") : QStringLiteral("active");
}

QString OnboardingModel::secondMarker() const {
    switch (step()) {
        case 3: return QStringLiteral("completed");
        case 2: return QStringLiteral("active");
        default: return QStringLiteral("inactive");
    }
}

QString OnboardingModel::firstMarkerText() const { return stepText(1); }
QString OnboardingModel::secondMarkerText() const { return stepText(2); }

QString OnboardingModel::logoURL() const { return services_.images.url(QStringLiteral("icon")); }

void OnboardingModel::requestAccess() {
    services_.port.requestPermissions();
    const char* pane = step() == 1 ? kOpenScreenRecordingSettings : kOpenAccessibilitySettings;
    if (const auto address = openerAddress(pane)) services_.port.openWebAddress(*address);
}

// ---- SignInModel ----

SignInModel::SignInModel(ShellServices& services, QObject* parent) : QObject(parent), services_(services) {
    if (services_.bridge) connect(services_.bridge, &StateBridge::changed, this, &SignInModel::changed);
}

QString SignInModel::authError() const {
    const auto& error = services_.state.authError();
    return error ? QString::fromStdString(*error) : QString();
}

bool SignInModel::hasAuthError() const { return services_.state.authError().has_value(); }

QString SignInModel::logoURL() const { return services_.images.url(QStringLiteral("icon")); }

QString SignInModel::googleLogoURL() const { return services_.images.url(QStringLiteral("google_logo")); }

void SignInModel::appeared() { services_.port.logEvent("signin_viewed"); }

void SignInModel::signIn(const QString& provider) {
    if (provider != QLatin1String("apple") && provider != QLatin1String("google")) return;
    const std::string name = provider.toStdString();
    services_.port.logEvent("auth_provider_clicked", {{"auth_provider", name}});
    services_.port.signIn(name);
}

}  // namespace vantorel::ui
