#pragma once
// CoordinatorSession: what several handler families read and the coordinator owns — the
// signalling connection (requests bind to its read context; the unbound send is for what answers
// no request), its authority and its inbound routing, the active sign-in service, the screen epoch
// and lock state, the action history, the folder grants and file launcher, and the scheduler,
// clock, application state and analytics. The families hold it by reference, or share it where
// their work outlives a call. Each field has one writer: the coordinator's wiring and its
// screen-lock observer, except the active sign-in service, which only the account family chooses.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "coordinator/action_history_service.h"
#include "signaling/connection_authority.h"
#include "signaling/signaling_router.h"
#include "signaling/signaling_service.h"

namespace vantorel::account {
class AuthService;
}
namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class Clock;
class Scheduler;
}  // namespace vantorel::core
namespace vantorel::files {
class BookmarkManager;
class FileLauncherService;
}  // namespace vantorel::files
namespace vantorel::platform {
class ScreenLockState;
}
namespace vantorel::state {
class AgentState;
}

namespace vantorel::coordinator {

class CoordinatorSession {
public:
    using Analytics = std::function<void(const std::string& name, const std::map<std::string, std::string>& parameters)>;
    using ScreenLocked = std::function<bool()>;

    CoordinatorSession(core::Scheduler& scheduler, const core::Clock& clock, state::AgentState& state,
                       const config::Config& config, Analytics analytics, ScreenLocked screenLocked);
    ~CoordinatorSession();
    CoordinatorSession(const CoordinatorSession&) = delete;
    CoordinatorSession& operator=(const CoordinatorSession&) = delete;

    core::Scheduler& scheduler;
    const core::Clock& clock;
    state::AgentState& state;
    const config::Config& config;

    // Built at wiring, in this order (and dropped in the reverse): the connection, its authority,
    // and the routing that binds every request to the connection's read context as it arrives.
    std::unique_ptr<signaling::SignalingService> signaling;
    std::unique_ptr<signaling::ConnectionAuthority> authority;
    std::unique_ptr<signaling::SignalingRouter> router;
    // The sign-in service active now, and a view that always forwards to it (the cloud documents
    // and the worker keep the view, so a sign-in with another provider reaches them).
    const std::shared_ptr<account::AuthService>& auth() const { return auth_; }
    account::AuthService& activeAuth();
    // Renewed at every lock and unlock: a request asked before it changed no longer holds.
    std::string screenEpoch;
    ActionHistoryService history;
    // The folder grants and the file search; null until the composition root plugs them in.
    std::shared_ptr<files::BookmarkManager> bookmarks;
    std::shared_ptr<files::FileLauncherService> fileLauncher;

    // What answers no request (telemetry, presence, unasked pushes); answers go through their Request.
    template <typename P>
    void send(protocol::MessageType type, P payload) {
        signaling->send(type, std::move(payload));
    }
    static void reply(const signaling::Request& r, protocol::ActionResultPayload payload);
    // The session's screen lock as logind reports it; false when it cannot be read.
    bool screenLocked() const { return screenLocked_ && screenLocked_(); }
    void presenceSync() const;
    // Milliseconds since `startedAt` (uptime), as a reply's durationMs.
    double elapsedSince(std::int64_t startedAt) const;
    void analytics(const std::string& name, const std::map<std::string, std::string>& parameters = {}) const;

private:
    class ActiveAuth;
    // Chosen at construction and replaced by a successful sign-in (the account family's).
    friend class CoordinatorAccount;
    std::shared_ptr<account::AuthService> auth_;
    Analytics analytics_;
    ScreenLocked screenLocked_;
    std::unique_ptr<ActiveAuth> activeAuth_;
};

}  // namespace vantorel::coordinator
