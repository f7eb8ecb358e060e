#pragma once
// What every coordinator test against devplane builds around the coordinator: the configuration
// pointing at devplane, a private folder for defaults and leases, the real account services over a
// fake keyring and browser, capture and input over fakes with one display, and a fake peer.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/email_auth_service.h"
#include "account/firestore_service.h"
#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_persistence.h"
#include "authority/capability_lease_records.h"
#include "config/config.h"
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_bindings.h"
#include "coordinator_fixture.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "signaling/device_proof_source.h"
#include "signaling/qt_signaling_socket.h"
#include "support/devplane_agent.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/temp_home.h"

namespace vantorel::testing {

class DevplaneRig {
public:
    DevplaneRig(const DevplaneProcess& devplane, const std::string& projectId, const core::Clock& clock,
                core::Scheduler& scheduler)
        : clock(clock),
          scheduler(scheduler),
          config(devplaneAgentConfig(devplane, projectId)),
          account(account::makeAccountServices({scheduler, config, secrets, workspace, defaults})),
          http(account.http) {
        trust.trusted = true;
        displays.attach("eDP-1", true);
    }
    DevplaneRig(const DevplaneRig&) = delete;
    DevplaneRig& operator=(const DevplaneRig&) = delete;

    // One agent run: the sign-in services restore what the keyring holds, as at process start.
    std::shared_ptr<coordinator::AgentCoordinator> makeCoordinator(state::AgentState& agentState) {
        auto made = coordinator::AgentCoordinator::create({
            scheduler,
            clock,
            config,
            agentState,
            std::make_shared<account::GoogleAuthService>(account.signIn),
            std::make_shared<account::AppleAuthService>(account.signIn),
            std::make_shared<account::EmailAuthService>(account.signIn),
            account.notifications.get(),
            [this](account::AuthService& auth) {
                return coordinator::firestoreCloudDocuments(auth, http, scheduler,
                                                            account::FirestoreSettings::from(config), {});
            },
            signaling::qtSignalingSocketFactory(scheduler),
            std::make_shared<signaling::NativeDeviceProofSource>(config, http, secrets, clock),
            [] { return std::optional<std::string>("Host"); },
            coordinator::inboundDecoders({}),
            workerPlatform,
            {},
            [](std::chrono::milliseconds, std::chrono::milliseconds) {},
            permissions,
            {},
            capture,
            input,
            peerSession ? peerSession : std::shared_ptr<coordinator::PeerSession>(peer),
            displays,
            {},
            {},
            {},
            {},
            {},
        });
        made->connectionAuthority().setLeaseStoreOpener(
            [this](const std::string& p, const std::string& a, const std::string& d) {
                return authority::CapabilityLeasePersistence::open(folder.path() / "leases", p, a, d);
            });
        return made;
    }

    // The browser's part of a sign-in: once the agent has opened devplane's page, that page answers with
    // the redirect back to the agent, which is followed.
    ::testing::AssertionResult followSignInPage() const {
        if (!waitUntil([&] { return !workspace->opened.empty(); }))
            return ::testing::AssertionFailure() << "the agent opened no sign-in page";
        const auto page = httpRequest("GET", QString::fromStdString(workspace->opened.front()));
        if (page.status != 302) return ::testing::AssertionFailure() << "the sign-in page answered " << page.status;
        httpRequest("GET", QString::fromUtf8(page.location));
        return ::testing::AssertionSuccess();
    }

    // The connection the server addresses once the agent is signed in: its session, its connection
    // epoch and the signed-in account; none if it is not there within 15 s.
    struct Connection {
        std::string session, epoch, uid;
    };
    static std::optional<Connection> waitForConnection(coordinator::AgentCoordinator& coordinator,
                                                       const state::AgentState& state) {
        auto& authority = coordinator.connectionAuthority();
        if (!waitUntil([&] { return state.sessionId().has_value() && authority.nativeConnectionEpoch(); }, 15000))
            return std::nullopt;
        return Connection{*state.sessionId(), authority.nativeConnectionEpoch()->id,
                          *coordinator.signalingService().uid()};
    }

    // A lease as the server installs it on the connection: claim "claim-1" at revision 1 for holder
    // "holder-1" (token "lease-token-1") of `actor`, allowing `actions` over this device's `resource`
    // for a minute from `nowMillis`.
    static authority::CapabilityLeaseInstall leaseFor(const Connection& connection, const std::string& device,
                                                      const std::string& resource, const std::string& actor,
                                                      std::vector<std::string> actions, std::int64_t nowMillis) {
        authority::CapabilityLeaseInstall lease;
        lease.claimId = "claim-1";
        lease.accountId = connection.uid;
        lease.deviceId = device;
        lease.deviceEpoch = connection.epoch;
        lease.authorizationRevision = "auth-1";
        lease.holder = "holder-1";
        lease.actor = actor;
        lease.revision = 1;
        lease.tokenHash = authority::CapabilityLeaseAuthority::digest("lease-token-1");
        lease.actions = std::move(actions);
        lease.leases = {{"[\"" + device + "\",\"" + resource + "\"]", "claim-1", 1, nowMillis + 60'000}};
        return lease;
    }

    // One request sent to the agent's session as `role` ("browser" or "server") sends it; devplane's
    // answer status. `extra` goes into the envelope as it is (",\"key\":value").
    int inject(DevplaneProcess& devplane, const std::string& sessionId, const char* type, const std::string& requestId,
               const char* payload, const char* role = "browser", const std::string& extra = "") const {
        const auto frame = std::string(R"({"type":")") + type + R"(","sessionId":")" + sessionId +
                           R"(","timestamp":")" + *core::formatIso8601Seconds(clock.wallMillis()) +
                           R"(","protocolVersion":"0.1.0","sourceRole":")" + role + R"(","requestId":")" +
                           requestId + R"(","payload":)" + payload + extra + "}";
        return devplane.injectSignaling(QByteArray::fromStdString(frame)).status;
    }

    // Every message of `type` the agent sent, parsed, in the order devplane received them.
    static std::vector<QJsonObject> sentOfType(DevplaneProcess& devplane, const QString& type) {
        std::vector<QJsonObject> out;
        const auto answer = devplane.signalingReceived();
        for (const auto& m : QJsonDocument::fromJson(answer.body).object()["messages"].toArray()) {
            const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
            if (message["type"] == type) out.push_back(message);
        }
        return out;
    }

    // The payload of the agent's "ACTION_RESULT" to a request, found by its id, once devplane has it.
    static std::optional<QJsonObject> replyTo(DevplaneProcess& devplane, const std::string& requestId) {
        for (const auto& message : sentOfType(devplane, QStringLiteral("ACTION_RESULT")))
            if (message["requestId"] == QString::fromStdString(requestId)) return message["payload"].toObject();
        return std::nullopt;
    }

    const core::Clock& clock;
    core::Scheduler& scheduler;
    const config::Config config;
    TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    account::AccountServices account;
    std::shared_ptr<platform::FakeDisplayCapture> displayCapture =
        std::make_shared<platform::FakeDisplayCapture>(scheduler);
    media::CaptureService capture{scheduler, displayCapture, nullptr, nullptr};
    platform::FakeEventPoster poster;
    platform::FakeAccessibilityTrust trust;
    platform::FakeDisplayList displays;
    input::InputService input{scheduler, poster, trust, displays};
    std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
    // A real peer in place of the fake one, when set before makeCoordinator().
    std::shared_ptr<coordinator::PeerSession> peerSession;
    std::shared_ptr<account::HttpClient> http;
    // What the permission monitor finds (nothing granted unless a test grants it) and the machine
    // facilities the connection worker reads (none unless a test gives them).
    coordinator::PermissionsService::Dependencies permissions{scheduler, nullptr, nullptr, nullptr, {}, {}};
    signaling::AgentWorkerPlatform workerPlatform;
};

}  // namespace vantorel::testing
