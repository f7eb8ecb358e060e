#pragma once
// SignalingService: the agent's one signalling connection to the control plane. It owns the
// socket and the connect path (owner token, device proof, opening the socket), the socket's
// events, the ping/pong watchdog, "REGISTER", the disconnect path, the outbound envelope writer,
// and the identity of the connection attempt that every inbound request is bound to (Request).
// It carries the operations `connect`, `disconnect`, `send`, `isConnected`, `readContext` and
// `isCurrentRead`. Its authority (ConnectionAuthority) and inbound routing (SignalingRouter) sit
// on its hooks. It never retries: its lifecycle delegate (the connection worker) hears of every
// connection and every loss and decides.
//
// Secrets (the owner's token, the device proof) travel only inside "REGISTER", only over wss, or
// over ws to a loopback host when APP_ENV is "local"; the handshake carries no header but Origin.
// Neither is ever logged. Main thread only; every delegate call and hook runs there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/async.h"
#include "core/scheduler.h"
#include "protocol/envelope.h"
#include "signaling/signaling_lifecycle.h"
#include "signaling/signaling_socket.h"

namespace vantorel::signaling {

class DeviceProofSource;
class Request;

using RequestId = std::optional<std::string>;

class SignalingService final : private SignalingSocketListener {
public:
    // The identity of one connection attempt and session, taken before asynchronous work and
    // compared before its reply is sent.
    struct ReadContext {
        std::string attempt;
        std::optional<std::string> uid;
        std::optional<std::string> sessionId;
        bool operator==(const ReadContext&) const = default;
    };

    static constexpr std::chrono::milliseconds kPingInterval{15'000};
    static constexpr std::int64_t kPongTimeoutMillis = 45'000;
    static constexpr int kNormalClosure = 1000;

    // The computer's user-visible name; none or empty gives RegisterPayload::kFallbackAgentName.
    using AgentNameSource = std::function<std::optional<std::string>()>;
    // Sees every text frame of the current socket before routing (a tap).
    using InboundTextHook = std::function<void(std::string_view text)>;
    // Inbound routing; the text carries room for the reader's read-ahead, so it is parsed in place.
    using TextReceiver = std::function<void(const core::json::ReadAheadText& text)>;
    // Withdraws the per-connection authority; may run when nothing was prepared.
    using LeaseWithdrawalHook = std::function<void()>;

    struct Dependencies {
        config::Config config;
        core::Scheduler& scheduler;
        SignalingSocketFactory socketFactory;
        std::shared_ptr<DeviceProofSource> proofSource;
        AgentNameSource agentName;
    };

    // `url` none: SIGNALING_URL of the configuration. Logs the environment and the URL (without
    // user information, query or fragment).
    explicit SignalingService(Dependencies dependencies, std::optional<std::string> url = std::nullopt,
                              std::optional<std::string> deviceId = std::nullopt,
                              std::optional<std::string> uid = std::nullopt);
    // Sends nothing; a proof exchange in flight is cancelled.
    ~SignalingService() override;
    SignalingService(const SignalingService&) = delete;
    SignalingService& operator=(const SignalingService&) = delete;

    // Non-owning: callbacks are skipped once the delegate is gone (none then).
    void setLifecycleDelegate(std::weak_ptr<SignalingLifecycleDelegate> delegate) {
        lifecycleDelegate_ = std::move(delegate);
    }
    std::shared_ptr<SignalingLifecycleDelegate> lifecycleDelegate() const { return lifecycleDelegate_.lock(); }
    void setInboundTextHook(InboundTextHook hook) { inboundText_ = std::move(hook); }
    void setTextReceiver(TextReceiver receiver) { textReceiver_ = std::move(receiver); }
    // Runs at every connect, disconnect, loss and watchdog expiry.
    void setLeaseWithdrawalHook(LeaseWithdrawalHook hook) { leaseWithdrawal_ = std::move(hook); }
    // Runs at each ping tick while connected (routing forgets the request ids whose minute is over).
    void setPingTickHook(std::function<void()> hook) { pingTick_ = std::move(hook); }

    const config::Config& config() const { return config_; }
    core::Scheduler& scheduler() const { return scheduler_; }
    const std::string& urlString() const { return urlString_; }
    const std::optional<std::string>& deviceId() const { return deviceId_; }
    void setDeviceId(std::optional<std::string> id) { deviceId_ = std::move(id); }
    const std::optional<std::string>& uid() const { return context_->value.uid; }
    void setUid(std::optional<std::string> uid);
    // The owner's identity token for the next "REGISTER"; the worker sets it before each connect.
    const std::optional<std::string>& firebaseToken() const { return firebaseToken_; }
    void setFirebaseToken(std::optional<std::string> token) { firebaseToken_ = std::move(token); }
    const std::optional<std::string>& deviceAlias() const { return deviceAlias_; }
    void setDeviceAlias(std::optional<std::string> alias) { deviceAlias_ = std::move(alias); }
    const std::optional<std::string>& sessionId() const { return context_->value.sessionId; }
    // Inbound routing stores the id that "SESSION_CREATED" carries.
    void setSessionId(std::optional<std::string> id);
    std::string_view protocolVersion() const { return protocol::kProtocolVersion; }
    // Renewed by every connect and disconnect.
    const std::string& connectionAttempt() const { return context_->value.attempt; }
    bool isConnected() const { return isConnected_; }
    bool isFetchingProof() const { return proofTask_ != nullptr; }

    // Starts a new attempt: drops whatever the previous one had, then fetches a device proof and
    // opens the socket, or reports a disconnect at once when uid, device id or token is missing.
    void connect(std::optional<std::string> sessionId);
    // Ends the attempt and closes the socket normally; the socket's close event reports the loss.
    // The flag is the caller's own bookkeeping.
    void disconnect(bool userInitiated);

    // The outbound writer for what answers no request (telemetry, presence, pushes): one envelope
    // (current session or "", whole-second UTC time, "0.1.0", role "agent", no requestId) as one
    // text frame on the current socket, whatever its state. Without a socket the message is
    // dropped silently; when it cannot be encoded, "[Signaling] Failed to encode <TYPE>" and
    // nothing is sent. An answer goes out only through its Request.
    template <typename P>
    void send(protocol::MessageType type, P payload) {
        write(type, std::move(payload), std::nullopt);
    }

    // Hands the frames written so far to the operating system (shutdown telemetry).
    void flush() {
        if (socket_) socket_->flush();
    }

    ReadContext readContext() const { return context_->value; }
    // False while disconnected; otherwise whether the current context equals `context`.
    bool isCurrentRead(const ReadContext& context) const { return isConnected_ && context_->value == context; }

    // The ping interval and the pong time-out (15 s and 45 s); tests against a real control plane
    // shorten them. Takes effect at the next connected socket.
    void setWatchdogTiming(std::chrono::milliseconds pingInterval, std::chrono::milliseconds pongTimeout) {
        pingInterval_ = pingInterval;
        pongTimeout_ = pongTimeout;
    }

private:
    friend class Request;
    template <typename P>
    void write(protocol::MessageType type, P payload, std::optional<std::string> reqId) {
        auto text = protocol::encodeEnvelope(protocol::makeAgentEnvelope(
            type, context_->value.sessionId.value_or(std::string()), scheduler_.clock().wallMillis(), std::move(reqId),
            std::move(payload)));
        if (text) writeText(*text);
    }
    void didReceive(const SignalingSocketEvent& event, SignalingSocket& socket) override;

    struct ProofFetch;
    friend struct ProofFetch;
    void proofArrived(std::optional<std::string> proof, const core::Cancellation& task, const std::string& attempt,
                      const std::string& uid, const std::string& token);
    void openAuthenticatedSocket();
    void sendRegister();
    void handleText(const core::json::ReadAheadText& text);
    // A new context: a fresh attempt, or the same one with another account or session.
    void renewContext(std::string attempt, std::optional<std::string> uid, std::optional<std::string> sessionId);
    void withdrawLeaseAuthority();
    void cancelProofTask();
    void startPingTimer();
    void schedulePingTick();
    void pingTick();
    void stopPingTimer();
    // A loss event: its line, then isConnected false and the authority withdrawn.
    void lossSteps(std::string_view line);
    void forceCloseSocket();
    void reportDisconnect(SignalingError error);
    // A loss of the current socket, reported once: the close event Qt delivers after a forced
    // close or an error belongs to the same dead link.
    void reportSocketLoss(SignalingError error);
    void writeText(std::string_view text);

    const config::Config config_;
    core::Scheduler& scheduler_;
    const SignalingSocketFactory socketFactory_;
    const std::shared_ptr<DeviceProofSource> proofSource_;
    const AgentNameSource agentName_;
    core::Liveness liveness_;

    std::weak_ptr<SignalingLifecycleDelegate> lifecycleDelegate_;
    InboundTextHook inboundText_;
    TextReceiver textReceiver_;
    LeaseWithdrawalHook leaseWithdrawal_;
    std::function<void()> pingTick_;

    std::shared_ptr<SignalingSocket> socket_;
    std::string urlString_;
    std::optional<std::string> deviceId_;
    std::optional<std::string> firebaseToken_;
    std::optional<std::string> deviceAlias_;
    std::optional<std::string> deviceProof_;
    // The attempt, account and session now, as a request holds the one it arrived on: binding one
    // copies no text and takes one reference.
    struct BoundContext {
        ReadContext value;
        core::LivenessToken serviceAlive;
    };
    std::shared_ptr<const BoundContext> context_;
    // The proof fetch in flight: cancelling it is how the fetch is stopped.
    std::shared_ptr<core::Cancellation> proofTask_;
    bool isConnected_ = false;
    core::TimerHandle pingTimer_;
    std::int64_t lastPongReceived_ = 0;  // uptime milliseconds
    // The current socket's loss was reported already.
    bool socketLossReported_ = false;
    std::chrono::milliseconds pingInterval_ = kPingInterval;
    std::chrono::milliseconds pongTimeout_{kPongTimeoutMillis};
};

// One inbound request as it arrived: its wire type, its id and the connection it came on, bound by
// inbound routing as it arrives. Its answer goes out only through it, and only while that
// connection (attempt, account, session) is still the current one; otherwise the answer is dropped
// with "[Coordinator] <TYPE> answer dropped: the connection changed". Main thread only.
class Request {
public:
    protocol::MessageType type() const { return type_; }
    const RequestId& id() const { return id_; }
    const SignalingService::ReadContext& context() const { return context_->value; }
    // The connection it came on is still the current one (false once the service is gone).
    bool isCurrent() const { return alive() && service_->isCurrentRead(context_->value); }
    // The account it came on is still the one signed in, on this connection or a later one.
    bool accountCurrent() const {
        return alive() && context_->value.uid && service_->uid() == context_->value.uid;
    }
    // A request of another type that came on the same connection; none once the service is gone.
    std::optional<Request> alongside(protocol::MessageType type, RequestId id) const {
        if (!alive()) return std::nullopt;
        return Request(*service_, type, std::move(id), context_, arrivedConnected_);
    }
    // Whether its answer may still go out, logging the drop when it may not: the attempt, account
    // and session are the ones it arrived on, and a request that arrived on a live connection
    // needs that connection still up (one that arrived without one is answered as the writer
    // always did). Checked before the answer's own effects.
    bool answerable() const;
    // Sends the answer under the request id while the request is current; answers whether it went.
    template <typename P>
    bool answer(protocol::MessageType answerType, P payload) const {
        if (!answerable()) return false;
        service_->write(answerType, std::move(payload), id_);
        return true;
    }
    // The line of an answer of `type` dropped because its connection changed.
    static void logDropped(protocol::MessageType type);

private:
    friend class SignalingRouter;
    friend class Arrival;
    friend struct RequestForTesting;
    // Bound to the connection as it is now.
    Request(SignalingService& service, protocol::MessageType type, RequestId id)
        : Request(service, type, std::move(id), service.context_, service.isConnected_) {}
    Request(SignalingService& service, protocol::MessageType type, RequestId id,
            std::shared_ptr<const SignalingService::BoundContext> context, bool arrivedConnected)
        : service_(&service),
          type_(type),
          id_(std::move(id)),
          context_(std::move(context)),
          arrivedConnected_(arrivedConnected) {}

    bool alive() const { return context_->serviceAlive.alive(); }

    SignalingService* service_;
    protocol::MessageType type_;
    RequestId id_;
    std::shared_ptr<const SignalingService::BoundContext> context_;
    bool arrivedConnected_;
};

}  // namespace vantorel::signaling
