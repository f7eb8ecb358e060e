#include "signaling/signaling_service.h"

#include <QCoroTask>
#include <cctype>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "protocol/session_payloads.h"
#include "signaling/device_proof_source.h"
#include "signaling/signaling_url.h"

namespace vantorel::signaling {

namespace {

void log(std::string_view message) { core::log("Signaling", message); }

bool isSecretHeader(std::string_view name) {
    const std::string lower = core::asciiLowered(name);
    return lower == "set-cookie" || lower == "cookie" || lower == "authorization" || lower == "proxy-authorization";
}

// "[Name: value, Name: value]", "[:]" when empty; cookie and credential values are not written.
std::string headerList(const std::vector<std::pair<std::string, std::string>>& headers) {
    if (headers.empty()) return "[:]";
    std::string text = "[";
    for (const auto& [name, value] : headers) {
        if (text.size() > 1) text += ", ";
        text += name;
        text += ": ";
        text += isSecretHeader(name) ? std::string("<redacted>") : value;
    }
    text += "]";
    return text;
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// The proof fetch: a task on the main thread that holds the service without owning it.
struct SignalingService::ProofFetch {
    static QCoro::Task<void> run(SignalingService* self, core::LivenessToken alive, core::Scheduler& scheduler,
                                 std::shared_ptr<DeviceProofSource> source, std::shared_ptr<core::Cancellation> task,
                                 std::string attempt, std::string deviceId, std::string uid, std::string token) {
        // Started as its own task, never inside connect().
        co_await core::yieldToMain(scheduler);
        if (!alive || task->isCancelled()) co_return;
        std::optional<std::string> proof;
        if (source) proof = co_await source->proof(uid, deviceId, token, task);
        if (!alive) co_return;
        self->proofArrived(std::move(proof), *task, attempt, uid, token);
    }
};

SignalingService::SignalingService(Dependencies dependencies, std::optional<std::string> url,
                                   std::optional<std::string> deviceId, std::optional<std::string> uid)
    : config_(std::move(dependencies.config)),
      scheduler_(dependencies.scheduler),
      socketFactory_(std::move(dependencies.socketFactory)),
      proofSource_(std::move(dependencies.proofSource)),
      agentName_(std::move(dependencies.agentName)),
      urlString_(url ? std::move(*url) : config_.signalingURL()),
      deviceId_(std::move(deviceId)),
      context_(std::make_shared<const BoundContext>(
          BoundContext{{core::uuidUpper(), std::move(uid), std::nullopt}, liveness_.token()})),
      lastPongReceived_(scheduler_.clock().uptimeMillis()) {
    log("Environment: " + config_.appEnv() + ", URL: " + loggableURL(urlString_));
}

SignalingService::~SignalingService() {
    cancelProofTask();
    stopPingTimer();
    if (socket_) socket_->setListener(nullptr);
}

// ---- connect and proof ----

void SignalingService::renewContext(std::string attempt, std::optional<std::string> uid,
                                    std::optional<std::string> sessionId) {
    context_ = std::make_shared<const BoundContext>(
        BoundContext{{std::move(attempt), std::move(uid), std::move(sessionId)}, liveness_.token()});
}

void SignalingService::setUid(std::optional<std::string> uid) {
    if (uid != context_->value.uid) renewContext(context_->value.attempt, std::move(uid), context_->value.sessionId);
}

void SignalingService::setSessionId(std::optional<std::string> id) {
    if (id != context_->value.sessionId) renewContext(context_->value.attempt, context_->value.uid, std::move(id));
}

void SignalingService::withdrawLeaseAuthority() {
    if (leaseWithdrawal_) leaseWithdrawal_();
}

void SignalingService::connect(std::optional<std::string> sessionId) {
    cancelProofTask();
    deviceProof_.reset();
    renewContext(core::uuidUpper(), context_->value.uid, context_->value.sessionId);

    withdrawLeaseAuthority();
    isConnected_ = false;
    stopPingTimer();

    if (socket_) {
        socket_->setListener(nullptr);
        socket_->forceClose();
        socket_.reset();
    }
    setSessionId(std::move(sessionId));

    // An empty token does not stop the attempt here; the proof exchange refuses it.
    const auto& uid = context_->value.uid;
    if (!present(uid) || !present(deviceId_) || !firebaseToken_) {
        reportDisconnect({SignalingError::Kind::missingIdentity, std::nullopt, "No signed-in owner or device."});
        return;
    }
    proofTask_ = std::make_shared<core::Cancellation>();
    ProofFetch::run(this, liveness_.token(), scheduler_, proofSource_, proofTask_, context_->value.attempt,
                    *deviceId_, *uid, *firebaseToken_);
}

void SignalingService::proofArrived(std::optional<std::string> proof, const core::Cancellation& task,
                                    const std::string& attempt, const std::string& uid, const std::string& token) {
    // A superseded or cancelled attempt changes nothing, whatever its outcome.
    if (task.isCancelled() || attempt != context_->value.attempt) return;
    if (!proof) {
        proofTask_.reset();
        log("Device identity unavailable; connection remains closed");
        reportDisconnect({SignalingError::Kind::deviceIdentityUnavailable, std::nullopt, "No device proof."});
        return;
    }
    // Signed out or a new token meanwhile: the proof belongs to nobody now.
    if (context_->value.uid != uid || firebaseToken_ != token) {
        proofTask_.reset();
        return;
    }
    deviceProof_ = std::move(proof);
    proofTask_.reset();
    openAuthenticatedSocket();
}

void SignalingService::openAuthenticatedSocket() {
    switch (checkSignalingURL(urlString_, config_.isLocal())) {
        case SignalingURLVerdict::acceptable:
            break;
        case SignalingURLVerdict::invalid:
            deviceProof_.reset();
            log("Invalid signalling URL; connection remains closed");
            reportDisconnect({SignalingError::Kind::invalidURL, std::nullopt, "Invalid signalling URL."});
            return;
        case SignalingURLVerdict::insecure:
            deviceProof_.reset();
            log("Refusing insecure signalling URL; connection remains closed");
            reportDisconnect({SignalingError::Kind::insecureURL, std::nullopt, "Insecure signalling URL."});
            return;
    }
    socket_ = socketFactory_ ? socketFactory_() : nullptr;
    if (!socket_) {
        deviceProof_.reset();
        reportDisconnect({SignalingError::Kind::socketError, std::nullopt, "No socket could be made."});
        return;
    }
    socket_->setListener(this);
    socketLossReported_ = false;
    // Scheme, host and port of the session base URL; none when it is no URL with a host.
    socket_->open(urlString_, originOf(config_.sessionBaseURL()));
}

void SignalingService::cancelProofTask() {
    if (!proofTask_) return;
    auto task = std::move(proofTask_);
    task->cancel();
}

// ---- events ----

void SignalingService::didReceive(const SignalingSocketEvent& event, SignalingSocket& socket) {
    if (!socket_ || &socket != socket_.get()) return;
    using namespace socket_event;
    using Kind = SignalingError::Kind;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Connected>) {
                log("WebSocket connected: " + headerList(e.headers));
                isConnected_ = true;
                startPingTimer();
                const std::string attempt = context_->value.attempt;
                const auto alive = liveness_.token();
                if (auto delegate = lifecycleDelegate_.lock()) delegate->didConnect(*this, context_->value.sessionId);
                // The delegate may have started another attempt meanwhile.
                if (!alive || attempt != context_->value.attempt) return;
                sendRegister();
            } else if constexpr (std::is_same_v<E, Disconnected>) {
                lossSteps("WebSocket disconnected: " + e.reason + " with code: " + std::to_string(e.code));
                stopPingTimer();
                reportSocketLoss({Kind::closed, e.code, e.reason});
            } else if constexpr (std::is_same_v<E, Text>) {
                handleText(e.text);
            } else if constexpr (std::is_same_v<E, Pong>) {
                lastPongReceived_ = scheduler_.clock().uptimeMillis();
            } else if constexpr (std::is_same_v<E, Error>) {
                const std::string description = e.message ? *e.message : std::string("Unknown");
                lossSteps("WebSocket error: " + description);
                reportSocketLoss({Kind::socketError, std::nullopt, description});
            } else if constexpr (std::is_same_v<E, ViabilityChanged>) {
                if (e.viable) return;
                lossSteps("WebSocket viability lost — connection is no longer usable");
                forceCloseSocket();
                reportSocketLoss({Kind::viabilityLost, std::nullopt, "Viability lost."});
            } else if constexpr (std::is_same_v<E, ReconnectSuggested>) {
                if (!e.suggested) return;
                lossSteps("WebSocket reconnect suggested by transport layer");
                forceCloseSocket();
                reportSocketLoss({Kind::reconnectSuggested, std::nullopt, "Reconnect suggested."});
            } else if constexpr (std::is_same_v<E, Cancelled>) {
                lossSteps("WebSocket cancelled — server likely restarted or connection dropped");
                reportSocketLoss({Kind::cancelled, std::nullopt, "Cancelled."});
            } else if constexpr (std::is_same_v<E, PeerClosed>) {
                lossSteps("WebSocket peer closed — server shut down (deploy?)");
                reportSocketLoss({Kind::peerClosed, std::nullopt, "Peer closed."});
            }
            // Binary frames and pings change nothing (the client answers pings itself).
        },
        event);
}

void SignalingService::lossSteps(std::string_view line) {
    log(line);
    isConnected_ = false;
    withdrawLeaseAuthority();
}

void SignalingService::handleText(const core::json::ReadAheadText& text) {
    if (inboundText_) inboundText_(text);
    if (textReceiver_) textReceiver_(text);
}

void SignalingService::forceCloseSocket() {
    if (socket_) socket_->forceClose();
}

void SignalingService::reportDisconnect(SignalingError error) {
    if (auto delegate = lifecycleDelegate_.lock()) delegate->didDisconnect(*this, error);
}

void SignalingService::reportSocketLoss(SignalingError error) {
    if (std::exchange(socketLossReported_, true)) return;
    reportDisconnect(std::move(error));
}

// ---- REGISTER ----

void SignalingService::sendRegister() {
    if (!deviceProof_) {
        // A proof serves one REGISTER only; a second "connected" finds none.
        forceCloseSocket();
        return;
    }
    protocol::RegisterPayload payload;
    std::optional<std::string> name = agentName_ ? agentName_() : std::nullopt;
    payload.agentName = present(name) ? std::move(*name) : std::string(protocol::RegisterPayload::kFallbackAgentName);
    if (present(deviceAlias_)) payload.deviceAlias = deviceAlias_;
    payload.deviceId = deviceId_;
    payload.uid = context_->value.uid;
    payload.token = firebaseToken_;
    payload.deviceProof = std::move(deviceProof_);
    deviceProof_.reset();
    // The connection epoch and the lease versions go out in NATIVE_AUTHORITY_READY, never here:
    // every connect withdrew the authority before this socket was opened.
    send(protocol::MessageType::register_, std::move(payload));
}

// ---- ping and pong ----

void SignalingService::startPingTimer() {
    stopPingTimer();
    lastPongReceived_ = scheduler_.clock().uptimeMillis();
    schedulePingTick();
}

void SignalingService::schedulePingTick() {
    // One repeating timer for the connection, rather than a fresh one (and a wake-up) per tick.
    pingTimer_ = scheduler_.callEvery(pingInterval_, [alive = liveness_.token(), this] {
        if (alive) pingTick();
    });
}

void SignalingService::pingTick() {
    if (!isConnected_) return;
    if (pingTick_) {
        const auto alive = liveness_.token();
        pingTick_();
        if (!alive) return;
    }
    if (scheduler_.clock().uptimeMillis() - lastPongReceived_ > pongTimeout_.count()) {
        log("⚠️ No pong received in 45s — connection dead. Forcing disconnect.");
        stopPingTimer();
        isConnected_ = false;
        withdrawLeaseAuthority();
        forceCloseSocket();
        reportSocketLoss({SignalingError::Kind::noPong, std::nullopt, "No pong received in 45s."});
        return;
    }
    if (socket_) socket_->ping();
}

void SignalingService::stopPingTimer() { pingTimer_.cancel(); }

// ---- disconnect ----

void SignalingService::disconnect(bool /*userInitiated*/) {
    renewContext(core::uuidUpper(), context_->value.uid, context_->value.sessionId);
    cancelProofTask();
    deviceProof_.reset();
    stopPingTimer();
    withdrawLeaseAuthority();
    if (socket_) socket_->close(kNormalClosure);
}

// ---- writer ----

void SignalingService::writeText(std::string_view text) {
    if (socket_) socket_->sendText(text);
}

bool Request::answerable() const {
    if (alive() && service_->context_->value == context_->value && (service_->isConnected() || !arrivedConnected_))
        return true;
    logDropped(type_);
    return false;
}

void Request::logDropped(protocol::MessageType type) {
    core::log("Coordinator", std::string(protocol::wireName(type)) + " answer dropped: the connection changed");
}

}  // namespace vantorel::signaling
