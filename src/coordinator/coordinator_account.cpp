// The account family: sign-in and sign-out, device registration, the browser handoff, the
// language and the hook relay's tick.
#include "coordinator/coordinator_account.h"

#include "account/auth_service.h"
#include "config/config.h"
#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_session.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "integrations/antigravity_hook_relay.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

}  // namespace

CoordinatorAccount::CoordinatorAccount(CoordinatorSession& session, Dependencies dependencies)
    : session_(session), deps_(std::move(dependencies)), aliasProjectionRevision_(core::uuidUpper()) {
    // The first service holding stored credentials is active; Google when none does.
    session_.auth_ = deps_.googleAuth;
    for (const auto& candidate : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (candidate && candidate->isSignedIn()) {
            session_.auth_ = candidate;
            break;
        }
}

CoordinatorAccount::~CoordinatorAccount() = default;

void CoordinatorAccount::wire(std::shared_ptr<CloudDocuments> cloud, Hooks hooks) {
    cloud_ = std::move(cloud);
    hooks_ = std::move(hooks);
}

void CoordinatorAccount::resume() {
    hooks_.connect();
    const auto uid = session_.auth()->uid();
    if (!uid || !cloud_) return;
    const auto& state = session_.state;
    const auto& alias = state.deviceAlias();
    cloud_->registerDevice(state.deviceId(), state.machineName(),
                           alias.empty() ? std::nullopt : std::optional<std::string>(alias), *uid);
    const std::weak_ptr<CoordinatorAccount> weak = weak_from_this();
    cloud_->startUserDocPolling(*uid, [weak](const std::string& code) {
        if (auto self = weak.lock()) self->languageChanged(code);
    });
}

void CoordinatorAccount::pollAntigravityHooks() {
    auto& state = session_.state;
    if (!state.isSignedIn() || !state.isDeviceRegistered()) return;
    const auto uid = session_.auth()->uid();
    if (!uid) return;
    const std::string deviceId = state.deviceId();
    const std::weak_ptr<CoordinatorAccount> weak = weak_from_this();
    auto stillCurrent = [weak, deviceId, uid = *uid] {
        const auto self = weak.lock();
        if (!self) return false;
        const auto& state = self->session_.state;
        return state.isSignedIn() && state.isDeviceRegistered() && state.deviceId() == deviceId &&
               self->session_.auth()->uid() == uid;
    };
    if (!antigravityHooks_ || antigravityHooks_->isSending()) return;
    // The relay checks the account again, reads the installation and takes the next event.
    antigravityHooks_->poll(session_.activeAuth(), deviceId, std::move(stillCurrent));
}

void CoordinatorAccount::shutdown() {
    if (antigravityHooks_ && antigravityHooks_->isSending()) antigravityHooks_->cancel();
}

void CoordinatorAccount::userSettingsUpdated(const protocol::UserSettingsUpdatedPayload& p) {
    coordinatorLog("USER_SETTINGS_UPDATED received — lang=" + p.language);
    const std::string current = deps_.currentLanguage ? deps_.currentLanguage() : std::string();
    if (current == p.language) return;
    if (deps_.setCurrentLanguage) deps_.setCurrentLanguage(p.language);
    coordinatorLog("Language synced via push: " + current + " → " + p.language);
}

void CoordinatorAccount::languageChanged(const std::string& code) {
    if (deps_.setCurrentLanguage) deps_.setCurrentLanguage(code);
    coordinatorLog("Language synced from Firestore: " + code);
}

// ---- account ----

void CoordinatorAccount::signIn(account::AuthProvider provider) {
    const std::uint64_t attempt = ++signInAttempt_;
    if (const auto problems = session_.config.addressProblems(); !problems.empty()) {
        for (const auto& problem : problems) coordinatorLog("Not signing in: " + problem);
        session_.state.setAuthError(problems.front());
        return;
    }
    session_.state.setAuthError(std::nullopt);
    const std::string name(account::toText(provider));
    session_.analytics("auth_started", {{"auth_provider", name}});
    auto service = provider == account::AuthProvider::apple ? deps_.appleAuth : deps_.googleAuth;
    // One sign-in at a time: another service's attempt ends here, so its late success can
    // neither store its login nor take over.
    for (const auto& other : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (other && other != service) other->cancelSignIn();
    if (!service) return;
    const std::weak_ptr<CoordinatorAccount> weak = weak_from_this();
    service->signIn([weak, service, name, attempt](core::Expected<account::AuthCredentials, account::SignInError> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) {
            coordinatorLog("Sign-in failed: " + result.error().description);
            self->session_.analytics("auth_failed", {{"auth_provider", name}, {"error_code", result.error().description}});
            // A later attempt took over: what is on screen and the browser's landing page are its own.
            if (attempt != self->signInAttempt_) return;
            self->session_.state.setAuthError(result.error().description);
            self->session_.auth()->finishSignInRedirect(std::nullopt);
            return;
        }
        // Nor does a superseded attempt's success take anything over.
        if (attempt != self->signInAttempt_) return;
        const auto& credentials = *result;
        // Another account: nothing the previous one reached stays with this one.
        if (self->session_.signaling->uid() != credentials.uid) self->hooks_.endAccountReach();
        // A preparation under way was made for the previous service: the worker's next connect
        // starts afresh and the signalling service forgets its cached token.
        self->session_.signaling->setFirebaseToken(std::nullopt);
        self->session_.auth_ = service;
        if (self->hooks_.activeAuthChanged) self->hooks_.activeAuthChanged(service);
        self->session_.state.setIsSignedIn(true);
        self->session_.state.setUserEmail(credentials.email);
        self->session_.state.setUserDisplayName(credentials.displayName);
        const std::string provider(account::toText(credentials.provider));
        coordinatorLog("Sign-in complete (" + provider + ") — uid: " + credentials.uid);
        self->session_.analytics("auth_success", {{"auth_provider", provider}});
        self->session_.signaling->setUid(credentials.uid);
        self->registerDeviceForUid(credentials.uid, std::nullopt);
    });
}

void CoordinatorAccount::registerDeviceForUid(const std::string& uid, const std::optional<std::string>& alias) {
    coordinatorLog("registerDeviceForUid — uid: " + uid + ", deviceId: " + session_.state.deviceId());
    aliasProjectionRevision_ = core::uuidUpper();
    session_.state.setDeviceAlias(alias.value_or(std::string()));
    session_.signaling->setDeviceAlias(alias);
    const std::weak_ptr<CoordinatorAccount> weak = weak_from_this();
    if (cloud_) {
        cloud_->registerDevice(session_.state.deviceId(), session_.state.machineName(), alias, uid);
        cloud_->syncLanguage(uid);
        cloud_->startUserDocPolling(uid, [weak](const std::string& code) {
            if (auto self = weak.lock()) self->languageChanged(code);
        });
    }
    session_.state.setIsDeviceRegistered(true);
    coordinatorLog("Device registered with alias: " + alias.value_or("(none)"));
    session_.analytics("signaling_connected");
    hooks_.connect();
    if (!cloud_) {
        finishRedirect(std::nullopt);
        return;
    }
    cloud_->createDeviceHandoff(uid, session_.state.deviceId(), session_.state.machineName(),
                                [weak](std::optional<std::string> token) {
                                    if (auto self = weak.lock()) self->finishRedirect(token);
                                });
}

void CoordinatorAccount::renameStarted(const std::string& revision) { aliasProjectionRevision_ = revision; }

void CoordinatorAccount::renameCommitted(const std::string& revision, const std::string& name) {
    if (aliasProjectionRevision_ != revision) return;
    session_.state.setDeviceAlias(name);
    session_.signaling->setDeviceAlias(name);
}

std::optional<std::string> CoordinatorAccount::handoffAddress(const std::optional<std::string>& token) const {
    if (!token) return std::nullopt;
    const std::string address = session_.config.sessionBaseURL() + "/handoff?t=" + *token;
    if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return std::nullopt;
    return address;
}

void CoordinatorAccount::finishRedirect(const std::optional<std::string>& token) {
    session_.auth()->finishSignInRedirect(handoffAddress(token));
}

void CoordinatorAccount::triggerDeviceHandoff() {
    const auto uid = session_.auth()->uid();
    if (!uid || !cloud_) return;
    const std::weak_ptr<CoordinatorAccount> weak = weak_from_this();
    cloud_->createDeviceHandoff(*uid, session_.state.deviceId(), session_.state.machineName(), [weak](std::optional<std::string> token) {
        if (!token) return;
        auto self = weak.lock();
        if (!self) return;
        self->session_.scheduler.post([weak, token] {
            auto self = weak.lock();
            if (!self) return;
            if (const auto address = self->handoffAddress(token); address && self->deps_.openURL)
                self->deps_.openURL(*address);
        });
    });
}

void CoordinatorAccount::updateUserLanguage(const std::string& uid, const std::string& language) {
    if (cloud_) cloud_->updateLanguage(uid, language);
}

void CoordinatorAccount::connectFromUI() {
    if (!(session_.state.isSignedIn() && session_.state.isDeviceRegistered())) {
        coordinatorLog("Cannot connect manually — device not registered");
        return;
    }
    coordinatorLog("Manual connect triggered from UI");
    session_.analytics("signaling_connected");
    hooks_.connect();
}

void CoordinatorAccount::signOut() {
    // A sign-in under way, a redemption in flight included, is superseded: its late outcome
    // changes nothing (the services' sign-out ends their own part of it).
    ++signInAttempt_;
    hooks_.forgetAccountView();
    hooks_.endAccountReach();
    if (cloud_) cloud_->stopUserDocPolling();
    if (cloud_ && session_.auth()->isSignedIn()) cloud_->updatePresence(session_.state.deviceId());
    hooks_.disconnect();
    for (const auto& service : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (service) service->signOut();
    session_.state.setIsSignedIn(false);
    session_.state.setUserEmail(std::nullopt);
    session_.state.setUserDisplayName(std::nullopt);
    session_.state.setIsDeviceRegistered(false);
    session_.state.setSessionId(std::nullopt);
    hooks_.forgetSession();
    session_.signaling->setUid(std::nullopt);
    hooks_.dropReminders();
    coordinatorLog("Signed out and disconnected");
}

}  // namespace vantorel::coordinator
