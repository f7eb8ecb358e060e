// The process entry's agent, put together from a composition root with no display and no control
// plane: it starts signed out, reports its permissions, asks for a sign-in and says goodbye.
#include "app/agent_application.h"

#include <gtest/gtest.h>

#include "app/composition_root.h"
#include "core/log.h"
#include "state/agent_state.h"
#include "support/event_loop.h"
#include "support/temp_home.h"

namespace vantorel::app {
namespace {

TEST(AgentApplication, StartsSignedOutAndShutsDownOnce) {
    vantorel::testing::TempDir home;
    // Every address is a closed loopback port: nothing leaves the machine.
    auto root = CompositionRoot::build({{{"HOME", home.path()},
                                         {"APP_ENV", "local"},
                                         {"SIGNALING_URL", "ws://127.0.0.1:9/ws"},
                                         {"SESSION_BASE_URL", "http://127.0.0.1:9"},
                                         {"CONTROL_PLANE_URL", "http://127.0.0.1:9"},
                                         {"IDENTITY_SERVICE_URL", "http://127.0.0.1:9"},
                                         {"SECURE_TOKEN_URL", "http://127.0.0.1:9"},
                                         {"DOCUMENT_SERVICE_URL", "http://127.0.0.1:9"},
                                         {"ANALYTICS_URL", "http://127.0.0.1:9"}},
                                        std::nullopt});
    ASSERT_TRUE(root) << root.error();
    core::LogCapture logs;
    AgentApplication agent(**root);
    EXPECT_FALSE(agent.state().isSignedIn());
    EXPECT_EQ(agent.state().deviceId(), (*root)->account().deviceIdentity->deviceId());

    agent.start();
    EXPECT_TRUE(logs.contains("[Coordinator] Starting Agent..."));
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting AGENT_READY"));
    EXPECT_TRUE(logs.contains("[AgentState] Connection status → Disconnected"));
    EXPECT_TRUE(logs.contains("[Coordinator] Waiting for user to sign in and register before connecting."));
    EXPECT_EQ(agent.state().connectionStatus(), state::ConnectionStatus::disconnected);
    EXPECT_EQ((*root)->defaults().boolValue("HasLaunchedBefore"), true);
    vantorel::testing::waitUntil([] { return false; }, 200);

    agent.shutdown();
    agent.shutdown();
    EXPECT_EQ(logs.count("[Coordinator] Teardown complete. Goodbye."), 1u);
}

}  // namespace
}  // namespace vantorel::app
