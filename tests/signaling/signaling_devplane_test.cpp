// The signalling connection against the local control plane running as its own process: a real
// sign-in, a real device proof, a real WebSocket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "signaling/signaling_service.h"
#include "recording_handlers.h"
#include "support/devplane_agent.h"
#include "support/devplane_suite.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;

constexpr char kDevplaneProject[] = "demo-signalling";
constexpr const char* kDevplaneDevice = "SIG-DEVICE-1";

class RecordingDelegate final : public SignalingLifecycleDelegate {
public:
    void didConnect(SignalingService&, const std::optional<std::string>&) override { ++connects; }
    void didDisconnect(SignalingService&, const SignalingError& error) override { losses.push_back(error.kind); }
    void didReceiveSessionCreated(SignalingService&, const std::string&) override {}
    void didReceiveMcpActivity(SignalingService&, const storage::McpActivitySnapshot&) override {}

    int connects = 0;
    std::vector<SignalingError::Kind> losses;
};

// This process's resident memory, from /proc.
long residentKilobytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// What the lines "Inbound queue full: dropped N frame(s) ..." add up to.
long droppedInLog(const core::LogCapture& logs) {
    constexpr std::string_view kLine = "Inbound queue full: dropped ";
    long dropped = 0;
    for (const auto& text : logs.lines())
        if (const auto at = text.find(kLine); at != std::string::npos) dropped += std::stol(text.substr(at + kLine.size()));
    return dropped;
}

bool isWholeSecondUtc(const std::string& text) {
    constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
    if (text.size() != kForm.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return false;
    }
    return true;
}

class SignalingDevplane : public vantorel::testing::DevplaneSuite<kDevplaneProject> {
protected:
    void SetUp() override {
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        for (const char* name : {"signaling.pongs", "signaling.joinDelayMs", "signaling.register"})
            ASSERT_TRUE(devplane->setFault(name, ""));
        owner = devplane->signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();

        // The path and query of the web address do not reach the Origin header.
        const auto configuration = vantorel::testing::devplaneAgentConfig(
            *devplane, kDevplaneProject, (devplane->webURL() + "/app/start?from=test#top").toStdString());
        service = vantorel::testing::devplaneSignalingService(configuration, scheduler, clock, "signalling-test-host",
                                                              kDevplaneDevice, owner.uid.toStdString());
        authority = std::make_unique<ConnectionAuthority>(*service);
        router = std::make_unique<SignalingRouter>(*service, *authority);
        service->setLifecycleDelegate(delegate);
        service->setInboundTextHook([this](std::string_view text) { inbound.emplace_back(text); });
        service->setFirebaseToken(owner.idToken.toStdString());
    }

    void TearDown() override {
        router.reset();
        authority.reset();
        service.reset();
    }

    json received() {
        const auto answer = devplane->signalingReceived();
        EXPECT_EQ(answer.status, 200);
        return json::parse(answer.body.toStdString());
    }

    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    vantorel::testing::DevplaneSignIn owner;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<SignalingService> service;
    std::unique_ptr<ConnectionAuthority> authority;
    std::unique_ptr<SignalingRouter> router;
    std::vector<std::string> inbound;
};

TEST_F(SignalingDevplane, RegistersWithAProofAndTheControlPlaneCreatesTheSession) {
    core::LogCapture logs;
    service->connect(std::nullopt);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !inbound.empty(); }, 10000))
        << devplane->output().toStdString();

    const json created = json::parse(inbound.front());
    EXPECT_EQ(created.at("type"), "SESSION_CREATED");
    EXPECT_EQ(created.at("sourceRole"), "server");
    EXPECT_EQ(created.at("protocolVersion"), "0.1.0");
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(delegate->connects, 1);

    const json state = received();
    EXPECT_EQ(state.at("origin"), devplane->webOrigin().toStdString());
    // REGISTER, then the announcement of the connection's authority.
    ASSERT_GE(state.at("messages").size(), 1u);
    const json reg = json::parse(state.at("messages")[0].get<std::string>());
    EXPECT_EQ(reg.at("type"), "REGISTER");
    EXPECT_EQ(reg.at("sessionId"), "");
    EXPECT_TRUE(isWholeSecondUtc(reg.at("timestamp"))) << reg.at("timestamp");
    EXPECT_EQ(reg.at("protocolVersion"), "0.1.0");
    EXPECT_EQ(reg.at("sourceRole"), "agent");
    EXPECT_FALSE(reg.contains("requestId"));
    const json& payload = reg.at("payload");
    EXPECT_EQ(payload.at("deviceProof").get<std::string>().size(), 43u);
    EXPECT_EQ(payload.at("token"), owner.idToken.toStdString());
    EXPECT_EQ(payload.at("uid"), owner.uid.toStdString());
    EXPECT_EQ(payload.at("deviceId"), kDevplaneDevice);
    EXPECT_EQ(payload.at("agentName"), "signalling-test-host");
    EXPECT_EQ(payload.at("humanWebRTCVersion"), 1);
    EXPECT_EQ(payload.at("chatActionVersion"), 1);
    EXPECT_EQ(payload.at("mcpActivityVersion"), 1);
    for (const char* absent : {"deviceEpoch", "nativeConnectionSequence", "capabilityLeaseReceiverVersion",
                               "capabilityLeasePolicyVersion", "screenshotReadVersion", "deviceAlias"})
        EXPECT_FALSE(payload.contains(absent)) << absent;

    // Neither secret reaches the agent's log.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(owner.idToken.toStdString()), std::string::npos) << line;
        EXPECT_EQ(line.find(payload.at("deviceProof").get<std::string>()), std::string::npos) << line;
    }

    // A frame the control plane pushes reaches inbound routing; a drop is reported as a loss.
    ASSERT_EQ(devplane->injectSignaling(R"({"type":"PING_TEST"})").status, 204);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return inbound.size() == 2; }));
    EXPECT_EQ(inbound.back(), R"({"type":"PING_TEST"})");
    ASSERT_EQ(devplane->dropSignaling().status, 204);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !delegate->losses.empty(); }));
    EXPECT_FALSE(service->isConnected());
}

TEST_F(SignalingDevplane, WithheldPongsEndTheConnectionThroughTheWatchdog) {
    ASSERT_TRUE(devplane->setFault("signaling.pongs", "withhold"));
    service->setWatchdogTiming(std::chrono::milliseconds(100), std::chrono::milliseconds(300));
    core::LogCapture logs;
    service->connect(std::nullopt);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !inbound.empty(); }, 10000))
        << devplane->output().toStdString();
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !delegate->losses.empty(); }, 5000));
    EXPECT_EQ(delegate->losses.front(), SignalingError::Kind::noPong);
    EXPECT_TRUE(logs.contains("[Signaling] ⚠️ No pong received in 45s — connection dead. Forcing disconnect."));
    EXPECT_FALSE(service->isConnected());
}

// Far more requests at once than the agent can answer: the frames beyond the inbound queue's bound
// are dropped unanswered and counted in the once-a-second line, while the connection and its ping
// hold (a 2 s pong time-out here), answers keep going out, and the memory the burst took goes back.
TEST_F(SignalingDevplane, ABurstBeyondTheInboundBoundIsDroppedAndCountedWhileTheConnectionHolds) {
    auto messages = std::make_shared<vantorel::testing::RecordingHandlers>();
    vantorel::testing::RecordingHandlers::install(messages, *router, *authority, {});
    service->setWatchdogTiming(std::chrono::milliseconds(250), std::chrono::milliseconds(2000));
    core::LogCapture logs;
    service->connect(std::nullopt);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return service->sessionId().has_value(); }, 10000))
        << devplane->output().toStdString();
    vantorel::testing::waitUntil([] { return false; }, 300);
    const long baseline = residentKilobytes();

    constexpr int kCount = 120'000;
    const json frame = {{"type", "KEEP_AWAKE_STATUS"},
                        {"sessionId", *service->sessionId()},
                        {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())},
                        {"protocolVersion", "0.1.0"},
                        {"sourceRole", "server"},
                        {"requestId", "burst-{n}"},
                        {"payload", json::object()}};
    inbound.clear();
    ASSERT_EQ(devplane->burstSignaling(QByteArray::fromStdString(frame.dump()), kCount).status, 204);
    // Every frame is either handed to routing or counted as dropped.
    ASSERT_TRUE(vantorel::testing::waitUntil(
        [&] { return long(inbound.size()) + droppedInLog(logs) == kCount; }, 30000))
        << inbound.size() << " routed, " << droppedInLog(logs) << " dropped\n" << devplane->output().toStdString();
    EXPECT_GT(droppedInLog(logs), 0);
    EXPECT_GT(inbound.size(), 1024u);
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(delegate->losses.empty());
    EXPECT_FALSE(logs.contains("No pong received"));

    // The routed ones were answered, and the connection answers the next request as before.
    ASSERT_EQ(devplane->injectSignaling(QByteArray::fromStdString(frame.dump()).replace("{n}", "after")).status, 204);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] {
        const json state = received();
        for (const auto& message : state.at("messages"))
            if (json::parse(message.get<std::string>()).value("requestId", "") == "burst-after") return true;
        return false;
    }, 10000));
    EXPECT_TRUE(service->isConnected());

    // The memory the burst took goes back within seconds (the ids it used stay a minute: small).
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return residentKilobytes() < baseline + 16 * 1024; }, 10000))
        << residentKilobytes() << " kB now, " << baseline << " kB before";
}

}  // namespace
}  // namespace vantorel::signaling
