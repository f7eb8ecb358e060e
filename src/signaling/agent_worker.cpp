#include "signaling/agent_worker.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>

#include "account/auth_service.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/system_presence.h"
#include "storage/mcp_activity_store.h"

namespace vantorel::signaling {

namespace {

void workerLog(std::string_view message) { core::log("AgentWorker", message); }

std::string statusWord(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::disconnected: return "Disconnected";
        case ConnectionStatus::connecting: return "Connecting";
        case ConnectionStatus::reconnecting: return "Reconnecting";
        case ConnectionStatus::connected: return "Connected";
        case ConnectionStatus::sleeping: return "Sleeping";
    }
    return "Disconnected";
}

double systemRandom(double upper) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    if (!(upper > 0)) return 0;
    return std::uniform_real_distribution<double>(0, std::nextafter(upper, upper + 1))(engine);
}

}  // namespace

std::string_view toString(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::disconnected: return "disconnected";
        case ConnectionStatus::connecting: return "connecting";
        case ConnectionStatus::reconnecting: return "reconnecting";
        case ConnectionStatus::connected: return "connected";
        case ConnectionStatus::sleeping: return "sleeping";
    }
    return "disconnected";
}

std::shared_ptr<AgentWorker> AgentWorker::create(AgentConnectionState& state, SignalingService& service,
                                                 account::AuthService& auth, core::Scheduler& scheduler,
                                                 AgentWorkerServices services, AgentWorkerPlatform platform,
                                                 Random random, Pause pause) {
    std::shared_ptr<AgentWorker> worker(new AgentWorker(state, service, auth, scheduler, std::move(services), platform,
                                                        std::move(random), std::move(pause)));
    worker->install();
    return worker;
}

AgentWorker::AgentWorker(AgentConnectionState& state, SignalingService& service, account::AuthService& auth,
                         core::Scheduler& scheduler, AgentWorkerServices services, AgentWorkerPlatform platform,
                         Random random, Pause pause)
    : state_(state),
      service_(service),
      auth_(auth),
      scheduler_(scheduler),
      services_(std::move(services)),
      platform_(platform),
      random_(random ? std::move(random) : Random(&systemRandom)),
      pause_(std::move(pause)),
      connectionPreparation_(core::uuidUpper()) {}

void AgentWorker::install() {
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    service_.setLifecycleDelegate(weak);
    state_.onPresenceSyncNeeded = [weak] {
        if (auto self = weak.lock()) self->syncPresence(false);
    };
    if (platform_.networkPath)
        platform_.networkPath->setHandler([weak, &scheduler = scheduler_](bool satisfied) {
            // Path changes may come from elsewhere: handled as a queued step.
            scheduler.post([weak, satisfied] {
                if (auto self = weak.lock()) self->handleNetworkPath(satisfied);
            });
        });
    if (platform_.sleepWake)
        platform_.sleepWake->setHandler([weak](bool goingToSleep) {
            auto self = weak.lock();
            if (!self) return;
            if (goingToSleep)
                self->handleSystemWillSleep();
            else
                self->handleSystemDidWake();
        });
}

AgentWorker::~AgentWorker() {
    reconnectTimer_.cancel();
    joinTimer_.cancel();
    presenceHeartbeatTimer_.cancel();
    if (platform_.networkPath) platform_.networkPath->setHandler({});
    if (platform_.sleepWake) platform_.sleepWake->setHandler({});
}

void AgentWorker::setStatus(ConnectionStatus status) {
    state_.connectionStatus = status;
    core::log("AgentState", "Connection status → " + statusWord(status));
}

void AgentWorker::stopHeartbeat() { presenceHeartbeatTimer_.cancel(); }
void AgentWorker::stopPolling() {
    if (services_.stopPermissionPolling) services_.stopPermissionPolling();
}
void AgentWorker::stopCapture() {
    if (services_.stopCapture) services_.stopCapture();
}

// ---- connect ----

void AgentWorker::connect(bool isUserInitiated) {
    if (isSleeping_) return;
    if (!isUserInitiated && !state_.autoReconnectEnabled) return;
    const std::string preparation = core::uuidUpper();
    connectionPreparation_ = preparation;
    const std::optional<std::string> uid = auth_.uid();
    const SignalingService::ReadContext context = service_.readContext();
    const auto alive = liveness_.token();

    scheduler_.post([this, alive, preparation, isUserInitiated] {
        if (!alive || preparation != connectionPreparation_ || isSleeping_) return;
        if (isUserInitiated) {
            state_.autoReconnectEnabled = true;
            state_.reconnectAttemptCount = 0;
            setStatus(ConnectionStatus::connecting);
        } else {
            setStatus(ConnectionStatus::reconnecting);
        }
        syncPresence(false);
    });
    reconnectTimer_.cancel();
    joinTimer_.cancel();
    // The completion may come from any thread and may run before this returns.
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    auth_.getValidFirebaseToken([weak, &scheduler = scheduler_, preparation, uid,
                                 context](std::optional<std::string> token) {
        scheduler.post([weak, preparation, uid, context, token = std::move(token)] {
            if (auto self = weak.lock()) self->tokenStep(preparation, uid, context, token);
        });
    });
}

void AgentWorker::tokenStep(const std::string& preparation, const std::optional<std::string>& uid,
                            const SignalingService::ReadContext& context, const std::optional<std::string>& token) {
    if (preparation != connectionPreparation_ || isSleeping_ || !state_.autoReconnectEnabled) return;
    if (auth_.uid() != uid || !(service_.readContext() == context)) return;
    if (token && !token->empty()) {
        service_.setFirebaseToken(*token);
        service_.connect(state_.lastKnownSessionId);
    } else {
        lossHandling();
    }
}

// ---- loss and back-off ----

void AgentWorker::didDisconnect(SignalingService&, const SignalingError&) { lossHandling(); }

void AgentWorker::lossHandling() {
    connectionPreparation_ = core::uuidUpper();
    joinTimer_.cancel();
    stopPolling();
    stopCapture();
    if (isSleeping_) {
        workerLog("Disconnect during sleep — skipping reconnect loop");
        return;
    }
    const auto alive = liveness_.token();
    if (!state_.autoReconnectEnabled) {
        scheduler_.post([this, alive] {
            if (!alive) return;
            setStatus(ConnectionStatus::disconnected);
            syncPresence(false);
            stopHeartbeat();
        });
        return;
    }
    scheduler_.post([this, alive] {
        if (alive) backoffStep();
    });
}

void AgentWorker::backoffStep() {
    setStatus(ConnectionStatus::reconnecting);
    syncPresence(false);
    const std::int64_t n = state_.reconnectAttemptCount;
    const double base = n >= 5 ? kMaxBackoffSeconds : std::min(std::pow(2.0, static_cast<double>(n)), kMaxBackoffSeconds);
    double jitter = random_(base * 0.5);
    if (!(jitter >= 0)) jitter = 0;
    if (jitter > base * 0.5) jitter = base * 0.5;
    const double wait = base + jitter;
    if (state_.reconnectAttemptCount < INT64_MAX) ++state_.reconnectAttemptCount;
    workerLog("Signaling disconnected. Reconnecting in " + core::fixedDecimal(wait, 1) + "s (attempt " +
              std::to_string(state_.reconnectAttemptCount) + ")...");
    reconnectTimer_.cancel();
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    reconnectTimer_ = scheduler_.callAfter(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait * 1000))),
                                           [weak] {
                                               if (auto self = weak.lock()) self->connect(false);
                                           });
}

// ---- disconnect ----

void AgentWorker::disconnect(bool userInitiated) {
    const std::string preparation = core::uuidUpper();
    connectionPreparation_ = preparation;
    service_.setFirebaseToken(std::nullopt);
    const auto alive = liveness_.token();
    scheduler_.post([this, alive, preparation, userInitiated] {
        if (!alive || preparation != connectionPreparation_) return;
        if (userInitiated) {
            state_.autoReconnectEnabled = false;
            state_.reconnectAttemptCount = 0;
        }
        setStatus(ConnectionStatus::disconnected);
        syncPresence(false);
        stopHeartbeat();
    });
    reconnectTimer_.cancel();
    joinTimer_.cancel();
    service_.disconnect(userInitiated);
    stopPolling();
    stopCapture();
}

// ---- socket open and session ----

void AgentWorker::didConnect(SignalingService&, const std::optional<std::string>&) {
    activityMarker_.reset();
    const auto alive = liveness_.token();
    scheduler_.post([this, alive] {
        if (!alive) return;
        if (state_.connectionStatus == ConnectionStatus::reconnecting) setStatus(ConnectionStatus::connecting);
    });
    joinTimer_.cancel();
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    joinTimer_ = scheduler_.callAfter(kJoinTimeout, [weak] {
        workerLog("Join timeout - reconnecting...");
        if (auto self = weak.lock()) self->lossHandling();
    });
}

void AgentWorker::didReceiveSessionCreated(SignalingService&, const std::string& sessionId) {
    joinTimer_.cancel();
    // A session that arrives while a back-off is pending keeps the connection: the pending
    // reconnect would otherwise tear it down.
    reconnectTimer_.cancel();
    if (state_.lastKnownSessionId && *state_.lastKnownSessionId != sessionId)
        workerLog("Assigned NEW session: " + sessionId + " (old " + *state_.lastKnownSessionId + " no longer valid)");
    else
        workerLog("Registered session: " + sessionId);
    const auto alive = liveness_.token();
    scheduler_.post([this, alive, sessionId] {
        if (!alive) return;
        state_.reconnectAttemptCount = 0;
        state_.lastKnownSessionId = sessionId;
        if (state_.updateSession) state_.updateSession(sessionId);
        setStatus(ConnectionStatus::connected);
        syncPresence(false);
        stopHeartbeat();
        scheduleNextTelemetry();
        std::string line;
        for (int i = 0; i < 60; ++i) line += "\u2550";
        std::string banner = "\n" + line + "\n  Vantorel Agent Connected\n  Local URL:   " +
                             state_.localSessionURL.value_or("n/a") + "\n";
        if (state_.networkSessionURL) banner += "  Network URL: " + *state_.networkSessionURL + "\n";
        banner += line + "\n\n";
        std::fputs(banner.c_str(), stdout);
        std::fflush(stdout);
    });
    if (services_.startPermissionPolling) services_.startPermissionPolling();
}

// ---- sleep, wake, network ----

void AgentWorker::handleSystemWillSleep() {
    if (isSleeping_) return;
    connectionPreparation_ = core::uuidUpper();
    service_.setFirebaseToken(std::nullopt);
    isSleeping_ = true;
    workerLog("💤 System going to sleep — proactively disconnecting");
    reconnectTimer_.cancel();
    joinTimer_.cancel();
    stopHeartbeat();
    stopCapture();
    setStatus(ConnectionStatus::sleeping);
    service_.disconnect(false);
    workerLog("💤 Sleep disconnect complete");
}

void AgentWorker::handleSystemDidWake() {
    if (!isSleeping_) return;
    isSleeping_ = false;
    workerLog("☀️ System woke — scheduling reconnect");
    reconnectTimer_.cancel();
    std::weak_ptr<AgentWorker> weak = weak_from_this();
    reconnectTimer_ = scheduler_.callAfter(kWakeDelay, [weak] {
        auto self = weak.lock();
        if (!self || !self->state_.autoReconnectEnabled) return;
        workerLog("☀️ Reconnecting after wake");
        self->state_.reconnectAttemptCount = 0;
        self->connect(false);
    });
}

void AgentWorker::handleNetworkPath(bool satisfied) {
    if (!satisfied) return;
    if (isSleeping_ || state_.connectionStatus != ConnectionStatus::reconnecting || !state_.autoReconnectEnabled) return;
    workerLog("Network restored. Bypassing backoff timer...");
    reconnectTimer_.cancel();
    connect(false);
}

// ---- MCP activity ----

void AgentWorker::didReceiveMcpActivity(SignalingService&, const storage::McpActivitySnapshot& snapshot) {
    const auto uid = auth_.uid();
    if (!auth_.isSignedIn() || !uid || *uid != snapshot.ownerId || state_.deviceId != snapshot.deviceId) return;
    std::string revision;
    try {
        if (!services_.storeMcpActivity) throw std::runtime_error("no local database");
        revision = services_.storeMcpActivity(snapshot);
    } catch (const std::exception&) {
        workerLog("Could not persist MCP activity");
        return;
    }
    ActivityMarker marker{snapshot.ownerId, snapshot.deviceId, revision};
    if (activityMarker_ == marker) return;
    activityMarker_ = std::move(marker);
    if (state_.onPresenceSyncNeeded) state_.onPresenceSyncNeeded();
}

}  // namespace vantorel::signaling
