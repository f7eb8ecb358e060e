// The real agent binary and its power: a private authority folder, logind from python3-dbusmock on
// a private system bus, a fake display panel and battery in sysfs, and the power guardian with
// stand-ins for sudo and systemctl (agent_jail.h). A keep-awake session with lid-closed mode and
// dimming is killed with SIGKILL; the restarted agent owes a restore, its owner's stop carries it
// out, and a new session is accepted. A fresh home starts with nothing to recover. Without any
// settings the agent is not in local mode and sends nothing to the development ports. Everything
// runs inside a network namespace that has only loopback (`unshare -n`).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_jail.h"
#include "agent_process.h"
#include "agent_requests.h"
#include "core/iso8601.h"
#include "e2e_support.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"
#include "support/own_x_server.h"

namespace vantorel::e2e {
namespace {

constexpr const char* kPowerProject = "demo-power-recovery";

#define VT_POWER_IN_LOOPBACK_NAMESPACE(name) VT_RUN_IN_LOOPBACK_NAMESPACE(name, 200'000)

// The agent runs in its namespaces against one devplane, keyring, X display and logind.
struct PowerWorld {
    PowerWorld() {
        testing::DevplaneOptions options;
        options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kPowerProject));
        devplane = std::make_unique<testing::DevplaneProcess>(options);
        accessibility = std::make_unique<AccessibilityBus>(environment());
    }
    QProcessEnvironment environment() const {
        auto e = sandbox.agentEnvironment(*devplane, QString::fromStdString(desk.display()),
                                          QString::fromLatin1(kPowerProject));
        e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), logind.address());
        e.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        return e;
    }
    std::unique_ptr<AgentProcess> start() {
        return std::make_unique<AgentProcess>(environment(), jail.program(), jail.arguments(agentBinary()));
    }

    testing::LogindMockBus logind;
    std::unique_ptr<testing::DevplaneProcess> devplane;
    // Idle time for dim-when-idle comes from the X server; nobody touches this one.
    testing::OwnXServer desk{"640x480x24", {}};
    AgentSandbox sandbox;
    AgentJail jail{sandbox.home()};
    // The owner presses the sign-in button through it (made once devplane is up).
    std::unique_ptr<AccessibilityBus> accessibility;
};

TEST(AgentPowerE2E, AKilledSessionIsRestoredWhenTheOwnerStopsAndANewOneStarts) {
    VT_POWER_IN_LOOPBACK_NAMESPACE("AgentPowerE2E.AKilledSessionIsRestoredWhenTheOwnerStopsAndANewOneStarts");
    PowerWorld world;
    ASSERT_TRUE(world.logind.ok()) << world.logind.failure().toStdString();
    ASSERT_TRUE(world.devplane->ok()) << world.devplane->output().toStdString();
    ASSERT_FALSE(world.desk.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(world.sandbox.ok()) << world.sandbox.problem();
    auto& devplane = *world.devplane;
    const auto statusOf = [&](AgentProcess& agent, const QString& id) {
        EXPECT_EQ(inject(devplane, sessionOf(agent), "KEEP_AWAKE_STATUS", id, "{}"), 204);
        return replyTo(devplane, id);
    };

    // ---- a fresh home: nothing to recover; a session with lid-closed mode and dimming ----
    {
        auto agent = world.start();
        ASSERT_TRUE(agent->started());
        ASSERT_TRUE(agent->waitForOutput(QStringLiteral("[AgentState] Power recovery review at start: complete")))
            << agent->output().toStdString();
        // The owner presses "Continue with Google" in the main window and signs in on the page the
        // agent then opened (devplane sends the browser back to it).
        ASSERT_TRUE(world.accessibility->ready());
        const QString google = QStringLiteral("Continue with Google");
        const auto pressed = probeInterface(world.environment(), google, google);
        ASSERT_TRUE(pressed && pressed->contains(QStringLiteral("\"pressed\": true")))
            << pressed.value_or(QStringLiteral("the AT-SPI probe failed")).toStdString() << "\n"
            << agent->output().toStdString();
        ASSERT_TRUE(testing::waitUntil([&] { return !world.sandbox.openedAddresses().empty(); }, 20'000))
            << agent->output().toStdString();
        const auto page = testing::httpRequest("GET", QString::fromStdString(world.sandbox.openedAddresses().front()));
        ASSERT_EQ(page.status, 302);
        testing::httpRequest("GET", QString::fromUtf8(page.location));
        ASSERT_TRUE(agent->waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 20'000))
            << agent->output().toStdString();
        ASSERT_TRUE(testing::waitUntil([&] { return !sessionOf(*agent).isEmpty(); }));

        const auto fresh = statusOf(*agent, QStringLiteral("status-fresh"));
        ASSERT_TRUE(fresh) << agent->output().toStdString();
        EXPECT_FALSE((*fresh)["powerRecoveryRequired"].toBool()) << shown(fresh);
        EXPECT_TRUE((*fresh)["humanPowerCommands"].toArray().contains(QStringLiteral("replace"))) << shown(fresh);
        EXPECT_TRUE((*fresh)["pmsetSupported"].toBool()) << shown(fresh);

        ASSERT_EQ(inject(devplane, sessionOf(*agent), "KEEP_AWAKE_SET", QStringLiteral("set-1"),
                         R"({"durationMinutes":10,"clamshell":true,"preventDisplaySleep":true,)"
                         R"("dimWhenIdle":true,"dimIdleThreshold":30})"),
                  204);
        const auto set = replyTo(devplane, QStringLiteral("set-1"));
        ASSERT_TRUE(set) << agent->output().toStdString();
        EXPECT_TRUE((*set)["active"].toBool()) << shown(set);
        // The guardian masks the sleep targets; 30 s without local input later the panel dims.
        EXPECT_TRUE(testing::waitUntil([&] { return world.jail.maskedTargets() == 4; }, 20'000))
            << world.jail.toolCalls() << agent->output().toStdString();
        EXPECT_FALSE(world.logind.inhibitors().empty());
        QElapsedTimer dimming;
        dimming.start();
        // Dimmed once the journal says so too (a kill between the write and its record would leave a
        // change the owner has to consent to in the recovery sheet).
        ASSERT_TRUE(agent->waitForOutput(QStringLiteral("[DimWhenIdle] Status: waiting_for_idle → active"), 60'000))
            << agent->output().toStdString();
        EXPECT_LT(world.jail.panelBrightness().value_or(AgentJail::kPanelStart), AgentJail::kPanelStart);
        std::cout << "[Measure] keep-awake start to dimmed panel: " << dimming.elapsed() << " ms\n";

        ASSERT_TRUE(agent->kill());
    }
    // The kill left the computer as the session had it.
    EXPECT_LT(world.jail.panelBrightness().value_or(AgentJail::kPanelStart), AgentJail::kPanelStart);
    EXPECT_EQ(world.jail.maskedTargets(), 4);
    EXPECT_TRUE(testing::waitUntil([&] { return world.logind.inhibitors().empty(); }))
        << "logind lets go of a dead process's inhibitors";

    // ---- the restart: a restore is owed; the owner's stop carries it out ----
    {
        auto agent = world.start();
        ASSERT_TRUE(agent->started());
        ASSERT_TRUE(agent->waitForOutput(QStringLiteral("[AgentState] Power recovery review at start: review")))
            << agent->output().toStdString();
        ASSERT_TRUE(agent->waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 20'000))
            << agent->output().toStdString();
        ASSERT_TRUE(testing::waitUntil([&] { return !sessionOf(*agent).isEmpty(); }));
        const auto owed = statusOf(*agent, QStringLiteral("status-owed"));
        ASSERT_TRUE(owed) << agent->output().toStdString();
        EXPECT_TRUE((*owed)["powerRecoveryRequired"].toBool()) << shown(owed);
        EXPECT_EQ((*owed)["humanPowerCommands"].toArray(), QJsonArray{QStringLiteral("stop")}) << shown(owed);

        ASSERT_EQ(inject(devplane, sessionOf(*agent), "KEEP_AWAKE_STOP", QStringLiteral("stop-1"), "{}"), 204);
        const auto stop = replyTo(devplane, QStringLiteral("stop-1"), 40'000);
        EXPECT_EQ(stop, (QJsonObject{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}))
            << shown(stop) << agent->output().toStdString() << world.jail.toolCalls();
        EXPECT_EQ(world.jail.panelBrightness(), AgentJail::kPanelStart);
        EXPECT_EQ(world.jail.maskedTargets(), 0) << world.jail.toolCalls();
        // Complete only once every journal is closed: the sleep setting's, the brightness one and
        // the ownership journal's owner, request and recovery claim.
        EXPECT_TRUE(agent->output().contains(QStringLiteral("[AgentState] Power recovery ended: complete")))
            << agent->output().toStdString();
        const auto after = statusOf(*agent, QStringLiteral("status-after"));
        ASSERT_TRUE(after);
        EXPECT_FALSE((*after)["powerRecoveryRequired"].toBool()) << shown(after);

        // A new session is accepted, and stops cleanly.
        ASSERT_EQ(inject(devplane, sessionOf(*agent), "KEEP_AWAKE_SET", QStringLiteral("set-2"),
                         R"({"durationMinutes":5,"clamshell":false,"dimWhenIdle":false})"),
                  204);
        const auto again = replyTo(devplane, QStringLiteral("set-2"));
        ASSERT_TRUE(again) << agent->output().toStdString();
        EXPECT_TRUE((*again)["active"].toBool()) << shown(again);
        EXPECT_FALSE((*again)["powerRecoveryRequired"].toBool()) << shown(again);
        ASSERT_EQ(inject(devplane, sessionOf(*agent), "KEEP_AWAKE_STOP", QStringLiteral("stop-2"), "{}"), 204);
        EXPECT_EQ(replyTo(devplane, QStringLiteral("stop-2")),
                  (QJsonObject{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
        EXPECT_EQ(agent->interrupt(), 0) << agent->ending() << agent->output().toStdString();
    }
}

// Nothing chosen at all (no environment; the information file beside the binary says production):
// the agent neither signs in nor connects, says which keys it lacks, and nothing reaches a listener
// on the development ports.
TEST(AgentPowerE2E, WithAnEmptyEnvironmentNothingReachesTheDevelopmentPorts) {
    VT_POWER_IN_LOOPBACK_NAMESPACE("AgentPowerE2E.WithAnEmptyEnvironmentNothingReachesTheDevelopmentPorts");
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    int accepted = 0;
    for (const quint16 port : {3000, 3001, 3002}) {
        auto server = std::make_unique<QTcpServer>();
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, port)) << port;
        QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [&accepted, s = server.get()] {
            while (QTcpSocket* socket = s->nextPendingConnection()) {
                ++accepted;
                socket->deleteLater();
            }
        });
        listeners.push_back(std::move(server));
    }
    testing::TempDir home;
    AgentJail jail(home.path());
    AgentProcess agent(QProcessEnvironment(), jail.program(), jail.arguments(agentBinary(), true));
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.waitForOutput(
        QStringLiteral("[Coordinator] Not connecting: SIGNALING_URL needs a wss:// address (APP_ENV=production)")))
        << agent.output().toStdString();
    EXPECT_TRUE(agent.waitForOutput(QStringLiteral("Not connecting: SESSION_BASE_URL needs an https:// address")));
    EXPECT_TRUE(agent.waitForOutput(QStringLiteral("Not connecting: CONTROL_PLANE_URL needs an https:// address")));
    // Time for anything that would still go out.
    testing::waitUntil([] { return false; }, 2000);
    // Sign-in starts only from the sign-in screen's buttons.
    EXPECT_FALSE(agent.output().contains(QStringLiteral("Not signing in"))) << agent.output().toStdString();
    EXPECT_EQ(accepted, 0) << agent.output().toStdString();
    EXPECT_EQ(agent.interrupt(), 0) << agent.ending() << agent.output().toStdString();
    EXPECT_EQ(accepted, 0);
}

}  // namespace
}  // namespace vantorel::e2e
