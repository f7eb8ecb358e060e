#pragma once
// The account family: the active sign-in service, sign-in and sign-out, device registration and
// the device alias shown locally, the browser hand-off, the interface language
// ("USER_SETTINGS_UPDATED") and the hook relay's tick. Only the latest sign-in attempt takes over.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_credentials.h"
#include "protocol/session_payloads.h"

namespace vantorel::account {
class AuthService;
}
namespace vantorel::integrations {
class AntigravityHookRelay;
}

namespace vantorel::coordinator {

class CloudDocuments;
class CoordinatorSession;

class CoordinatorAccount : public std::enable_shared_from_this<CoordinatorAccount> {
public:
    struct Dependencies {
        // The three sign-in services.
        std::shared_ptr<account::AuthService> googleAuth;
        std::shared_ptr<account::AuthService> appleAuth;
        std::shared_ptr<account::AuthService> emailAuth;
        std::function<std::string()> currentLanguage;
        std::function<void(const std::string&)> setCurrentLanguage;
        std::function<void(const std::string&)> openURL;
    };
    // What the account does to the connection and the other families, in the order sign-out uses them.
    struct Hooks {
        std::function<void()> connect;
        // Nothing of the old account stays in the job view or telemetry until the next tick.
        std::function<void()> forgetAccountView;
        // What the old account reached ends: every viewer peer of its offers, the stream its
        // requests keep running with the stream idle timer, and the data channel's pending answers.
        std::function<void()> endAccountReach;
        // The viewer's held input is released and the worker disconnects.
        std::function<void()> disconnect;
        // The connection forgets its last session and the state mirrors it.
        std::function<void()> forgetSession;
        // The account's reminders and their timers end with it.
        std::function<void()> dropReminders;
        // Another sign-in service became the active one.
        std::function<void(const std::shared_ptr<account::AuthService>&)> activeAuthChanged;
    };

    // Makes the first of the three services that holds stored credentials the active one (Google
    // when none does).
    CoordinatorAccount(CoordinatorSession& session, Dependencies dependencies);
    ~CoordinatorAccount();
    // The cloud documents (over the session's active sign-in view) and the hooks; set at wiring.
    void wire(std::shared_ptr<CloudDocuments> cloud, Hooks hooks);

    // The relay of the Antigravity plugin's hook events, polled on the 5-second tick that start()
    // begins; set before start(). Null: nothing is relayed.
    void setAntigravityHookRelay(std::shared_ptr<integrations::AntigravityHookRelay> relay) {
        antigravityHooks_ = std::move(relay);
    }
    integrations::AntigravityHookRelay* antigravityHooks() const { return antigravityHooks_.get(); }

    // At start with a signed-in, registered device: connects, registers and polls the user document.
    void resume();
    // A hook event in flight stays in the inbox for the next run.
    void shutdown();

    void signIn(account::AuthProvider provider);
    void signOut();
    void registerDeviceForUid(const std::string& uid, const std::optional<std::string>& alias);
    void triggerDeviceHandoff();
    void connectFromUI();
    // The account menu's language choice, stored in the owner's user document.
    void updateUserLanguage(const std::string& uid, const std::string& language);
    // One tick of the hook relay: signed in with a registered device, at most one send at a time.
    void pollAntigravityHooks();
    // "USER_SETTINGS_UPDATED": the language pushed by the cloud.
    void userSettingsUpdated(const protocol::UserSettingsUpdatedPayload& p);
    // A device rename under `revision` started: the alias shown locally follows it from now on.
    void renameStarted(const std::string& revision);
    // The rename under `revision` was written: its name becomes the alias shown locally, unless a
    // later rename or a device registration took over.
    void renameCommitted(const std::string& revision, const std::string& name);

private:
    void languageChanged(const std::string& code);
    void finishRedirect(const std::optional<std::string>& token);
    std::optional<std::string> handoffAddress(const std::optional<std::string>& token) const;

    CoordinatorSession& session_;
    Dependencies deps_;
    Hooks hooks_;
    std::shared_ptr<CloudDocuments> cloud_;
    std::shared_ptr<integrations::AntigravityHookRelay> antigravityHooks_;
    // Which projection of the device alias is shown locally: renewed by every registration and by
    // the start of a rename, compared when a rename commits.
    std::string aliasProjectionRevision_;
    // Numbers the sign-in attempts: only the latest one may report its failure. A sign-out
    // supersedes the attempt under way.
    std::uint64_t signInAttempt_ = 0;
};

}  // namespace vantorel::coordinator
