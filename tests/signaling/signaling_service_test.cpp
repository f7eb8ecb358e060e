// The signalling connection: connect and proof fetch, REGISTER, the socket's events, the ping/pong
// watchdog, disconnect and the outbound writer, on fakes and virtual time.
#include "signaling/signaling_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/scheduler.h"
#include "fake_device_proof_source.h"
#include "fake_signaling_socket.h"
#include "protocol/session_payloads.h"
#include "support/bound_request.h"
#include "support/counting_scheduler.h"

namespace vantorel::signaling {
namespace {

using testing::FakeDeviceProofSource;
using testing::FakeSignalingSocket;
using testing::FakeSocketFactory;
using Kind = SignalingError::Kind;
using nlohmann::json;
namespace ev = socket_event;

constexpr const char* kProof = "pR0of_abcdefghijklmnopqrstuvwxyz0123456789-";  // 43 base64url characters
constexpr const char* kSignalingURL = "ws://127.0.0.1:3001/ws";

// Records every lifecycle call; `sentAtConnect` is how many frames the socket had when didConnect ran.
class RecordingLifecycle final : public SignalingLifecycleDelegate {
public:
    void didConnect(SignalingService&, const std::optional<std::string>& sessionId) override {
        calls.push_back("connect:" + sessionId.value_or("-"));
        if (onConnect) onConnect();
    }
    void didDisconnect(SignalingService&, const SignalingError& error) override {
        calls.push_back("disconnect");
        errors.push_back(error);
    }
    void didReceiveSessionCreated(SignalingService&, const std::string& sessionId) override {
        calls.push_back("session:" + sessionId);
    }
    void didReceiveMcpActivity(SignalingService&, const storage::McpActivitySnapshot&) override {
        calls.push_back("mcp");
    }

    std::vector<std::string> calls;
    std::vector<SignalingError> errors;
    std::function<void()> onConnect;
};

class SignalingServiceTest : public ::testing::Test {
protected:
    SignalingServiceTest() { clock.setWall(1'780'000'000'123); }

    void make(std::map<std::string, std::string> config = {{"SIGNALING_URL", kSignalingURL}, {"APP_ENV", "local"}},
              std::optional<std::string> url = std::nullopt) {
        service = std::make_unique<SignalingService>(
            SignalingService::Dependencies{config::Config::fromMap(std::move(config)), timers, sockets.factory(),
                                           proofs, [this] { return hostName; }},
            std::move(url), "device-1", "owner-1");
        service->setFirebaseToken("id-token");
        service->setLifecycleDelegate(lifecycle);
        service->setLeaseWithdrawalHook([this] { ++withdrawals; });
        service->setInboundTextHook([this](std::string_view text) { inbound.emplace_back(text); });
    }

    // connect, let the fetch start, answer it: the socket opened for this attempt.
    FakeSignalingSocket& open(std::optional<std::string> session = std::nullopt, std::string proof = kProof) {
        const size_t made = sockets.made.size();
        service->connect(std::move(session));
        scheduler.runPending();
        proofs->complete(proofs->requests.size() - 1, std::move(proof));
        EXPECT_EQ(sockets.made.size(), made + 1);
        return sockets.last();
    }
    FakeSignalingSocket& connectThrough(std::optional<std::string> session = std::nullopt) {
        FakeSignalingSocket& socket = open(std::move(session));
        socket.deliver(ev::Connected{});
        return socket;
    }

    std::vector<std::string> signalingLines() const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines())
            if (line.starts_with("[Signaling] ")) out.push_back(line);
        return out;
    }
    static json frame(const FakeSignalingSocket& socket, size_t index) { return json::parse(socket.sent.at(index)); }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    // The service's timers, counted.
    vantorel::testing::CountingScheduler timers{scheduler};
    FakeSocketFactory sockets;
    std::shared_ptr<FakeDeviceProofSource> proofs = std::make_shared<FakeDeviceProofSource>();
    std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
    std::optional<std::string> hostName = "Studio";
    int withdrawals = 0;
    std::vector<std::string> inbound;
    core::LogCapture logs;
    std::unique_ptr<SignalingService> service;
};

// ---- connect, proof and REGISTER ----

TEST_F(SignalingServiceTest, RegisterCarriesTheIdentityAndTheProofUnchangedAfterDidConnect) {
    make();
    service->setDeviceAlias("");
    lifecycle->onConnect = [this] { EXPECT_TRUE(sockets.last().sent.empty()) << "didConnect comes before REGISTER"; };
    service->connect(std::nullopt);
    EXPECT_TRUE(proofs->requests.empty()) << "the fetch is a task of its own, not run inside connect";
    scheduler.runPending();
    ASSERT_EQ(proofs->requests.size(), 1u);
    EXPECT_EQ(proofs->requests[0]->ownerId, "owner-1");
    EXPECT_EQ(proofs->requests[0]->deviceId, "device-1");
    EXPECT_EQ(proofs->requests[0]->token, "id-token");
    EXPECT_TRUE(sockets.made.empty()) << "no socket before the proof";

    proofs->complete(0, kProof);
    ASSERT_EQ(sockets.made.size(), 1u);
    FakeSignalingSocket& socket = sockets.last();
    ASSERT_EQ(socket.openings.size(), 1u);
    EXPECT_EQ(socket.openings[0].url, kSignalingURL);
    EXPECT_EQ(socket.openings[0].origin, "http://127.0.0.1:3000");
    EXPECT_FALSE(service->isConnected());

    socket.deliver(ev::Connected{{{"Upgrade", "websocket"}, {"Set-Cookie", "sid=server-secret"}}});
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"connect:-"});
    ASSERT_EQ(socket.sent.size(), 1u);
    const json envelope = frame(socket, 0);
    EXPECT_EQ(envelope, json::parse(R"({"type":"REGISTER","sessionId":"","timestamp":"2026-05-28T20:26:40Z",
        "protocolVersion":"0.1.0","sourceRole":"agent","payload":{"agentName":"Studio","deviceId":"device-1",
        "uid":"owner-1","token":"id-token","deviceProof":")" +
                                    std::string(kProof) + R"(",
        "humanWebRTCVersion":1,"chatActionVersion":1,"mcpActivityVersion":1}})"));
    EXPECT_EQ(signalingLines().back(), "[Signaling] WebSocket connected: [Upgrade: websocket, Set-Cookie: <redacted>]");
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("id-token"), std::string::npos) << line;
        EXPECT_EQ(line.find(kProof), std::string::npos) << line;
    }
}

TEST_F(SignalingServiceTest, AgentNameAndAliasInRegister) {
    struct Case {
        std::optional<std::string> hostName;
        std::optional<std::string> alias;
        std::string agentName;
        std::optional<std::string> sentAlias;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "VadOrozi", std::nullopt},
        {"", "", "VadOrozi", std::nullopt},
        {"Studio", "Desk", "Studio", "Desk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agentName + "/" + c.alias.value_or("(none)"));
        hostName = c.hostName;
        make();
        service->setDeviceAlias(c.alias);
        FakeSignalingSocket& socket = connectThrough();
        const json payload = frame(socket, 0)["payload"];
        EXPECT_EQ(payload["agentName"], c.agentName);
        EXPECT_EQ(payload.contains("deviceAlias"), c.sentAlias.has_value());
        if (c.sentAlias) {
            EXPECT_EQ(payload["deviceAlias"], *c.sentAlias);
        }
        for (const char* absent : {"deviceEpoch", "nativeConnectionSequence", "capabilityLeaseReceiverVersion",
                                   "capabilityLeasePolicyVersion", "screenshotReadVersion"})
            EXPECT_FALSE(payload.contains(absent)) << absent;
    }
}

TEST_F(SignalingServiceTest, AReconnectRegistersUnderTheLastKnownSession) {
    make();
    FakeSignalingSocket& socket = connectThrough("sess-9");
    EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"connect:sess-9"});
    EXPECT_EQ(frame(socket, 0)["sessionId"], "sess-9");
}

TEST_F(SignalingServiceTest, OriginIsSchemeHostAndPortOfTheSessionBaseURL) {
    struct Case {
        std::optional<std::string> sessionBase;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        {std::nullopt, "http://127.0.0.1:3000"},
        {"https://web.example/app/login?next=1#top", "https://web.example"},
        {"https://user:pw@web.example:8443/p", "https://web.example:8443"},
        {"http://[::1]:3000/", "http://[::1]:3000"},
        {"not a url", std::nullopt},
        {"/relative/path", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sessionBase.value_or("(default)"));
        std::map<std::string, std::string> config{{"SIGNALING_URL", kSignalingURL}, {"APP_ENV", "local"}};
        if (c.sessionBase) config["SESSION_BASE_URL"] = *c.sessionBase;
        make(config);
        FakeSignalingSocket& socket = open();
        ASSERT_EQ(socket.openings.size(), 1u);
        EXPECT_EQ(socket.openings[0].origin, c.origin);
        EXPECT_EQ(socket.openings[0].url, kSignalingURL);
    }
}

TEST_F(SignalingServiceTest, AMissingIdentityReportsADisconnectAtOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> uid;
        std::optional<std::string> deviceId;
        std::optional<std::string> token;
        bool fetches;
    };
    const Case cases[] = {
        {"no uid", std::nullopt, "device-1", "t", false},
        {"empty uid", "", "device-1", "t", false},
        {"no device", "owner-1", std::nullopt, "t", false},
        {"empty device", "owner-1", "", "t", false},
        {"no token", "owner-1", "device-1", std::nullopt, false},
        {"empty token still fetches", "owner-1", "device-1", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        lifecycle->calls.clear();
        lifecycle->errors.clear();
        proofs->requests.clear();
        logs.clear();
        service->setUid(c.uid);
        service->setDeviceId(c.deviceId);
        service->setFirebaseToken(c.token);
        service->connect(std::nullopt);
        scheduler.runPending();
        EXPECT_EQ(proofs->requests.size(), c.fetches ? 1u : 0u);
        EXPECT_EQ(service->isFetchingProof(), c.fetches);
        if (c.fetches) {
            EXPECT_TRUE(lifecycle->calls.empty());
        } else {
            EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"disconnect"});
            EXPECT_EQ(lifecycle->errors.at(0).kind, Kind::missingIdentity);
            EXPECT_TRUE(signalingLines().empty()) << "nothing is printed";
        }
        EXPECT_TRUE(sockets.made.empty());
    }
}

TEST_F(SignalingServiceTest, AFailedProofKeepsTheConnectionClosed) {
    make();
    service->connect(std::nullopt);
    scheduler.runPending();
    logs.clear();
    proofs->fail(0);
    EXPECT_EQ(signalingLines(),
              std::vector<std::string>{"[Signaling] Device identity unavailable; connection remains closed"});
    EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"disconnect"});
    EXPECT_EQ(lifecycle->errors.at(0).kind, Kind::deviceIdentityUnavailable);
    EXPECT_FALSE(service->isFetchingProof());
    EXPECT_TRUE(sockets.made.empty());
}

TEST_F(SignalingServiceTest, ASupersededOrCancelledFetchChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(SignalingService&)> meanwhile;
        bool succeed;
        size_t socketsAfter;  // sockets once the dropped fetch has answered
    };
    const Case cases[] = {
        {"another connect, proof arrives", [](SignalingService& s) { s.connect(std::nullopt); }, true, 0},
        {"another connect, fetch fails", [](SignalingService& s) { s.connect(std::nullopt); }, false, 0},
        {"disconnect, proof arrives", [](SignalingService& s) { s.disconnect(true); }, true, 0},
        {"disconnect, fetch fails", [](SignalingService& s) { s.disconnect(false); }, false, 0},
        {"signed out", [](SignalingService& s) { s.setUid(std::nullopt); }, true, 0},
        {"another owner", [](SignalingService& s) { s.setUid("owner-2"); }, true, 0},
        {"new token", [](SignalingService& s) { s.setFirebaseToken("id-token-2"); }, true, 0},
        {"token cleared", [](SignalingService& s) { s.setFirebaseToken(std::nullopt); }, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        sockets.made.clear();
        proofs->requests.clear();
        lifecycle->calls.clear();
        service->connect(std::nullopt);
        scheduler.runPending();
        ASSERT_EQ(proofs->requests.size(), 1u);
        c.meanwhile(*service);
        scheduler.runPending();
        logs.clear();
        if (c.succeed)
            proofs->complete(0, kProof);
        else
            proofs->fail(0);
        EXPECT_EQ(sockets.made.size(), c.socketsAfter);
        EXPECT_TRUE(lifecycle->calls.empty());
        EXPECT_TRUE(signalingLines().empty());
    }
    // The connect that superseded the first fetch still opens once its own proof arrives.
    make();
    proofs->requests.clear();
    service->connect(std::nullopt);
    scheduler.runPending();
    service->connect("sess-2");
    scheduler.runPending();
    ASSERT_EQ(proofs->requests.size(), 2u);
    EXPECT_TRUE(proofs->requests[0]->cancelled());
    EXPECT_FALSE(proofs->requests[1]->cancelled());
    const size_t before = sockets.made.size();
    proofs->complete(1, kProof);
    proofs->complete(0, kProof);
    EXPECT_EQ(sockets.made.size(), before + 1);
}

TEST_F(SignalingServiceTest, AConnectSupersededBeforeItsFetchStartsNeverAsks) {
    make();
    service->connect(std::nullopt);
    service->connect(std::nullopt);
    scheduler.runPending();
    ASSERT_EQ(proofs->requests.size(), 1u) << "only the current attempt asks for a proof";
}

TEST_F(SignalingServiceTest, DestroyingTheServiceCancelsItsFetch) {
    make();
    service->connect(std::nullopt);
    scheduler.runPending();
    service.reset();
    EXPECT_TRUE(proofs->requests.at(0)->cancelled());
    proofs->complete(0, kProof);
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_TRUE(lifecycle->calls.empty());
}

TEST_F(SignalingServiceTest, SignallingURLsThatMayNotCarrySecretsOpenNothing) {
    struct Case {
        std::string url;
        std::string appEnv;
        std::optional<Kind> refusal;  // none: the socket opens
    };
    const Case cases[] = {
        {"wss://signal.example/ws", "production", std::nullopt},
        {"wss://signal.example/ws", "local", std::nullopt},
        {"ws://127.0.0.1:3001/ws", "local", std::nullopt},
        {"ws://127.20.30.40:3001/ws", "local", std::nullopt},
        {"ws://localhost:3001/ws", "local", std::nullopt},
        {"ws://[::1]:3001/ws", "local", std::nullopt},
        {"ws://127.0.0.1:3001/ws", "production", Kind::insecureURL},
        {"ws://signal.example/ws", "local", Kind::insecureURL},
        {"ws://10.0.0.1/ws", "local", Kind::insecureURL},
        {"https://signal.example/ws", "production", Kind::invalidURL},
        {"wss:///ws?token=SECRET-Q", "production", Kind::invalidURL},
        {"ws//bad url?token=SECRET-Q", "local", Kind::invalidURL},
        {"", "local", Kind::invalidURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " in " + c.appEnv);
        make({{"APP_ENV", c.appEnv}}, c.url);
        sockets.made.clear();
        lifecycle->calls.clear();
        lifecycle->errors.clear();
        service->connect(std::nullopt);
        scheduler.runPending();
        logs.clear();
        proofs->complete(proofs->requests.size() - 1, kProof);
        if (!c.refusal) {
            EXPECT_EQ(sockets.made.size(), 1u);
            EXPECT_TRUE(lifecycle->calls.empty());
            continue;
        }
        EXPECT_TRUE(sockets.made.empty());
        EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"disconnect"});
        EXPECT_EQ(lifecycle->errors.at(0).kind, *c.refusal);
        EXPECT_EQ(
            signalingLines(),
            std::vector<std::string>{*c.refusal == Kind::invalidURL
                                         ? "[Signaling] Invalid signalling URL; connection remains closed"
                                         : "[Signaling] Refusing insecure signalling URL; connection remains closed"});
        // A later connected report has no proof left to send.
        EXPECT_FALSE(service->isFetchingProof());
    }
}

TEST_F(SignalingServiceTest, TheStartLineNamesTheEnvironmentAndTheURLWithoutItsQuery) {
    make({{"APP_ENV", "staging"}}, "wss://user:pw@signal.example/ws?token=SECRET-Q#frag");
    EXPECT_EQ(signalingLines().back(), "[Signaling] Environment: staging, URL: wss://signal.example/ws");
    make({}, std::nullopt);
    EXPECT_EQ(service->urlString(), "ws://127.0.0.1:3001/ws");
    // Local mode is never the default.
    EXPECT_EQ(signalingLines().back(), "[Signaling] Environment: production, URL: ws://127.0.0.1:3001/ws");
}

// ---- events ----

TEST_F(SignalingServiceTest, EveryLossEventLogsItsLineAndReportsADisconnect) {
    struct Case {
        SignalingSocketEvent event;
        std::string line;
        Kind kind;
        bool forceCloses;
        bool stopsPingTimer;
    };
    const Case cases[] = {
        {ev::Disconnected{"going away", 1001}, "[Signaling] WebSocket disconnected: going away with code: 1001",
         Kind::closed, false, true},
        {ev::Error{"Connection refused"}, "[Signaling] WebSocket error: Connection refused", Kind::socketError, false,
         false},
        {ev::Error{std::nullopt}, "[Signaling] WebSocket error: Unknown", Kind::socketError, false, false},
        {ev::ViabilityChanged{false}, "[Signaling] WebSocket viability lost — connection is no longer usable",
         Kind::viabilityLost, true, false},
        {ev::ReconnectSuggested{true}, "[Signaling] WebSocket reconnect suggested by transport layer",
         Kind::reconnectSuggested, true, false},
        {ev::Cancelled{}, "[Signaling] WebSocket cancelled — server likely restarted or connection dropped",
         Kind::cancelled, false, false},
        {ev::PeerClosed{}, "[Signaling] WebSocket peer closed — server shut down (deploy?)", Kind::peerClosed, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        make();
        FakeSignalingSocket& socket = connectThrough();
        lifecycle->calls.clear();
        lifecycle->errors.clear();
        withdrawals = 0;
        logs.clear();
        socket.deliver(c.event);
        EXPECT_EQ(signalingLines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(service->isConnected());
        EXPECT_EQ(withdrawals, 1);
        EXPECT_EQ(socket.forceCloses, c.forceCloses ? 1 : 0);
        EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"disconnect"});
        EXPECT_EQ(lifecycle->errors.at(0).kind, c.kind);
        // Only the close event stops the ping timer; otherwise it ticks on and does nothing.
        EXPECT_EQ(scheduler.pendingCount(), c.stopsPingTimer ? 0u : 1u);
        scheduler.advance(std::chrono::minutes(2));
        EXPECT_EQ(socket.pings, 0);
        EXPECT_EQ(lifecycle->calls.size(), 1u);
        EXPECT_EQ(&sockets.last(), &socket) << "the socket stays current until the next connect";
    }
}

TEST_F(SignalingServiceTest, EventsThatChangeNothing) {
    const SignalingSocketEvent events[] = {ev::ViabilityChanged{true}, ev::ReconnectSuggested{false},
                                           ev::Binary{"\x01\x02"}, ev::Ping{}};
    make();
    FakeSignalingSocket& socket = connectThrough();
    lifecycle->calls.clear();
    logs.clear();
    for (const auto& event : events) socket.deliver(event);
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(lifecycle->calls.empty());
    EXPECT_TRUE(signalingLines().empty());
    EXPECT_EQ(socket.forceCloses, 0);
    EXPECT_EQ(withdrawals, 1) << "only the connect withdrew";
}

TEST_F(SignalingServiceTest, TextFramesGoToInboundRouting) {
    make();
    FakeSignalingSocket& socket = connectThrough();
    socket.deliver(ev::Text{R"({"type":"SESSION_CREATED"})"});
    socket.deliver(ev::Text{"second"});
    EXPECT_EQ(inbound, (std::vector<std::string>{R"({"type":"SESSION_CREATED"})", "second"}));
}

TEST_F(SignalingServiceTest, EventsFromAReplacedSocketAreIgnored) {
    make();
    FakeSignalingSocket& first = connectThrough();
    FakeSignalingSocket& second = open("sess-1");
    EXPECT_EQ(first.forceCloses, 1);
    EXPECT_EQ(first.listener, nullptr) << "the service detached from the old socket";
    second.deliver(ev::Connected{});
    ASSERT_TRUE(service->isConnected());
    lifecycle->calls.clear();
    withdrawals = 0;
    logs.clear();

    const SignalingSocketEvent stale[] = {ev::Disconnected{"bye", 1000},
                                          ev::Error{"x"},
                                          ev::ViabilityChanged{false},
                                          ev::ReconnectSuggested{true},
                                          ev::Cancelled{},
                                          ev::PeerClosed{},
                                          ev::Text{"old"},
                                          ev::Pong{},
                                          ev::Connected{}};
    for (const auto& event : stale) first.deliverQueued(event);
    EXPECT_TRUE(service->isConnected());
    EXPECT_TRUE(lifecycle->calls.empty());
    EXPECT_TRUE(signalingLines().empty());
    EXPECT_TRUE(inbound.empty());
    EXPECT_EQ(withdrawals, 0);
    EXPECT_EQ(first.sent.size(), 1u) << "no second REGISTER on the old socket";
    EXPECT_EQ(second.forceCloses, 0);
}

TEST_F(SignalingServiceTest, AProofServesOneRegisterOnly) {
    make();
    FakeSignalingSocket& socket = connectThrough();
    socket.deliver(ev::Connected{});
    EXPECT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(socket.forceCloses, 1);
    EXPECT_EQ(lifecycle->calls, (std::vector<std::string>{"connect:-", "connect:-"}));
}

TEST_F(SignalingServiceTest, ADelegateThatEndsTheAttemptInDidConnectStopsRegister) {
    make();
    lifecycle->onConnect = [this] { service->disconnect(true); };
    FakeSignalingSocket& socket = connectThrough();
    EXPECT_TRUE(socket.sent.empty());
    EXPECT_EQ(socket.closes, std::vector<int>{1000});
}

// ---- ping and pong ----

TEST_F(SignalingServiceTest, PingsEveryFifteenSecondsAndGivesUpAfterMoreThanFortyFiveWithoutPong) {
    make();
    FakeSignalingSocket& socket = connectThrough();
    withdrawals = 0;
    scheduler.advance(std::chrono::seconds(14));
    EXPECT_EQ(socket.pings, 0);
    scheduler.advance(std::chrono::seconds(1));
    EXPECT_EQ(socket.pings, 1);
    const int timersMade = timers.made;
    scheduler.advance(std::chrono::seconds(30));
    EXPECT_EQ(socket.pings, 3) << "a gap of exactly 45 s still pings";
    EXPECT_EQ(timers.made, timersMade) << "the pings keep the one timer";
    EXPECT_TRUE(service->isConnected());
    logs.clear();
    scheduler.advance(std::chrono::seconds(15));
    EXPECT_EQ(signalingLines(),
              std::vector<std::string>{
                  "[Signaling] ⚠️ No pong received in 45s — connection dead. Forcing disconnect."});
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(socket.forceCloses, 1);
    EXPECT_EQ(withdrawals, 1);
    EXPECT_EQ(lifecycle->calls.back(), "disconnect");
    EXPECT_EQ(lifecycle->errors.back().kind, Kind::noPong);
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "the ping timer stopped";
    EXPECT_EQ(socket.pings, 3);
    EXPECT_EQ(&sockets.last(), &socket);

    // The close the client reports afterwards belongs to the same dead link: no second loss.
    socket.deliver(ev::Disconnected{"", 1006});
    EXPECT_EQ(lifecycle->calls.size(), 2u);
    EXPECT_EQ(lifecycle->calls.back(), "disconnect");
}

// Qt reports an error and then the close for one failed socket: the worker hears of one loss, and
// the next socket's loss is reported again.
TEST_F(SignalingServiceTest, OneSocketIsLostOnceWhateverItReportsAfterwards) {
    make();
    FakeSignalingSocket& socket = connectThrough();
    lifecycle->calls.clear();
    socket.deliver(ev::Error{"Connection reset"});
    socket.deliver(ev::Cancelled{});
    socket.deliver(ev::Disconnected{"", 1006});
    EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"disconnect"});
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "the close still stops the ping timer";

    FakeSignalingSocket& next = open("sess-1");
    next.deliver(ev::Connected{});
    lifecycle->calls.clear();
    next.deliver(ev::PeerClosed{});
    next.deliver(ev::Disconnected{"", 1000});
    EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"disconnect"});
}

TEST_F(SignalingServiceTest, PongsKeepTheConnectionAliveAndTheWatchdogReadsTheUptimeClock) {
    make();
    FakeSignalingSocket& socket = connectThrough();
    for (int i = 0; i < 20; ++i) {
        scheduler.advance(std::chrono::seconds(15));
        socket.deliver(ev::Pong{});
    }
    EXPECT_EQ(socket.pings, 20);
    // A date change is no silence.
    clock.setWall(clock.wallMillis() + 3'600'000);
    scheduler.advance(std::chrono::seconds(15));
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(socket.pings, 21);
    // Without pongs the ticks at 30 s and exactly 45 s still ping; the one at 60 s gives up.
    scheduler.advance(std::chrono::seconds(15));
    scheduler.advance(std::chrono::seconds(15));
    EXPECT_TRUE(service->isConnected());
    scheduler.advance(std::chrono::seconds(15));
    EXPECT_FALSE(service->isConnected());
}

// ---- disconnect ----

TEST_F(SignalingServiceTest, DisconnectClosesNormallyAndLeavesTheLossToTheCloseEvent) {
    make();
    FakeSignalingSocket& socket = connectThrough();
    withdrawals = 0;
    const std::string attempt = service->connectionAttempt();
    service->disconnect(true);
    EXPECT_NE(service->connectionAttempt(), attempt);
    EXPECT_EQ(socket.closes, std::vector<int>{1000});
    EXPECT_TRUE(service->isConnected()) << "until the client reports the close";
    EXPECT_EQ(withdrawals, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "ping timer stopped";
    EXPECT_EQ(lifecycle->calls, std::vector<std::string>{"connect:-"});

    socket.deliver(ev::Disconnected{"", 1000});
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(lifecycle->calls.back(), "disconnect");
}

// ---- outbound writer ----

TEST_F(SignalingServiceTest, TheWriterWrapsEveryPayloadInTheAgentEnvelope) {
    make();
    FakeSignalingSocket& socket = connectThrough("sess-1");
    service->setSessionId("sess-2");
    clock.advance(2'500);
    testing::boundRequest(*service, protocol::MessageType::lockScreen, "req-7")
        .answer(protocol::MessageType::actionResult, protocol::ActionResultPayload::succeeded("LOCK_SCREEN"));
    service->send(protocol::MessageType::actionResult, protocol::ActionResultPayload::succeeded("LOCK_SCREEN"));
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_EQ(
        socket.sent[1],
        R"({"type":"ACTION_RESULT","sessionId":"sess-2","timestamp":"2026-05-28T20:26:42Z","protocolVersion":"0.1.0",)"
        R"("sourceRole":"agent","requestId":"req-7","payload":{"success":true,"command":"LOCK_SCREEN"}})");
    EXPECT_FALSE(frame(socket, 2).contains("requestId"));

    // After a disconnect and before the next connect, the old socket still takes the write.
    service->disconnect(false);
    service->send(protocol::MessageType::agentReady, protocol::AgentReadyPayload{"granted", "missing", std::nullopt});
    EXPECT_EQ(socket.sent.size(), 4u);
}

TEST_F(SignalingServiceTest, TheWriterDropsSilentlyWithoutASocketAndReportsWhatCannotBeEncoded) {
    make();
    service->connect(std::nullopt);
    scheduler.runPending();
    logs.clear();
    service->send(protocol::MessageType::agentReady, protocol::AgentReadyPayload{"granted", "granted", std::nullopt});
    EXPECT_TRUE(signalingLines().empty());
    proofs->complete(0, kProof);
    FakeSignalingSocket& socket = sockets.last();
    EXPECT_TRUE(socket.sent.empty()) << "nothing was queued for later";

    socket.deliver(ev::Connected{});
    logs.clear();
    auto broken = protocol::ActionResultPayload::succeeded("VOLUME_SET");
    broken.durationMs = std::nan("");
    testing::boundRequest(*service, protocol::MessageType::volumeSet, "req-1")
        .answer(protocol::MessageType::actionResult, broken);
    EXPECT_EQ(signalingLines(), std::vector<std::string>{"[Signaling] Failed to encode ACTION_RESULT"});
    EXPECT_EQ(socket.sent.size(), 1u) << "only REGISTER";
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(socket.forceCloses, 0);
}

}  // namespace
}  // namespace vantorel::signaling
