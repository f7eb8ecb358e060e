// The coordinator's account: sign-in and sign-out, device registration, the browser handoff and
// the hook relay's tick.
#include "coordinator/agent_coordinator.h"

#include "account/auth_service.h"
#include "core/log.h"
#include "core/uuid.h"
#include "input/input_service.h"
#include "integrations/antigravity_hook_relay.h"
#include "state/agent_state.h"
#include "supervision/scheduled_task_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

}  // namespace

// ---- account ----

void AgentCoordinator::signIn(AuthProvider provider) {
    const std::uint64_t attempt = ++signInAttempt_;
    if (const auto problems = deps_.config.addressProblems(); !problems.empty()) {
        for (const auto& problem : problems) coordinatorLog("Not signing in: " + problem);
        state_.setAuthError(problems.front());
        return;
    }
    state_.setAuthError(std::nullopt);
    const std::string name(account::toText(provider));
    analytics("auth_started", {{"auth_provider", name}});
    auto service = provider == AuthProvider::apple ? deps_.appleAuth : deps_.googleAuth;
    // One sign-in at a time: another service's attempt ends here, so its late success can
    // neither store its login nor take over.
    for (const auto& other : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (other && other != service) other->cancelSignIn();
    if (!service) return;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    service->signIn([weak, service, name, attempt](core::Expected<account::AuthCredentials, account::SignInError> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) {
            coordinatorLog("Sign-in failed: " + result.error().description);
            self->analytics("auth_failed", {{"auth_provider", name}, {"error_code", result.error().description}});
            // A later attempt took over: what is on screen and the browser's landing page are its own.
            if (attempt != self->signInAttempt_) return;
            self->state_.setAuthError(result.error().description);
            self->authService_->finishSignInRedirect(std::nullopt);
            return;
        }
        // Nor does a superseded attempt's success take anything over.
        if (attempt != self->signInAttempt_) return;
        const auto& credentials = *result;
        // A preparation under way was made for the previous service: the worker's next connect
        // starts afresh and the signalling service forgets its cached token.
        self->signaling_->setFirebaseToken(std::nullopt);
        self->authService_ = service;
        self->screenshotUpload_->setAuthService(service);
        self->state_.setIsSignedIn(true);
        self->state_.setUserEmail(credentials.email);
        self->state_.setUserDisplayName(credentials.displayName);
        const std::string provider(account::toText(credentials.provider));
        coordinatorLog("Sign-in complete (" + provider + ") — uid: " + credentials.uid);
        self->analytics("auth_success", {{"auth_provider", provider}});
        self->signaling_->setUid(credentials.uid);
        self->registerDeviceForUid(credentials.uid, std::nullopt);
    });
}

void AgentCoordinator::registerDeviceForUid(const std::string& uid, const std::optional<std::string>& alias) {
    coordinatorLog("registerDeviceForUid — uid: " + uid + ", deviceId: " + state_.deviceId());
    aliasProjectionRevision_ = core::uuidUpper();
    state_.setDeviceAlias(alias.value_or(std::string()));
    signaling_->setDeviceAlias(alias);
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    if (cloud_) {
        cloud_->registerDevice(state_.deviceId(), state_.machineName(), alias, uid);
        cloud_->syncLanguage(uid);
        cloud_->startUserDocPolling(uid, [weak](const std::string& code) {
            if (auto self = weak.lock()) self->languageChanged(code);
        });
    }
    state_.setIsDeviceRegistered(true);
    coordinatorLog("Device registered with alias: " + alias.value_or("(none)"));
    analytics("signaling_connected");
    connectWorker();
    if (!cloud_) {
        finishRedirect(std::nullopt);
        return;
    }
    cloud_->createDeviceHandoff(uid, state_.deviceId(), state_.machineName(),
                                [weak](std::optional<std::string> token) {
                                    if (auto self = weak.lock()) self->finishRedirect(token);
                                });
}

std::optional<std::string> AgentCoordinator::handoffAddress(const std::optional<std::string>& token) const {
    if (!token) return std::nullopt;
    const std::string address = deps_.config.sessionBaseURL() + "/handoff?t=" + *token;
    if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return std::nullopt;
    return address;
}

void AgentCoordinator::finishRedirect(const std::optional<std::string>& token) {
    authService_->finishSignInRedirect(handoffAddress(token));
}

void AgentCoordinator::triggerDeviceHandoff() {
    const auto uid = authService_->uid();
    if (!uid || !cloud_) return;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    cloud_->createDeviceHandoff(*uid, state_.deviceId(), state_.machineName(), [weak](std::optional<std::string> token) {
        if (!token) return;
        auto self = weak.lock();
        if (!self) return;
        self->deps_.scheduler.post([weak, token] {
            auto self = weak.lock();
            if (!self) return;
            if (const auto address = self->handoffAddress(token); address && self->deps_.openURL)
                self->deps_.openURL(*address);
        });
    });
}

void AgentCoordinator::updateUserLanguage(const std::string& uid, const std::string& language) {
    if (cloud_) cloud_->updateLanguage(uid, language);
}

void AgentCoordinator::connectFromUI() {
    if (!(state_.isSignedIn() && state_.isDeviceRegistered())) {
        coordinatorLog("Cannot connect manually — device not registered");
        return;
    }
    coordinatorLog("Manual connect triggered from UI");
    analytics("signaling_connected");
    connectWorker();
}

void AgentCoordinator::signOut() {
    // The old account's jobs must not linger in the view or telemetry until the next tick.
    forgetSupervisedJobView();
    if (cloud_) cloud_->stopUserDocPolling();
    if (cloud_ && authService_->isSignedIn()) cloud_->updatePresence(state_.deviceId());
    deps_.input.releaseHeldInput();
    worker_->disconnect(true);
    for (const auto& service : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (service) service->signOut();
    state_.setIsSignedIn(false);
    state_.setUserEmail(std::nullopt);
    state_.setUserDisplayName(std::nullopt);
    state_.setIsDeviceRegistered(false);
    state_.setSessionId(std::nullopt);
    connection_.lastKnownSessionId.reset();
    mirrorConnection();
    signaling_->setUid(std::nullopt);
    // The account's reminders and their timers end with it.
    if (scheduledTasks_) scheduledTasks_->dropAll();
    coordinatorLog("Signed out and disconnected");
}

}  // namespace vantorel::coordinator
