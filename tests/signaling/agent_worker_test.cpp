// The connection worker under virtual time: back-off, the join timer, sleep and wake, the network
// path, MCP activity, and presence and telemetry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/auth_service.h"
#include "connection_fixture.h"
#include "platform/system_presence.h"
#include "signaling/agent_worker.h"
#include "storage/local_database.h"
#include "support/scoped_time_zone.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeAuth final : public account::AuthService {
public:
    FakeAuth() { signInAs("owner-1"); }
    void signInAs(const std::string& uid) {
        account::AuthCredentials c;
        c.uid = uid;
        creds = c;
    }
    const std::optional<account::AuthCredentials>& credentials() const override { return creds; }
    void signIn(account::SignInCompletion) override {}
    void signOut() override { creds.reset(); }
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        ++tokenRequests;
        if (holdToken) {
            held = std::move(completion);
            return;
        }
        completion(token);
    }
    void finishSignInRedirect(const std::optional<std::string>&) override {}

    std::optional<account::AuthCredentials> creds;
    std::optional<std::string> token = "id-token";
    bool holdToken = false;
    account::TokenCompletion held;
    int tokenRequests = 0;
};

class AgentWorkerTest : public vantorel::testing::ConnectionFixture {
protected:
    void makeWorker(AgentWorker::Random random = {}) {
        state.deviceId = "device-1";
        // The fake socket answers no ping: keep the watchdog out of the long waits.
        service->setWatchdogTiming(15s, 24h);
        AgentWorkerServices services;
        services.stopCapture = [this] { ++captureStops; };
        services.supervisedStates = [this] { return supervised; };
        services.storeMcpActivity = [this](const storage::McpActivitySnapshot& s) { return database->storeMcpActivity(s); };
        AgentWorkerPlatform platform{&sleepWake, &network, &power, &thermal, &lock};
        worker = AgentWorker::create(state, *service, auth, scheduler, std::move(services), platform, std::move(random),
                                     [this](std::chrono::milliseconds p, std::chrono::milliseconds limit) {
                                         pauses.emplace_back(p, limit);
                                     });
    }
    // The waits of every back-off line so far, in seconds.
    std::vector<double> backoffWaits() const {
        std::vector<double> waits;
        const std::string prefix = "[AgentWorker] Signaling disconnected. Reconnecting in ";
        for (const auto& line : logs.lines())
            if (line.starts_with(prefix)) waits.push_back(std::strtod(line.c_str() + prefix.size(), nullptr));
        return waits;
    }
    // A user connect through the proof and the socket's "connected".
    void connectSocket() {
        worker->connect(true);
        scheduler.runPending();
        proofs->complete(proofs->requests.size() - 1, kProofText);
        sockets.last().deliver(socket_event::Connected{});
        scheduler.runPending();
    }
    void sessionCreated(const std::string& id = kSession) {
        deliver(envelope("SESSION_CREATED", id, "server", json{{"agentId", "d"}, {"clientId", "o"}}));
        scheduler.runPending();
    }
    std::vector<json> telemetry() const {
        std::vector<json> out;
        for (const auto& j : sentAfterRegister())
            if (j.at("type") == "DEVICE_TELEMETRY") out.push_back(j.at("payload"));
        return out;
    }

    std::unique_ptr<storage::LocalDatabase> database = storage::LocalDatabase::open(folder.path(), clock);
    AgentConnectionState state;
    FakeAuth auth;
    platform::FakeSleepWakeMonitor sleepWake;
    platform::FakeNetworkPathMonitor network;
    platform::FakePowerSourceInfo power;
    platform::FakeThermalState thermal;
    platform::FakeScreenLockState lock;
    std::vector<std::string> supervised;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> pauses;
    int captureStops = 0;
    std::shared_ptr<AgentWorker> worker;
};

TEST_F(AgentWorkerTest, BackoffDoublesFromOneSecondToThirtyWithUpToHalfAgainAsJitter) {
    for (bool highest : {false, true}) {
        SCOPED_TRACE(highest);
        logs.clear();
        makeWorker([highest](double upper) { return highest ? upper : 0.0; });
        auth.token = std::nullopt;  // a missing token is handled as a loss
        worker->connect(true);
        scheduler.runPending();
        for (int i = 0; i < 6; ++i) {
            const auto waits = backoffWaits();
            ASSERT_EQ(waits.size(), static_cast<size_t>(i + 1));
            scheduler.advance(std::chrono::milliseconds(static_cast<int64_t>(waits.back() * 1000)));
            scheduler.runPending();
        }
        const std::vector<double> low = {1, 2, 4, 8, 16, 30, 30}, high = {1.5, 3, 6, 12, 24, 45, 45};
        EXPECT_EQ(backoffWaits(), highest ? high : low);
        EXPECT_TRUE(logs.contains("Reconnecting in " + std::string(highest ? "1.5" : "1.0") + "s (attempt 1)..."));
        EXPECT_EQ(state.connectionStatus, ConnectionStatus::reconnecting);
        worker->disconnect(true);
        scheduler.runPending();
        EXPECT_EQ(state.connectionStatus, ConnectionStatus::disconnected);
        EXPECT_FALSE(state.autoReconnectEnabled);
    }
    // The system's random source stays within the bounds.
    logs.clear();
    makeWorker();
    worker->connect(true);
    scheduler.runPending();
    for (int i = 0; i < 7; ++i) {
        scheduler.advance(45s);
        scheduler.runPending();
    }
    const auto waits = backoffWaits();
    ASSERT_GE(waits.size(), 7u);
    const double bases[] = {1, 2, 4, 8, 16, 30, 30};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_GE(waits[i], bases[i]);
        EXPECT_LE(waits[i], bases[i] * 1.5);
    }
}

TEST_F(AgentWorkerTest, JoinTimeoutReconnectsButASessionArrivingDuringTheBackoffStays) {
    makeWorker([](double upper) { return upper; });
    connectSocket();
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::connecting);
    ASSERT_TRUE(worker->hasJoinTimer());
    scheduler.advance(4999ms);
    EXPECT_FALSE(logs.contains("Join timeout"));
    scheduler.advance(1ms);
    scheduler.runPending();
    EXPECT_EQ(logs.count("[AgentWorker] Join timeout - reconnecting..."), 1u);
    EXPECT_TRUE(worker->hasReconnectTimer());
    const size_t socketsBefore = sockets.made.size();
    const size_t proofRequests = proofs->requests.size();

    // The control plane answers at 6 s, before the 1.5 s back-off ends.
    scheduler.advance(1000ms);
    sessionCreated();
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::connected);
    EXPECT_FALSE(worker->hasReconnectTimer());
    scheduler.advance(10s);
    scheduler.runPending();
    EXPECT_EQ(sockets.made.size(), socketsBefore) << "the session was torn down by the back-off";
    EXPECT_EQ(proofs->requests.size(), proofRequests);
    EXPECT_TRUE(service->isConnected());
    EXPECT_EQ(state.reconnectAttemptCount, 0);
    EXPECT_EQ(state.lastKnownSessionId, kSession);
    EXPECT_TRUE(logs.contains("[AgentWorker] Registered session: session-1"));
    EXPECT_TRUE(logs.contains("[AgentState] Connection status → Connected"));
}

TEST_F(AgentWorkerTest, SleepDisconnectsAndWakeReconnectsAfterTwoSeconds) {
    makeWorker();
    connectSocket();
    sessionCreated();
    sleepWake.emitPrepareForSleep(true);
    EXPECT_TRUE(logs.contains("[AgentWorker] 💤 System going to sleep — proactively disconnecting"));
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::sleeping);
    EXPECT_EQ(sockets.last().closes, std::vector<int>{1000});
    sockets.last().deliver(socket_event::Disconnected{"bye", 1000});
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[AgentWorker] Disconnect during sleep — skipping reconnect loop"));
    EXPECT_FALSE(worker->hasReconnectTimer());
    // A second sleep notice changes nothing; a connect while sleeping does nothing.
    sleepWake.emitPrepareForSleep(true);
    const int tokens = auth.tokenRequests;
    worker->connect(true);
    EXPECT_EQ(auth.tokenRequests, tokens);

    sleepWake.emitPrepareForSleep(false);
    EXPECT_TRUE(logs.contains("[AgentWorker] ☀️ System woke — scheduling reconnect"));
    scheduler.advance(1999ms);
    EXPECT_EQ(auth.tokenRequests, tokens);
    scheduler.advance(1ms);
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[AgentWorker] ☀️ Reconnecting after wake"));
    EXPECT_EQ(auth.tokenRequests, tokens + 1);
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::reconnecting);
}

TEST_F(AgentWorkerTest, ARestoredNetworkBypassesThePendingBackoffOnlyWhileReconnecting) {
    makeWorker();
    network.emitPath(true);  // auto-reconnect off: nothing
    scheduler.runPending();
    EXPECT_EQ(auth.tokenRequests, 0);
    auth.token = std::nullopt;
    worker->connect(true);
    scheduler.runPending();
    ASSERT_TRUE(worker->hasReconnectTimer());
    network.emitPath(false);
    scheduler.runPending();
    EXPECT_EQ(auth.tokenRequests, 1);
    network.emitPath(true);
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[AgentWorker] Network restored. Bypassing backoff timer..."));
    EXPECT_EQ(auth.tokenRequests, 2);
}

TEST_F(AgentWorkerTest, ATokenThatArrivesAfterSleepOpensNothing) {
    makeWorker();
    auth.holdToken = true;
    worker->connect(true);
    scheduler.runPending();
    sleepWake.emitPrepareForSleep(true);
    auth.held("late-token");
    scheduler.runPending();
    EXPECT_TRUE(proofs->requests.empty());
    EXPECT_EQ(state.connectionStatus, ConnectionStatus::sleeping);
}

TEST_F(AgentWorkerTest, TelemetryFollowsTheConnectionAtItsCadence) {
    makeWorker();
    power.reading = platform::PowerSourceReading{50, 100, "AC Power", true};
    connectSocket();
    sessionCreated();
    auto sent = telemetry();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().at("status"), "online");
    EXPECT_EQ(sent.back().at("deviceId"), "device-1");
    const json info = sent.back().at("systemInfo");
    EXPECT_EQ(info.at("batteryLevel"), 50);
    EXPECT_EQ(info.at("isPluggedIn"), true);
    EXPECT_EQ(info.at("isCharging"), true);
    EXPECT_EQ(info.at("thermalState"), "nominal");
    EXPECT_FALSE(info.contains("mcpActivityRevision"));

    struct Step {
        std::vector<std::string> states;
        std::chrono::milliseconds interval;
    };
    for (const Step& step : {Step{{}, 60s}, Step{{"idle_observed", "likely_complete"}, 30s},
                             Step{{"idle_observed", "computing"}, 5s}, Step{{"likely_complete"}, 60s}}) {
        supervised = step.states;
        worker->syncPresence(false);  // re-arms with the new interval
        const size_t before = telemetry().size();
        scheduler.advance(step.interval - 1ms);
        EXPECT_EQ(telemetry().size(), before);
        scheduler.advance(1ms);
        EXPECT_EQ(telemetry().size(), before + 1) << step.interval.count();
    }

    // No battery: the three fields are absent; a capacity without a maximum is taken as it is.
    power.reading.reset();
    EXPECT_FALSE(worker->collectSystemInfo().batteryLevel);
    EXPECT_FALSE(worker->collectSystemInfo().isPluggedIn);
    power.reading = platform::PowerSourceReading{77, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(worker->collectSystemInfo().batteryLevel, 77);
    EXPECT_EQ(worker->collectSystemInfo().isPluggedIn, false);

    // The heartbeat ends with the connection.
    sockets.last().deliver(socket_event::Disconnected{"gone", 1006});
    scheduler.runPending();
    EXPECT_FALSE(worker->hasHeartbeat());
}

TEST_F(AgentWorkerTest, TheConnectedBannerEndsWithItsClosingEmptyLine) {
    makeWorker();
    connectSocket();
    ::testing::internal::CaptureStdout();
    sessionCreated();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "\u2550";
    const std::string banner =
        "\n" + rule + "\n  Vantorel Agent Connected\n  Local URL:   n/a\n" + rule + "\n\n";
    EXPECT_NE(out.find(banner), std::string::npos) << out;
}

// "localTime" is internet date-time with milliseconds and the zone's offset, "Z" at offset zero.
TEST_F(AgentWorkerTest, LocalTimeCarriesTheZonesOffsetAndZAtUtc) {
    makeWorker();
    clock.setWall(1'780'000'000'123);  // 2026-05-28T20:26:40.123Z
    struct Case {
        const char* zone;
        const char* localTime;
        std::int64_t offset;
    };
    for (const Case& c : {Case{"UTC", "2026-05-28T20:26:40.123Z", 0},
                          Case{"Asia/Kathmandu", "2026-05-29T02:11:40.123+05:45", 20700},
                          Case{"America/Caracas", "2026-05-28T16:26:40.123-04:00", -14400}}) {
        SCOPED_TRACE(c.zone);
        vantorel::testing::ScopedTimeZone zone(c.zone);
        const auto info = worker->collectSystemInfo();
        EXPECT_EQ(info.localTime, c.localTime);
        EXPECT_EQ(info.utcOffset, c.offset);
        EXPECT_EQ(info.timezone, c.zone);
    }
}

TEST_F(AgentWorkerTest, ShutdownTelemetrySendsOfflineThenShutdownAndPausesBounded) {
    makeWorker();
    worker->sendShutdownTelemetry();
    EXPECT_TRUE(pauses.empty()) << "not connected: nothing";
    connectSocket();
    sessionCreated();
    const size_t before = sentAfterRegister().size();
    worker->sendShutdownTelemetry();
    const auto sent = sentAfterRegister();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].at("type"), "DEVICE_TELEMETRY");
    EXPECT_EQ(sent[before].at("payload").at("status"), "offline");
    EXPECT_EQ(sent[before + 1].at("type"), "DEVICE_EVENT");
    EXPECT_EQ(sent[before + 1].at("payload").at("event"), "device_shutdown");
    EXPECT_EQ(sent[before + 1].at("payload").at("data"), json::object());
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].first, 1000ms);
    EXPECT_EQ(pauses[0].second, 1500ms);
}

TEST_F(AgentWorkerTest, WorkflowTransitionsSendAnEventAndAForcedSync) {
    makeWorker();
    connectSocket();
    sessionCreated();
    logs.clear();
    worker->handleWorkflowTransition("wf-1", "Editor", protocol::ActivityState::computing,
                                     protocol::ActivityState::idleObserved, {});
    json event;
    for (const auto& j : sentAfterRegister())
        if (j.at("type") == "DEVICE_EVENT") event = j.at("payload");
    EXPECT_EQ(event.at("event"), "workflow_idle_observed");
    EXPECT_EQ(event.at("data"), (json{{"sessionId", "wf-1"}, {"appName", "Editor"}, {"fromState", "computing"},
                                      {"toState", "idle_observed"}}));
    scheduler.runPending();
    EXPECT_EQ(logs.count("[FirestoreService] updatePresence skipped (telemetry migrated to Redis)"), 1u);
}

TEST_F(AgentWorkerTest, StoredActivityTriggersOnePresenceSyncPerRevisionAndConnection) {
    makeWorker();
    connectSocket();
    sessionCreated();
    storage::McpActivitySnapshot snapshot{"owner-1", "device-1", {}};
    const size_t before = telemetry().size();
    worker->didReceiveMcpActivity(*service, snapshot);
    ASSERT_TRUE(worker->activityMarker());
    EXPECT_EQ(telemetry().size(), before + 1);
    EXPECT_EQ(telemetry().back().at("systemInfo").at("mcpActivityRevision"), worker->activityMarker()->revision);
    worker->didReceiveMcpActivity(*service, snapshot);
    EXPECT_EQ(telemetry().size(), before + 1) << "same revision: no sync";
    // Another owner's snapshot is dropped by the worker.
    worker->didReceiveMcpActivity(*service, storage::McpActivitySnapshot{"owner-2", "device-1", {}});
    EXPECT_EQ(telemetry().size(), before + 1);
    // A new socket clears the marker: the same snapshot syncs again.
    sockets.last().deliver(socket_event::Disconnected{"gone", 1006});
    connectSocket();
    EXPECT_FALSE(worker->activityMarker());
}

}  // namespace
}  // namespace vantorel::signaling
