// The coordinator against devplane as its own process: the browser sign-in (the page's redirect is
// followed by hand, as a browser would), registration, the signalling connection and the shutdown
// telemetry, with the real account, signalling and proof services on the Qt event loop.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "account/auth_credentials.h"
#include "account/keychain_service.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "platform/fake/fake_screen_capture_access.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"
#include "support/scoped_time_zone.h"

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
    coordinator->account().signIn(account::AuthProvider::google);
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

// A kept sign-in whose token has 60 s or less left, against a control plane that forgot it (a new
// devplane without its state): the refresh is refused as an unknown refresh token, the agent signs
// out, the keyring loses the sign-in and the owner is back at the sign-in screen, not reconnecting.
TEST_F(CoordinatorDevplane, AKeptSignInTheControlPlaneForgotEndsInTheSignInScreen) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kCoordinatorProject, clock, scheduler);
    account::AuthCredentials kept;
    kept.uid = "devplane-google-owner";
    kept.email = "owner@google.example";
    kept.firebaseIdToken = unsignedIdentityToken("devplane-google-owner", kCoordinatorProject).toStdString();
    kept.firebaseRefreshToken = "rt-issued-by-a-devplane-that-is-gone";
    kept.expiresAt = account::AuthCredentials::referenceSecondsFromWallMillis(clock.wallMillis() + 30'000);
    const platform::SecretItemKey item{account::KeychainService::kService, "auth_credentials"};
    rig.secrets->put(item, *kept.toJson());

    state::AgentState state({rig.config, "COORD-DEVICE-FORGOTTEN", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    ASSERT_TRUE(state.isSignedIn());
    coordinator->start();
    ASSERT_TRUE(waitUntil([&] { return !state.isSignedIn(); }, 15000)) << devplane->output().toStdString();
    EXPECT_FALSE(rig.secrets->contains(item));
    EXPECT_FALSE(state.isDeviceRegistered());
    EXPECT_TRUE(logs.contains("[Coordinator] ⚠️ Auth user invalidated — performing sign-out"));
    // It stays signed out: nothing reconnects with the forgotten sign-in.
    waitUntil([] { return false; }, 1500);
    EXPECT_TRUE(logs.contains("[AgentState] Connection status → Disconnected"));
    EXPECT_FALSE(logs.contains("Connection status → Reconnecting"));
    EXPECT_FALSE(coordinator->signalingService().isConnected());
    EXPECT_FALSE(state.isSignedIn());
    coordinator->shutdown();
}

// Signs in through devplane's page as a browser would, and waits for the session.
void signInAndConnect(DevplaneRig& rig, DevplaneProcess& devplane, coordinator::AgentCoordinator& coordinator,
                      state::AgentState& state) {
    coordinator.start();
    coordinator.account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil(
        [&] { return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value(); },
        15000))
        << devplane.output().toStdString();
}

// Every message of one type the agent sent, oldest first.
std::vector<QJsonObject> sentOfType(DevplaneProcess& devplane, const QString& type) {
    std::vector<QJsonObject> out;
    for (const auto& m : QJsonDocument::fromJson(devplane.signalingReceived().body).object()["messages"].toArray()) {
        const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
        if (message["type"] == type) out.push_back(message);
    }
    return out;
}

// The telemetry the control plane records carries the application state: the permissions as the
// connection's PERMISSIONS_STATUS says them (one granted, two missing), the owner's preferences as
// the wire set them, a dimming status of the known words, the requested lid-closed mode, and the
// local time with "Z" at offset zero.
TEST_F(CoordinatorDevplane, TelemetryCarriesTheApplicationState) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    ScopedTimeZone utc("UTC");
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kCoordinatorProject, clock, scheduler);
    auto screen = std::make_shared<platform::FakeScreenCaptureAccess>();
    screen->granted = true;
    rig.permissions.screenCapture = screen;
    state::AgentState state({rig.config, "COORD-TELEMETRY-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    signInAndConnect(rig, *devplane, *coordinator, state);

    // The browser's offer: the agent re-sends its permissions on this connection.
    ASSERT_EQ(rig.inject(*devplane, *state.sessionId(), "WEBRTC_OFFER", "offer-1", R"({"sdp":"v=0"})"), 204);
    ASSERT_TRUE(waitUntil([&] { return !sentOfType(*devplane, "PERMISSIONS_STATUS").empty(); }))
        << devplane->output().toStdString();
    const QJsonObject permissions = sentOfType(*devplane, "PERMISSIONS_STATUS").back()["payload"].toObject();
    EXPECT_EQ(permissions["screenRecording"], "granted");
    EXPECT_EQ(permissions["accessibility"], "missing");

    // The owner's preferences from the wire; their change syncs presence.
    ASSERT_EQ(rig.inject(*devplane, *state.sessionId(), "KEEP_AWAKE_SET", "prefs-1",
                         R"({"preferenceOnly":true,"preventDisplaySleep":false,"dimIdleThreshold":60})"),
              204);
    QJsonObject info;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& telemetry : sentOfType(*devplane, "DEVICE_TELEMETRY")) {
            const auto candidate = telemetry["payload"].toObject()["systemInfo"].toObject();
            if (candidate["dimIdleThresholdSeconds"].toInt() == 60) info = candidate;
        }
        return !info.isEmpty();
    })) << QJsonDocument(sentOfType(*devplane, "DEVICE_TELEMETRY").back()).toJson().toStdString();

    EXPECT_EQ(info["screenRecordingPermission"], permissions["screenRecording"]);
    EXPECT_EQ(info["accessibilityPermission"], permissions["accessibility"]);
    EXPECT_EQ(info["fullDiskAccessPermission"], "missing");
    EXPECT_EQ(info["caffeinePreventDisplaySleep"], state.prefPreventDisplaySleep());
    EXPECT_EQ(info["caffeinePreventDisplaySleep"], false);
    EXPECT_EQ(info["dimIdleThresholdSeconds"].toInteger(), state.prefDimIdleThreshold());
    EXPECT_EQ(info["dimWhenIdleEnabled"], state.prefDimWhenIdle());
    EXPECT_EQ(info["dimWhenIdleStatus"], QString::fromStdString(state.dimWhenIdleStatus()));
    const QStringList dimWords = {"inactive", "waiting_for_idle", "active", "paused_audio", "unavailable"};
    EXPECT_TRUE(dimWords.contains(info["dimWhenIdleStatus"].toString())) << info["dimWhenIdleStatus"].toString().toStdString();
    ASSERT_TRUE(info.contains("caffeineClamshellRequested"));
    EXPECT_EQ(info["caffeineClamshellRequested"], state.prefClamshell());
    EXPECT_EQ(info["caffeineActive"], false);
    EXPECT_EQ(info["volume"], 50);
    EXPECT_EQ(info["timezone"], "UTC");
    EXPECT_EQ(info["utcOffset"], 0);
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                    .match(info["localTime"].toString())
                    .hasMatch())
        << info["localTime"].toString().toStdString();
    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
