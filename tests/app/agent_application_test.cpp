// The process entry's agent, put together from a composition root with no display and no control
// plane: it starts signed out, reports its permissions, waits for the owner to sign in (no browser
// sign-in starts by itself) and says goodbye.
#include "app/agent_application.h"

#include <gtest/gtest.h>

#include "app/composition_root.h"
#include "coordinator/agent_coordinator.h"
#include "core/log.h"
#include "desktop/app_launcher_service.h"
#include "input/vm_human_session.h"
#include "media/webrtc_service.h"
#include "state/agent_state.h"
#include "support/event_loop.h"
#include "support/temp_home.h"

namespace vantorel::app {
namespace {

// Every address is a closed loopback port: nothing leaves the machine.
std::map<std::string, std::string> closedEnvironment(const vantorel::testing::TempDir& home) {
    return {{"HOME", home.path()},
            {"APP_ENV", "local"},
            {"SIGNALING_URL", "ws://127.0.0.1:9/ws"},
            {"SESSION_BASE_URL", "http://127.0.0.1:9"},
            {"CONTROL_PLANE_URL", "http://127.0.0.1:9"},
            {"IDENTITY_SERVICE_URL", "http://127.0.0.1:9"},
            {"SECURE_TOKEN_URL", "http://127.0.0.1:9"},
            {"DOCUMENT_SERVICE_URL", "http://127.0.0.1:9"},
            {"ANALYTICS_URL", "http://127.0.0.1:9"}};
}

constexpr const char* kNoRelayLine = "[App] No RELAY_HOST configured — viewer-machine sessions are off";

TEST(AgentApplication, StartsSignedOutAndShutsDownOnce) {
    vantorel::testing::TempDir home;
    auto root = CompositionRoot::build({closedEnvironment(home), std::nullopt});
    ASSERT_TRUE(root) << root.error();
    core::LogCapture logs;
    AgentApplication agent(**root);
    EXPECT_EQ(logs.count(kNoRelayLine), 1u);
    EXPECT_FALSE(agent.state().isSignedIn());
    EXPECT_EQ(agent.state().deviceId(), (*root)->account().deviceIdentity->deviceId());

    agent.start();
    EXPECT_TRUE(logs.contains("[Coordinator] Starting Agent..."));
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting AGENT_READY"));
    EXPECT_TRUE(logs.contains("[AgentState] Connection status → Disconnected"));
    EXPECT_TRUE(logs.contains("[Coordinator] Waiting for user to sign in and register before connecting."));
    EXPECT_EQ(agent.state().connectionStatus(), state::ConnectionStatus::disconnected);
    EXPECT_EQ((*root)->defaults().boolValue("HasLaunchedBefore"), true);
    // The installed catalogue is built in the background, here without a GUI application.
    ASSERT_TRUE(agent.apps());
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return agent.apps()->warmupCompleted(); }));
    vantorel::testing::waitUntil([] { return false; }, 200);

    agent.shutdown();
    agent.shutdown();
    EXPECT_EQ(logs.count("[Coordinator] Teardown complete. Goodbye."), 1u);
}

// The configured relay host reaches both checks of a viewer-machine session: the signalling
// service's, before an offer is routed, and the WebRTC service's, before a peer is built.
// Local mode serves this machine only, so the link it gives out is the loopback one whatever
// network addresses the machine has.
TEST(AgentApplication, ALocalRunsSessionLinkIsTheLoopbackOne) {
    vantorel::testing::TempDir home;
    auto root = CompositionRoot::build({closedEnvironment(home), std::nullopt});
    ASSERT_TRUE(root) << root.error();
    AgentApplication agent(**root);
    agent.state().updateSession(std::string("s-7"));
    EXPECT_EQ(agent.state().networkSessionURL(), "http://127.0.0.1:3000/s-7");
}

TEST(AgentApplication, TheConfiguredRelayHostAdmitsViewerMachineSessions) {
    vantorel::testing::TempDir home;
    auto environment = closedEnvironment(home);
    environment["RELAY_HOST"] = "relay.example.test";
    auto root = CompositionRoot::build({environment, std::nullopt});
    ASSERT_TRUE(root) << root.error();
    core::LogCapture logs;
    AgentApplication agent(**root);
    EXPECT_EQ(logs.count(kNoRelayLine), 0u);

    const std::int64_t now = (*root)->clock().wallMillis();
    const std::int64_t expires = (now / 1000 + 120) * 1000;
    protocol::VmHumanSession session;
    session.controllerId = "0b6e4c1d-7f2a-4e39-b1c8-5d6e7f809a1b";
    session.validUntil = now + 30'000;
    session.relay.attemptId = "6f1c2a44-1b9e-4c3d-8e2f-0a1b2c3d4e5f";
    session.relay.issuedAt = now - 1'000;
    session.relay.expiresAt = expires;
    session.relay.iceServers = {{input::relayAddresses("relay.example.test"),
                                 std::to_string(expires / 1000) + ":abcdefghijklmnopqrstuvwxyz012_-9",
                                 "AAECAwQFBgcICQoLDA0ODxAREhM="}};
    const auto& decoders = agent.coordinator().inboundDecoders();
    ASSERT_TRUE(decoders.vmSession);
    EXPECT_TRUE(decoders.vmSession(session, now));
    const auto& checks = agent.webrtc().vmSessionChecks();
    ASSERT_TRUE(checks.validate && checks.validateRelay);
    EXPECT_TRUE(checks.validate(session, static_cast<double>(now)));
    EXPECT_TRUE(checks.validateRelay(session.relay, static_cast<double>(now)));

    // Another host's relay stays refused.
    session.relay.iceServers[0].urls = input::relayAddresses("relay.elsewhere.test");
    EXPECT_FALSE(decoders.vmSession(session, now));
    EXPECT_FALSE(checks.validate(session, static_cast<double>(now)));
    agent.shutdown();
}

}  // namespace
}  // namespace vantorel::app
