// The connection worker and the whole inbound path against the local control plane as its own
// process: the authority announcement, telemetry, shutdown, and many drop-and-reconnect cycles.
#include <dirent.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <nlohmann/json.hpp>
#include <set>

#include "account/auth_service.h"
#include "account/http_client.h"
#include "authority/capability_lease_persistence.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "platform/system_presence.h"
#include "recording_handlers.h"
#include "signaling/agent_worker.h"
#include "signaling/signaling_service.h"
#include "support/devplane_agent.h"
#include "support/devplane_suite.h"
#include "support/temp_home.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;
using vantorel::testing::waitUntil;

constexpr char kWorkerProject[] = "demo-worker";
constexpr const char* kWorkerDevice = "WORKER-DEVICE-1";

class DevplaneOwnerAuth final : public account::AuthService {
public:
    explicit DevplaneOwnerAuth(const vantorel::testing::DevplaneSignIn& owner) : token_(owner.idToken.toStdString()) {
        account::AuthCredentials c;
        c.uid = owner.uid.toStdString();
        creds_ = c;
    }
    const std::optional<account::AuthCredentials>& credentials() const override { return creds_; }
    void signIn(account::SignInCompletion) override {}
    void signOut() override {}
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        if (onTokenRequest) onTokenRequest();
        completion(token_);
    }
    // Each connect asks for a token first: when it asked tells when the connect started.
    std::function<void()> onTokenRequest;
    void finishSignInRedirect(const std::optional<std::string>&) override {}

private:
    std::optional<account::AuthCredentials> creds_;
    std::string token_;
};

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n;
}

class AgentWorkerDevplane : public vantorel::testing::DevplaneSuite<kWorkerProject> {
protected:
    void SetUp() override {
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        for (const char* name : {"signaling.pongs", "signaling.joinDelayMs", "signaling.register"})
            ASSERT_TRUE(devplane->setFault(name, ""));
        owner = devplane->signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();
        const auto configuration = vantorel::testing::devplaneAgentConfig(*devplane, kWorkerProject);
        service = vantorel::testing::devplaneSignalingService(configuration, scheduler, clock, "worker-test-host",
                                                              kWorkerDevice, owner.uid.toStdString());
        authority = std::make_unique<ConnectionAuthority>(*service);
        router = std::make_unique<SignalingRouter>(*service, *authority);
        vantorel::testing::RecordingHandlers::install(delegate, *router, *authority, {});
        authority->setLeaseStoreOpener([this](const std::string& p, const std::string& a, const std::string& d) {
            return authority::CapabilityLeasePersistence::open(leases.path(), p, a, d);
        });
        auth = std::make_unique<DevplaneOwnerAuth>(owner);
        state.deviceId = kWorkerDevice;
        // The longest back-off wait, so a late session lands inside it.
        worker = AgentWorker::create(state, *service, *auth, scheduler, {},
                                     AgentWorkerPlatform{nullptr, &network, &power, nullptr, nullptr},
                                     [](double upper) { return upper; });
    }
    void TearDown() override {
        worker.reset();
        router.reset();
        authority.reset();
        service.reset();
    }

    std::vector<json> received(const std::string& type) {
        const auto answer = devplane->signalingReceived();
        std::vector<json> out;
        const json document = json::parse(answer.body.toStdString());
        for (const auto& text : document.at("messages")) {
            json message = json::parse(text.get<std::string>());
            if (message.at("type") == type) out.push_back(std::move(message));
        }
        return out;
    }
    bool connectedOnce() {
        return waitUntil([&] { return state.connectionStatus == ConnectionStatus::connected && service->isConnected(); },
                         10000);
    }
    json lockScreen(const std::string& requestId) const {
        return json{{"type", "LOCK_SCREEN"},          {"sessionId", *service->sessionId()},
                    {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())}, {"protocolVersion", "0.1.0"},
                    {"sourceRole", "server"},          {"requestId", requestId},
                    {"payload", json::object()}};
    }

    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    vantorel::testing::TempDir leases;
    vantorel::testing::DevplaneSignIn owner;
    std::shared_ptr<vantorel::testing::RecordingHandlers> delegate =
        std::make_shared<vantorel::testing::RecordingHandlers>();
    std::unique_ptr<SignalingService> service;
    std::unique_ptr<ConnectionAuthority> authority;
    std::unique_ptr<SignalingRouter> router;
    std::unique_ptr<DevplaneOwnerAuth> auth;
    AgentConnectionState state;
    platform::FakeNetworkPathMonitor network;
    platform::FakePowerSourceInfo power;
    std::shared_ptr<AgentWorker> worker;
};

TEST_F(AgentWorkerDevplane, TheSessionIsAnnouncedOnceAndTelemetryAndShutdownReachTheControlPlane) {
    power.reading = platform::PowerSourceReading{50, 100, "Battery Power", false, std::nullopt, std::nullopt};
    worker->connect(true);
    ASSERT_TRUE(connectedOnce()) << devplane->output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return received("NATIVE_AUTHORITY_READY").size() == 1; }));
    // A second SESSION_CREATED from the server: no second announcement.
    const json second{{"type", "SESSION_CREATED"},  {"sessionId", "second-session"},
                      {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())},
                      {"protocolVersion", "0.1.0"}, {"sourceRole", "server"},
                      {"payload", {{"agentId", kWorkerDevice}, {"clientId", owner.uid.toStdString()}}}};
    ASSERT_EQ(devplane->injectSignaling(QByteArray::fromStdString(second.dump())).status, 204);
    ASSERT_TRUE(waitUntil([&] { return service->sessionId() == "second-session"; }));
    ASSERT_TRUE(waitUntil([&] { return received("DEVICE_TELEMETRY").size() >= 2; }));
    const auto ready = received("NATIVE_AUTHORITY_READY");
    ASSERT_EQ(ready.size(), 1u);
    const json& payload = ready[0].at("payload");
    EXPECT_EQ(payload.at("capabilityLeaseReceiverVersion"), 2);
    EXPECT_EQ(payload.at("capabilityLeasePolicyVersion"), 0);
    const std::string epoch = payload.at("deviceEpoch");
    EXPECT_EQ(epoch, std::to_string(payload.at("nativeConnectionSequence").get<int64_t>()) + ":" + epoch.substr(epoch.find(':') + 1));
    EXPECT_EQ(epoch.size() - epoch.find(':') - 1, 36u);

    const auto telemetry = received("DEVICE_TELEMETRY");
    EXPECT_EQ(telemetry.back().at("payload").at("status"), "online");
    EXPECT_EQ(telemetry.back().at("payload").at("systemInfo").at("batteryLevel"), 50);

    QElapsedTimer elapsed;
    elapsed.start();
    worker->sendShutdownTelemetry();
    EXPECT_LT(elapsed.elapsed(), 1500);
    EXPECT_GE(elapsed.elapsed(), 900);
    worker->disconnect(true);
    ASSERT_TRUE(waitUntil([&] { return !received("DEVICE_EVENT").empty(); }));
    const auto all = received("DEVICE_TELEMETRY");
    EXPECT_EQ(all.back().at("payload").at("status"), "offline");
    EXPECT_EQ(received("DEVICE_EVENT").back().at("payload").at("event"), "device_shutdown");
}

// Half a second after the join timeout, well inside the 1.5 s back-off even on a loaded machine
// (the exact 6 s case runs on virtual time in the unit tests).
TEST_F(AgentWorkerDevplane, ASessionThatArrivesAfterTheJoinTimeoutIsKept) {
    core::LogCapture logs;
    const size_t registers = received("REGISTER").size();
    const size_t announcements = received("NATIVE_AUTHORITY_READY").size();
    ASSERT_TRUE(devplane->setFault("signaling.joinDelayMs", "5500"));
    worker->connect(true);
    ASSERT_TRUE(waitUntil(
        [&] { return logs.contains("[AgentWorker] Join timeout - reconnecting...") && worker->hasReconnectTimer(); },
        10000));
    ASSERT_TRUE(connectedOnce()) << devplane->output().toStdString();
    ASSERT_TRUE(devplane->setFault("signaling.joinDelayMs", ""));
    // Past the end of the cancelled back-off: the session stands, no second REGISTER went out.
    waitUntil([] { return false; }, 1500);
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::connected);
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(received("REGISTER").size(), registers + 1);
    EXPECT_EQ(received("NATIVE_AUTHORITY_READY").size(), announcements + 1);
}

// Hands the service's lifecycle reports to the worker and notes when each loss came.
class LossTimes final : public SignalingLifecycleDelegate {
public:
    LossTimes(std::weak_ptr<AgentWorker> worker, const core::Clock& clock) : worker_(std::move(worker)), clock_(clock) {}
    void didConnect(SignalingService& s, const std::optional<std::string>& id) override {
        if (auto w = worker_.lock()) w->didConnect(s, id);
    }
    void didDisconnect(SignalingService& s, const SignalingError& e) override {
        losses.push_back(clock_.uptimeMillis());
        if (auto w = worker_.lock()) w->didDisconnect(s, e);
    }
    void didReceiveSessionCreated(SignalingService& s, const std::string& id) override {
        if (auto w = worker_.lock()) w->didReceiveSessionCreated(s, id);
    }
    void didReceiveMcpActivity(SignalingService& s, const storage::McpActivitySnapshot& a) override {
        if (auto w = worker_.lock()) w->didReceiveMcpActivity(s, a);
    }
    std::vector<std::int64_t> losses;

private:
    std::weak_ptr<AgentWorker> worker_;
    const core::Clock& clock_;
};

// One dead link is one loss: the watchdog's forced close and the close Qt reports after it count
// once, so the first reconnect waits the first back-off step (1.0 s without jitter), not the second.
TEST_F(AgentWorkerDevplane, ADeadLinkFoundByThePongWatchdogIsOneLoss) {
    core::LogCapture logs;
    worker.reset();
    worker = AgentWorker::create(state, *service, *auth, scheduler, {},
                                 AgentWorkerPlatform{nullptr, &network, &power, nullptr, nullptr},
                                 [](double) { return 0.0; });
    auto tap = std::make_shared<LossTimes>(worker, clock);
    service->setLifecycleDelegate(tap);
    std::vector<std::int64_t> connects;
    auth->onTokenRequest = [&] { connects.push_back(clock.uptimeMillis()); };

    ASSERT_TRUE(devplane->setFault("signaling.pongs", "withhold"));
    service->setWatchdogTiming(std::chrono::milliseconds(200), std::chrono::milliseconds(600));
    worker->connect(true);
    ASSERT_TRUE(connectedOnce()) << devplane->output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return connects.size() >= 2; }, 10000)) << devplane->output().toStdString();
    ASSERT_TRUE(devplane->setFault("signaling.pongs", ""));
    EXPECT_TRUE(logs.contains("[Signaling] ⚠️ No pong received in 45s — connection dead. Forcing disconnect."));
    ASSERT_FALSE(tap->losses.empty());
    const std::int64_t wait = connects[1] - tap->losses.front();
    EXPECT_GE(wait, 1000);
    EXPECT_LE(wait, 1500) << "a second loss for the same link doubled the back-off";
    EXPECT_TRUE(logs.contains("[AgentWorker] Signaling disconnected. Reconnecting in 1.0s (attempt 1)..."));
    // The close Qt reported after the forced close was no loss of its own.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(std::count_if(tap->losses.begin(), tap->losses.end(),
                            [&](std::int64_t at) { return at < connects[1]; }),
              1);
    worker->disconnect(true);
}

TEST_F(AgentWorkerDevplane, TwoHundredDropsAndReconnectsEndConnectedWithEveryCommandDeliveredOnce) {
    worker->connect(true);
    ASSERT_TRUE(connectedOnce()) << devplane->output().toStdString();
    const size_t descriptorsAtStart = openDescriptors();
    std::string previous;
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(devplane->dropSignaling().status, 204);
        ASSERT_TRUE(waitUntil([&] { return worker->hasReconnectTimer(); }, 10000));
        // The network path returns: the back-off is skipped.
        network.emitPath(true);
        ASSERT_TRUE(connectedOnce()) << devplane->output().toStdString();
        const std::string requestId = "cmd-" + std::to_string(cycle);
        ASSERT_EQ(devplane->injectSignaling(QByteArray::fromStdString(lockScreen(requestId).dump())).status, 204);
        // The previous cycle's command again: refused as a replay.
        if (!previous.empty()) {
            ASSERT_EQ(devplane->injectSignaling(QByteArray::fromStdString(lockScreen(previous).dump())).status, 204);
        }
        ASSERT_TRUE(waitUntil([&] { return !delegate->calls.empty() && delegate->calls.back() == "LOCK_SCREEN:" + requestId; }, 10000));
        previous = requestId;
    }
    waitUntil([] { return false; }, 300);
    std::set<std::string> unique(delegate->calls.begin(), delegate->calls.end());
    EXPECT_EQ(unique.size(), delegate->calls.size()) << "a command was delivered twice";
    EXPECT_EQ(delegate->calls.size(), 200u);
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::connected);
    EXPECT_TRUE(service->isConnected());
    EXPECT_LE(openDescriptors(), descriptorsAtStart + 2);
}

}  // namespace
}  // namespace vantorel::signaling
