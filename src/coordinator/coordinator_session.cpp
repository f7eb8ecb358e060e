#include "coordinator/coordinator_session.h"

#include <algorithm>

#include "account/auth_service.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

class CoordinatorSession::ActiveAuth final : public account::AuthService {
public:
    explicit ActiveAuth(CoordinatorSession& owner) : owner_(owner) {}
    const std::optional<account::AuthCredentials>& credentials() const override { return owner_.auth_->credentials(); }
    void signIn(account::SignInCompletion completion) override { owner_.auth_->signIn(std::move(completion)); }
    void signOut() override { owner_.auth_->signOut(); }
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        owner_.auth_->getValidFirebaseToken(std::move(completion));
    }
    void finishSignInRedirect(const std::optional<std::string>& address) override {
        owner_.auth_->finishSignInRedirect(address);
    }

private:
    CoordinatorSession& owner_;
};

CoordinatorSession::CoordinatorSession(core::Scheduler& scheduler, const core::Clock& clock, state::AgentState& state,
                                       const config::Config& config, Analytics analytics, ScreenLocked screenLocked)
    : scheduler(scheduler),
      clock(clock),
      state(state),
      config(config),
      screenEpoch(core::uuidUpper()),
      history(clock),
      analytics_(std::move(analytics)),
      screenLocked_(std::move(screenLocked)),
      activeAuth_(std::make_unique<ActiveAuth>(*this)) {}

CoordinatorSession::~CoordinatorSession() = default;

account::AuthService& CoordinatorSession::activeAuth() { return *activeAuth_; }

void CoordinatorSession::reply(const signaling::Request& r, protocol::ActionResultPayload payload) {
    r.answer(protocol::MessageType::actionResult, std::move(payload));
}

void CoordinatorSession::presenceSync() const {
    if (state.onPresenceSyncNeeded) state.onPresenceSyncNeeded();
}

double CoordinatorSession::elapsedSince(std::int64_t startedAt) const {
    return static_cast<double>(std::max<std::int64_t>(0, clock.uptimeMillis() - startedAt));
}

void CoordinatorSession::analytics(const std::string& name, const std::map<std::string, std::string>& parameters) const {
    if (analytics_) analytics_(name, parameters);
}

}  // namespace vantorel::coordinator
