// The connection worker following logind's sleep notices from python3-dbusmock, with the rest on
// fakes and virtual time.
#include <gtest/gtest.h>

#include "account/auth_service.h"
#include "connection_fixture.h"
#include "platform/linux/logind_presence.h"
#include "signaling/agent_worker.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"

namespace vantorel::signaling {
namespace {

using namespace std::chrono_literals;

class SignedInOwner final : public account::AuthService {
public:
    SignedInOwner() {
        account::AuthCredentials c;
        c.uid = "owner-1";
        creds_ = c;
    }
    const std::optional<account::AuthCredentials>& credentials() const override { return creds_; }
    void signIn(account::SignInCompletion) override {}
    void signOut() override {}
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        ++requests;
        completion(std::string("id-token"));
    }
    void finishSignInRedirect(const std::optional<std::string>&) override {}
    int requests = 0;

private:
    std::optional<account::AuthCredentials> creds_;
};

class AgentWorkerLogind : public vantorel::testing::ConnectionFixture {};

TEST_F(AgentWorkerLogind, PrepareForSleepDisconnectsAndItsEndReconnectsAfterTwoSeconds) {
    vantorel::testing::LogindMockBus bus;
    ASSERT_TRUE(bus.ok()) << bus.failure().toStdString();
    platform::LogindSleepWakeMonitor monitor(bus.address());
    ASSERT_TRUE(monitor.isListening());
    AgentConnectionState state;
    state.deviceId = "device-1";
    SignedInOwner auth;
    auto worker = AgentWorker::create(state, *service, auth, scheduler, {}, AgentWorkerPlatform{&monitor},
                                      {}, [](auto, auto) {});
    worker->connect(true);
    scheduler.runPending();
    proofs->complete(0, kProofText);
    sockets.last().deliver(socket_event::Connected{});
    deliver(envelope("SESSION_CREATED", kSession, "server", {{"agentId", "d"}, {"clientId", "o"}}));
    scheduler.runPending();
    ASSERT_EQ(state.connectionStatus, ConnectionStatus::connected);

    ASSERT_TRUE(bus.emitPrepareForSleep(true));
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return worker->isSleeping(); }));
    EXPECT_TRUE(logs.contains("[AgentWorker] 💤 System going to sleep — proactively disconnecting"));
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::sleeping);
    EXPECT_EQ(sockets.last().closes, std::vector<int>{1000});

    ASSERT_TRUE(bus.emitPrepareForSleep(false));
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !worker->isSleeping(); }));
    const int requests = auth.requests;
    scheduler.advance(1999ms);
    EXPECT_FALSE(logs.contains("Reconnecting after wake"));
    scheduler.advance(1ms);
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[AgentWorker] ☀️ Reconnecting after wake"));
    EXPECT_EQ(auth.requests, requests + 1);
}

}  // namespace
}  // namespace vantorel::signaling
