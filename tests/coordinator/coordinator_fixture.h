#pragma once
// An AgentCoordinator on fakes and virtual time: fake sign-in services, cloud documents and peer,
// a capture service over a fake display capture, an input service over a fake event poster, and a
// signalling service whose socket the test connects by hand.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/auth_service.h"
#include "authority/capability_lease_persistence.h"
#include "coordinator/agent_coordinator.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "input/input_service.h"
#include "media/capture_service.h"
#include "platform/fake/fake_accessibility_trust.h"
#include "platform/fake/fake_display_capture.h"
#include "platform/fake/fake_display_list.h"
#include "platform/fake/fake_event_poster.h"
#include "platform/fake/fake_full_disk_access.h"
#include "platform/fake/fake_memory_pressure.h"
#include "platform/fake/fake_screen_capture_access.h"
#include "platform/system_presence.h"
#include "signaling/fake_device_proof_source.h"
#include "signaling/fake_signaling_socket.h"
#include "state/agent_state.h"
#include "support/bound_request.h"
#include "support/temp_home.h"

namespace vantorel::testing {

class FakeAuth final : public account::AuthService {
public:
    const std::optional<account::AuthCredentials>& credentials() const override { return credentials_; }
    void signIn(account::SignInCompletion completion) override { pending.push_back(std::move(completion)); }
    void signOut() override {
        credentials_.reset();
        ++signOuts;
    }
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        completion(credentials_ ? std::optional<std::string>("id-token") : std::nullopt);
    }
    void finishSignInRedirect(const std::optional<std::string>& address) override { redirects.push_back(address); }

    void storeCredentials(account::AuthProvider provider, std::string uid, std::string email) {
        account::AuthCredentials c;
        c.provider = provider;
        c.uid = std::move(uid);
        c.email = std::move(email);
        c.displayName = "Owner";
        credentials_ = c;
    }
    std::optional<account::AuthCredentials> credentials_;
    std::vector<account::SignInCompletion> pending;
    std::vector<std::optional<std::string>> redirects;
    int signOuts = 0;
};

class FakeCloud final : public coordinator::CloudDocuments {
public:
    void registerDevice(const std::string& deviceId, const std::string&, const std::optional<std::string>& alias,
                        const std::string& uid) override {
        calls.push_back("register:" + deviceId + ":" + alias.value_or("-") + ":" + uid);
    }
    void syncLanguage(const std::string& uid) override { calls.push_back("syncLanguage:" + uid); }
    void startUserDocPolling(const std::string& uid, LanguageCallback) override { calls.push_back("poll:" + uid); }
    void stopUserDocPolling() override { calls.push_back("stopPoll"); }
    void createDeviceHandoff(const std::string& uid, const std::string&, const std::string&,
                             HandoffCompletion completion) override {
        calls.push_back("handoff:" + uid);
        handoffs.push_back(std::move(completion));
    }
    void updatePresence(const std::string& deviceId) override { calls.push_back("presence:" + deviceId); }
    std::vector<std::string> calls;
    std::vector<HandoffCompletion> handoffs;
};

class FakePeer final : public coordinator::PeerSession {
public:
    void handleOffer(const std::string& sdp, const std::optional<protocol::VmHumanSession>&,
                     std::shared_ptr<const media::PeerOwner> offerOwner) override {
        calls.push_back("offer:" + sdp);
        owner = std::move(offerOwner);
    }
    void restartOffer(const std::string& sdp, const protocol::VmHumanSession&) override {
        calls.push_back("restart:" + sdp);
    }
    void addIceCandidate(const std::string& c, const std::optional<std::string>&, std::int32_t index) override {
        calls.push_back("ice:" + c + ":" + std::to_string(index));
    }
    void vmControllerChanged(const std::optional<std::string>&, const std::optional<protocol::VmHumanSession>&) override {}
    bool hasVmSession() const override { return vmController.has_value(); }
    std::optional<std::string> vmControllerId() const override { return vmController; }
    std::optional<std::string> currentVMController() const override { return live ? vmController : std::nullopt; }
    void withdrawVmPeer() override {}
    void withdrawProtectedPeer() override {}
    void endViewerPeer() override {
        calls.push_back("endViewerPeer");
        owner.reset();
    }
    std::shared_ptr<media::DataChannel> dataTransferChannel() const override { return transferChannel; }
    std::vector<std::string> calls;
    // The connection the last offer came on.
    std::shared_ptr<const media::PeerOwner> owner;
    std::shared_ptr<media::DataChannel> transferChannel;
    std::optional<std::string> vmController;  // the viewer-machine session's controller
    bool live = true;                          // its session is unexpired and its peer connected
};

class CoordinatorFixture : public ::testing::Test {
protected:
    static constexpr const char* kProof = "pR0of_abcdefghijklmnopqrstuvwxyz0123456789-";

    CoordinatorFixture() {
        clock.setWall(1'780'000'000'000);
        displayList.attach("eDP-1", true);
        displayList.attach("HDMI-1");
        platform::CaptureDisplay main{1, "eDP-1", true, 0, 0, 1920, 1080};
        platform::CaptureDisplay second{2, "HDMI-1", false, 1920, 0, 1920, 1080};
        displayCapture->displays = {main, second};
    }

    std::shared_ptr<coordinator::AgentCoordinator> build() {
        state = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
            config, "device-1", "Host", {}, nullptr, {}, {}, false, power, inputRecovery, makeSupervision});
        coordinator::AgentCoordinator::Dependencies d{
            scheduler,
            clock,
            config,
            *state,
            googleService ? googleService : google,
            appleService ? appleService : apple,
            email,
            nullptr,
            [this](account::AuthService&) { return cloud; },
            sockets.factory(),
            proofs,
            [] { return std::optional<std::string>("Host"); },
            {},
            workerPlatform,
            [](double) { return 0.0; },
            [](std::chrono::milliseconds, std::chrono::milliseconds) {},
            coordinator::PermissionsService::Dependencies{scheduler, screen, trust, fda, {},
                                                          [this](const std::string& n, const auto&) {
                                                              analytics.push_back(n);
                                                          }},
            [] { return config::AgentCapabilities{}; },
            capture,
            input,
            peer,
            displayList,
            [this] { return pointer; },
            [this] { return language; },
            [this](const std::string& l) { language = l; },
            [this](const std::string& url) { opened.push_back(url); },
            [this](const std::string& n, const auto&) { analytics.push_back(n); }};
        auto c = coordinator::AgentCoordinator::create(std::move(d));
        // The authority store (leases, supervised jobs) lives in the test's own folder.
        c->connectionAuthority().setLeaseStoreOpener(
            [this](const std::string& p, const std::string& a, const std::string& dev) {
                if (leaseStoreFails) throw std::runtime_error("store unavailable");
                return authority::CapabilityLeasePersistence::open(leaseFolder.path(), p, a, dev);
            });
        coordinatorPtr = c;
        return c;
    }

    // Opens the signalling socket by hand (owner "owner-1"), so that what is sent can be read.
    FakeSignalingSocket& connectSocket(coordinator::AgentCoordinator& c) {
        c.signalingService().setUid("owner-1");
        c.signalingService().setFirebaseToken("id-token");
        c.signalingService().connect(std::nullopt);
        scheduler.runPending();
        proofs->complete(proofs->requests.size() - 1, kProof);
        auto& socket = sockets.last();
        socket.deliver(signaling::socket_event::Connected{});
        return socket;
    }

    // The control plane's SESSION_CREATED on the hand-opened socket (the connection worker's join
    // timer would otherwise count the socket as lost after 5 s).
    void sessionCreated(FakeSignalingSocket& socket, const std::string& sessionId = "session-1") {
        const nlohmann::json envelope{{"type", "SESSION_CREATED"},
                                      {"sessionId", sessionId},
                                      {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())},
                                      {"protocolVersion", "0.1.0"},
                                      {"sourceRole", "server"},
                                      {"payload", {{"agentId", "device-1"}, {"clientId", "owner-1"}}}};
        socket.deliver(signaling::socket_event::Text{envelope.dump()});
        scheduler.runPending();
    }

    // A request bound to the connection as it is now, as routing binds one when it arrives; handed
    // straight to the family method its routing-table entry names.
    static signaling::Request bound(signaling::SignalingService& connection, protocol::MessageType type,
                                    signaling::RequestId id) {
        return boundRequest(connection, type, std::move(id));
    }
    static signaling::Request bound(coordinator::AgentCoordinator& c, protocol::MessageType type,
                                    signaling::RequestId id) {
        return boundRequest(c.signalingService(), type, std::move(id));
    }

    std::vector<nlohmann::json> sent() const {
        std::vector<nlohmann::json> out;
        for (const auto& socket : sockets.made)
            for (const auto& text : socket->sent) {
                auto j = nlohmann::json::parse(text);
                if (j.at("type") != "REGISTER" && j.at("type") != "DEVICE_TELEMETRY") out.push_back(std::move(j));
            }
        return out;
    }
    // The payloads of the "ACTION_RESULT"s answering the request, in order.
    std::vector<nlohmann::json> repliesTo(const std::string& requestId) const {
        std::vector<nlohmann::json> out;
        for (const auto& j : sent())
            if (j.at("type") == "ACTION_RESULT" && j.value("requestId", "") == requestId) out.push_back(j.at("payload"));
        return out;
    }
    std::vector<std::string> sentTypes() const {
        std::vector<std::string> out;
        for (const auto& j : sent()) out.push_back(j.at("type"));
        return out;
    }

    TempDir leaseFolder;
    bool leaseStoreFails = false;
    core::LogCapture logs;
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    config::Config config = config::Config::fromMap({{"SIGNALING_URL", "ws://127.0.0.1:3001/ws"},
                                                     {"APP_ENV", "local"},
                                                     {"SESSION_BASE_URL", "http://127.0.0.1:3000"},
                                                     {"FIREBASE_PROJECT_ID", "proj"}});
    std::shared_ptr<FakeAuth> google = std::make_shared<FakeAuth>();
    std::shared_ptr<FakeAuth> apple = std::make_shared<FakeAuth>();
    std::shared_ptr<FakeAuth> email = std::make_shared<FakeAuth>();
    // Set before build() to sign in through other services than the fakes above.
    std::shared_ptr<account::AuthService> googleService, appleService;
    std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
    std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
    std::shared_ptr<platform::FakeScreenCaptureAccess> screen = std::make_shared<platform::FakeScreenCaptureAccess>();
    std::shared_ptr<platform::FakeAccessibilityTrust> trust = std::make_shared<platform::FakeAccessibilityTrust>();
    std::shared_ptr<platform::FakeFullDiskAccess> fda = std::make_shared<platform::FakeFullDiskAccess>();
    std::shared_ptr<platform::FakeDisplayCapture> displayCapture =
        std::make_shared<platform::FakeDisplayCapture>(scheduler);
    std::shared_ptr<platform::FakeMemoryPressure> memoryPressure = std::make_shared<platform::FakeMemoryPressure>();
    media::CaptureService capture{scheduler, displayCapture, nullptr, memoryPressure};
    platform::FakeEventPoster poster;
    platform::FakeDisplayList displayList;
    input::InputService input{scheduler, poster, *trust, displayList};
    FakeSocketFactory sockets;
    std::shared_ptr<FakeDeviceProofSource> proofs = std::make_shared<FakeDeviceProofSource>();
    state::AgentState::PowerServices power;
    // Set before build(): the state makes its input recovery controller on these.
    std::optional<input::NativeInputRecoveryIO::SystemParts> inputRecovery;
    platform::FakeScreenLockState screenLock;
    signaling::AgentWorkerPlatform workerPlatform{nullptr, nullptr, nullptr, nullptr, &screenLock};
    // Set before build(): the state builds its supervision service with it.
    std::function<std::shared_ptr<supervision::WorkflowSupervisionService>()> makeSupervision;
    std::unique_ptr<state::AgentState> state;
    std::optional<coordinator::AgentCoordinator::Point> pointer;
    std::string language = "en";
    std::vector<std::string> opened;
    std::vector<std::string> analytics;
    std::weak_ptr<coordinator::AgentCoordinator> coordinatorPtr;
};

}  // namespace vantorel::testing
