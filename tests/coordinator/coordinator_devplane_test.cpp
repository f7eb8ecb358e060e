// The coordinator against devplane as its own process: the browser sign-in (the page's redirect is
// followed by hand, as a browser would), registration, the signalling connection and the shutdown
// telemetry, with the real account, signalling and proof services on the Qt event loop.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/log.h"
#include "devplane_rig.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

constexpr char kCoordinatorProject[] = "demo-coordinator";

class CoordinatorDevplane : public DevplaneSuite<kCoordinatorProject> {};

TEST_F(CoordinatorDevplane, SignsInRegistersConnectsAndSaysGoodbye) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kCoordinatorProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-DEVICE-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);

    coordinator->start();
    EXPECT_TRUE(logs.contains("[Coordinator] Waiting for user to sign in and register before connecting."));
    coordinator->signIn(account::AuthProvider::google);
    ASSERT_TRUE(waitUntil([&] { return !rig.workspace->opened.empty(); }));

    // The browser: devplane's page answers with the redirect back to the agent, which is followed.
    const auto page = httpRequest("GET", QString::fromStdString(rig.workspace->opened.front()));
    ASSERT_EQ(page.status, 302);
    const auto back = httpRequest("GET", QString::fromUtf8(page.location));
    EXPECT_GT(back.status, 0);

    const auto start = clock.uptimeMillis();
    ASSERT_TRUE(waitUntil([&] { return state.connectionStatus() == state::ConnectionStatus::connected; }, 15000))
        << devplane->output().toStdString();
    std::cout << "[Measure] sign-in to connected: " << (clock.uptimeMillis() - start) << " ms\n";
    EXPECT_TRUE(state.isSignedIn());
    EXPECT_TRUE(state.isDeviceRegistered());
    EXPECT_TRUE(state.sessionId().has_value());

    coordinator->shutdown();
    EXPECT_TRUE(logs.contains("[Coordinator] Teardown complete. Goodbye."));
    bool offline = false, shutdownEvent = false;
    ASSERT_TRUE(waitUntil([&] {
        const auto answer = devplane->signalingReceived();
        const auto messages = QJsonDocument::fromJson(answer.body).object()["messages"].toArray();
        for (const auto& m : messages) {
            const auto text = m.toString();
            offline = offline || (text.contains("DEVICE_TELEMETRY") && text.contains("\"offline\""));
            shutdownEvent = shutdownEvent || text.contains("device_shutdown");
        }
        return offline && shutdownEvent;
    }));
    coordinator.reset();

    // The next run: the stored sign-in connects at start, with no browser and no prompt.
    state::AgentState next({rig.config, "COORD-DEVICE-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    const auto opened = rig.workspace->opened.size();
    const auto launched = clock.uptimeMillis();
    auto restored = rig.makeCoordinator(next);
    EXPECT_TRUE(next.isSignedIn());
    restored->start();
    ASSERT_TRUE(waitUntil([&] { return next.connectionStatus() == state::ConnectionStatus::connected; }, 15000))
        << devplane->output().toStdString();
    std::cout << "[Measure] signed-in start to connected: " << (clock.uptimeMillis() - launched) << " ms\n";
    EXPECT_EQ(rig.workspace->opened.size(), opened);
    restored->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
