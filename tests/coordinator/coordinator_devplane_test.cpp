// The coordinator against devplane as its own process: the browser sign-in (the page's redirect is
// followed by hand, as a browser would), registration, the signalling connection and the shutdown
// telemetry, with the real account, signalling and proof services on the Qt event loop.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "account/account_services.h"
#include "authority/capability_lease_persistence.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/email_auth_service.h"
#include "account/firestore_service.h"
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_bindings.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "coordinator_fixture.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "signaling/device_proof_source.h"
#include "signaling/qt_signaling_socket.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"
#include "support/temp_home.h"

namespace vantorel::testing {
namespace {

constexpr char kCoordinatorProject[] = "demo-coordinator";

class CoordinatorDevplane : public DevplaneSuite<kCoordinatorProject> {};

TEST_F(CoordinatorDevplane, SignsInRegistersConnectsAndSaysGoodbye) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    const std::string control = devplane->controlURL().toStdString();
    const auto config = config::Config::fromMap({{"APP_ENV", "local"},
                                                 {"SIGNALING_URL", devplane->signalingURL().toStdString()},
                                                 {"SESSION_BASE_URL", devplane->webURL().toStdString()},
                                                 {"CONTROL_PLANE_URL", control},
                                                 {"IDENTITY_SERVICE_URL", control},
                                                 {"SECURE_TOKEN_URL", control},
                                                 {"DOCUMENT_SERVICE_URL", control},
                                                 {"ANALYTICS_URL", control},
                                                 {"FIREBASE_PROJECT_ID", kCoordinatorProject}});
    TempDir folder;
    core::UserDefaults defaults(folder.path() / "defaults.json");
    auto secrets = std::make_shared<platform::FakeSecretStore>();
    auto workspace = std::make_shared<platform::FakeWorkspace>();
    auto account = account::makeAccountServices({scheduler, config, secrets, workspace, defaults});
    state::AgentState state({config, "COORD-DEVICE-1", "Host", {}, &defaults, {}, {}, false, {}});
    auto displayCapture = std::make_shared<platform::FakeDisplayCapture>(scheduler);
    media::CaptureService capture(scheduler, displayCapture, nullptr, nullptr);
    platform::FakeEventPoster poster;
    platform::FakeAccessibilityTrust trust;
    trust.trusted = true;
    platform::FakeDisplayList displays;
    displays.attach("eDP-1", true);
    input::InputService input(scheduler, poster, trust, displays);
    auto peer = std::make_shared<FakePeer>();
    auto http = account.http;

    // One agent run: the sign-in services restore what the keyring holds, as at process start.
    const auto makeCoordinator = [&](state::AgentState& agentState) {
        auto google = std::make_shared<account::GoogleAuthService>(account.signIn);
        auto apple = std::make_shared<account::AppleAuthService>(account.signIn);
        auto email = std::make_shared<account::EmailAuthService>(account.signIn);
        auto made = coordinator::AgentCoordinator::create({
            scheduler,
            clock,
            config,
            agentState,
            google,
            apple,
            email,
            account.notifications.get(),
            [&](account::AuthService& auth) {
                return coordinator::firestoreCloudDocuments(auth, http, scheduler,
                                                            account::FirestoreSettings::from(config), {});
            },
            signaling::qtSignalingSocketFactory(scheduler),
            std::make_shared<signaling::NativeDeviceProofSource>(config, http, secrets, clock),
            [] { return std::optional<std::string>("Host"); },
            coordinator::inboundDecoders({}),
            {},
            {},
            [](std::chrono::milliseconds, std::chrono::milliseconds) {},
            coordinator::PermissionsService::Dependencies{scheduler, nullptr, nullptr, nullptr, {}, {}},
            {},
            capture,
            input,
            peer,
            displays,
            {},
            {},
            {},
            {},
            {},
        });
        made->signalingService().setLeaseStoreOpener(
            [&folder](const std::string& p, const std::string& a, const std::string& d) {
                return authority::CapabilityLeasePersistence::open(folder.path() / "leases", p, a, d);
            });
        return made;
    };
    auto coordinator = makeCoordinator(state);

    coordinator->start();
    EXPECT_TRUE(logs.contains("[Coordinator] Waiting for user to sign in and register before connecting."));
    coordinator->signIn(account::AuthProvider::google);
    ASSERT_TRUE(waitUntil([&] { return !workspace->opened.empty(); }));

    // The browser: devplane's page answers with the redirect back to the agent, which is followed.
    const auto page = httpRequest("GET", QString::fromStdString(workspace->opened.front()));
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
    state::AgentState next({config, "COORD-DEVICE-1", "Host", {}, &defaults, {}, {}, false, {}});
    const auto opened = workspace->opened.size();
    const auto launched = clock.uptimeMillis();
    auto restored = makeCoordinator(next);
    EXPECT_TRUE(next.isSignedIn());
    restored->start();
    ASSERT_TRUE(waitUntil([&] { return next.connectionStatus() == state::ConnectionStatus::connected; }, 15000))
        << devplane->output().toStdString();
    std::cout << "[Measure] signed-in start to connected: " << (clock.uptimeMillis() - launched) << " ms\n";
    EXPECT_EQ(workspace->opened.size(), opened);
    restored->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
