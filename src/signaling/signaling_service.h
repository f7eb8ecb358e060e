#pragma once
// The agent's one signalling WebSocket to the control plane: the connect path (owner token, device
// proof, opening the socket), the socket's events, the ping/pong watchdog, "REGISTER", the
// disconnect path, the outbound envelope writer, the command checks, inbound routing
// (signaling_router.cpp) and the per-connection authority with its hooks (signaling_authority.cpp).
// It never retries: its lifecycle delegate (the connection worker) hears of every connection and
// every loss and decides. A reply sent after a wait goes only to the read context it came from.
//
// Secrets (the owner's token, the device proof) travel only inside "REGISTER", only over wss, or
// over ws to a loopback host when APP_ENV is "local"; the handshake carries no header but Origin.
// Neither is ever logged. Main thread only; every delegate call and hook runs there.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/async.h"
#include "core/scheduler.h"
#include "protocol/envelope.h"
#include "authority/connection_epoch.h"
#include "operations/native_prepared_operation.h"
#include "signaling/command_gate.h"
#include "signaling/human_input.h"
#include "signaling/signaling_message_delegate.h"
#include "signaling/signaling_socket.h"

namespace vantorel::storage {
struct McpActivitySnapshot;
}
namespace vantorel::authority {
class CapabilityLeaseAuthority;
class CapabilityLeasePersistence;
class CapabilityLeaseTransport;
}  // namespace vantorel::authority
namespace vantorel::operations {
class NativeDesktopOperationController;
class NativeOperationDispatcher;
}

namespace vantorel::signaling {

class DeviceProofSource;
class SignalingService;
class Request;

// Why the connection or the connect attempt ended. Short and free of secrets.
struct SignalingError {
    enum class Kind : std::uint8_t {
        missingIdentity,            // connect without uid, device id or token
        deviceIdentityUnavailable,  // signing key, credential client or proof exchange failed
        invalidURL,                 // the signalling URL does not parse as a ws/wss URL
        insecureURL,                // the signalling URL would carry secrets in the clear
        closed,                     // the socket reported a close
        socketError,
        viabilityLost,
        reconnectSuggested,
        cancelled,
        peerClosed,
        noPong,  // the watchdog: no pong for more than 45 s
    };
    Kind kind = Kind::closed;
    std::optional<int> closeCode;
    std::string description;
};

class SignalingLifecycleDelegate {
public:
    virtual ~SignalingLifecycleDelegate() = default;
    // The socket connected; made before "REGISTER" is sent.
    virtual void didConnect(SignalingService& service, const std::optional<std::string>& sessionId) = 0;
    // Every loss of the connection or of the connect attempt.
    virtual void didDisconnect(SignalingService& service, const SignalingError& error) = 0;
    // Made by inbound routing.
    virtual void didReceiveSessionCreated(SignalingService& service, const std::string& sessionId) = 0;
    virtual void didReceiveMcpActivity(SignalingService& service, const storage::McpActivitySnapshot& snapshot) = 0;
};

class NativePowerControllerLink;

// The decoders of the strictly validated families whose owners sit above or beside this area.
// Each is installed by the composition root; an absent one refuses (fails closed).
struct InboundDecoders {
    // The strict remote-input decoding of an "INPUT_" frame as routing has read it; false refuses.
    std::function<bool(const protocol::InboundFrame& frame)> remoteInput;
    // VmHumanSession validation at `nowMillis`; false refuses.
    std::function<bool(const protocol::VmHumanSession& session, std::int64_t nowMillis)> vmSession;
    // "CHAT_ACTION": the decoded request, none when refused.
    std::function<std::optional<chat::ChatActionRequest>(std::string_view frame,
                                                         const std::optional<std::string>& sessionId,
                                                         const std::optional<std::string>& deviceEpoch,
                                                         std::int64_t nowMillis)>
        chatAction;
    // "GET_AUTHORIZED_FOLDERS": the request id, none when refused.
    std::function<std::optional<std::string>(std::string_view frame, const std::string& sessionId,
                                             std::string_view protocolVersion, std::int64_t nowMillis)>
        folderCatalogRequestID;
    // "SCOPED_FILE_ACCESS": the decoded request, none when refused.
    std::function<std::optional<files::NativeScopedFilesRequest>(
        std::string_view frame, const std::string& sessionId, std::string_view protocolVersion, std::int64_t nowMillis)>
        scopedFiles;
};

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

    static constexpr std::size_t kMaxNativeOperationTasks = 8;
    static constexpr int kInboundWirePolicy = 0;
    static constexpr std::int64_t kMaximumReceipts = 100'000;

    // Opens the lease store of (project, account, device); throws when it cannot.
    using LeaseStoreOpener = std::function<std::shared_ptr<authority::CapabilityLeasePersistence>(
        const std::string& projectId, const std::string& accountId, const std::string& deviceId)>;

    static constexpr std::chrono::milliseconds kPingInterval{15'000};
    static constexpr std::int64_t kPongTimeoutMillis = 45'000;
    // Forgetting this many request ids at once frees enough to give back to the system.
    static constexpr std::size_t kReleaseAfterForgotten = 10'000;
    static constexpr int kNormalClosure = 1000;

    // The computer's user-visible name; none or empty gives RegisterPayload::kFallbackAgentName.
    using AgentNameSource = std::function<std::optional<std::string>()>;
    // Receives every text frame of the current socket (inbound routing installs itself here).
    using InboundTextHook = std::function<void(std::string_view text)>;
    // Drops the per-connection authority; may run when nothing was prepared.
    using LeaseWithdrawalHook = std::function<void()>;
    // What settles once a local input recovery completed; each is filled by the area that owns it,
    // an empty one does nothing.
    struct HumanInputRecoveryHooks {
        // The connection's input driver acknowledges the recovery; empty while no driver exists.
        // Throws when it cannot settle yet.
        std::function<void()> acknowledgeDriver;
        // reconcileAfterRecovery() of the human desktop controller and of the desktop operation
        // controller, in this order.
        std::function<void()> reconcileHumanDesktop;
        std::function<void()> reconcileDesktopOperations;
    };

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

    // Non-owning: callbacks are skipped once the delegate is gone.
    void setLifecycleDelegate(std::weak_ptr<SignalingLifecycleDelegate> delegate) {
        lifecycleDelegate_ = std::move(delegate);
    }
    // Non-owning: a message for a gone delegate is ignored.
    void setMessageDelegate(std::weak_ptr<SignalingMessageDelegate> delegate) { messageDelegate_ = std::move(delegate); }
    // Sees every text frame before routing (a tap; routing runs whatever it does).
    void setInboundTextHook(InboundTextHook hook) { inboundText_ = std::move(hook); }
    // Runs first in every withdrawal of the per-connection authority.
    void setLeaseWithdrawalHook(LeaseWithdrawalHook hook) { leaseWithdrawal_ = std::move(hook); }
    void setInboundDecoders(InboundDecoders decoders) { decoders_ = std::move(decoders); }
    const InboundDecoders& inboundDecoders() const { return decoders_; }
    // Default: CapabilityLeasePersistence::openDefault.
    void setLeaseStoreOpener(LeaseStoreOpener opener) { leaseStoreOpener_ = std::move(opener); }
    const LeaseStoreOpener& leaseStoreOpener() const { return leaseStoreOpener_; }
    void setHumanInputRecoveryHooks(HumanInputRecoveryHooks hooks) { humanInputRecovery_ = std::move(hooks); }
    // Lets the protected capture held for an input owner come to rest, then runs the completion
    // (at once when nothing is held); installed by the coordinator over its capture service.
    using ProtectedCaptureRest = std::function<void(const protocol::NativeInputOwner& owner,
                                                    std::function<void()> whenQuiescent)>;
    void setProtectedCaptureRest(ProtectedCaptureRest rest) { protectedCaptureRest_ = std::move(rest); }
    // The desktop side of the viewer's desktop commands (prepare); without it every command is
    // refused with unavailable. Installed by the coordinator.
    using HumanDesktopPreparation =
        std::function<NativeHumanDesktopController::Prepared(const input::NativeRemoteInput& command)>;
    void setHumanDesktopPreparation(HumanDesktopPreparation prepare) { humanDesktopPreparation_ = std::move(prepare); }
    // The application state's power controller, held weakly.
    void setNativePowerController(std::weak_ptr<NativePowerControllerLink> controller) {
        nativePowerController_ = std::move(controller);
    }

    const std::string& urlString() const { return urlString_; }
    const std::optional<std::string>& deviceId() const { return deviceId_; }
    void setDeviceId(std::optional<std::string> id) { deviceId_ = std::move(id); }
    const std::optional<std::string>& uid() const { return uid_; }
    void setUid(std::optional<std::string> uid) { uid_ = std::move(uid); }
    // The owner's identity token for the next "REGISTER"; the worker sets it before each connect.
    const std::optional<std::string>& firebaseToken() const { return firebaseToken_; }
    void setFirebaseToken(std::optional<std::string> token) { firebaseToken_ = std::move(token); }
    const std::optional<std::string>& deviceAlias() const { return deviceAlias_; }
    void setDeviceAlias(std::optional<std::string> alias) { deviceAlias_ = std::move(alias); }
    const std::optional<std::string>& sessionId() const { return sessionId_; }
    // Inbound routing stores the id that "SESSION_CREATED" carries.
    void setSessionId(std::optional<std::string> id) { sessionId_ = std::move(id); }
    std::string_view protocolVersion() const { return protocol::kProtocolVersion; }
    // Renewed by every connect and disconnect.
    const std::string& connectionAttempt() const { return connectionAttempt_; }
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
    // Binds a request to the connection current now: call it when the request arrives.
    Request bindRequest(protocol::MessageType type, RequestId id);
    // A request that arrived on `context` (taken when it arrived).
    Request requestOn(ReadContext context, protocol::MessageType type, RequestId id);

    // Hands the frames written so far to the operating system (shutdown telemetry).
    void flush() {
        if (socket_) socket_->flush();
    }

    // The command checks against the session this connection holds (see CommandGate).
    bool isValidCommand(const protocol::AnyMessage& message, const CommandFields& fields) {
        return gate_.isValidCommand(message, fields, sessionId_);
    }
    bool admitsCommand(const protocol::InboundFrame& frame) { return gate_.admits(frame, sessionId_); }
    CommandGate& commandGate() { return gate_; }

    // ---- Per-connection authority ----
    ReadContext readContext() const { return {connectionAttempt_, uid_, sessionId_}; }
    // False while disconnected; otherwise whether the current context equals `context`.
    bool isCurrentRead(const ReadContext& context) const { return isConnected_ && readContext() == context; }
    // Builds the connection's lease store handle, epoch, authority, transports and dispatcher;
    // on failure withdraws everything and logs. Never throws.
    void prepareLeaseAuthority();
    // Drops every per-connection object; safe when nothing was prepared.
    void withdrawLeaseAuthority();
    const std::optional<authority::ConnectionEpoch>& nativeConnectionEpoch() const { return nativeConnectionEpoch_; }
    // The authority journal opened for the current connection; null before or after it.
    const std::shared_ptr<authority::CapabilityLeasePersistence>& nativeJobPersistence() const {
        return nativeJobPersistence_;
    }
    bool hasLeaseTransport() const { return capabilityLeaseTransport_ != nullptr; }
    std::size_t nativeOperationTaskCount() const { return nativeOperationTasks_.size(); }
    const std::shared_ptr<NativeHumanPeerGate>& humanPeerGate() const { return humanPeerGate_; }
    const std::shared_ptr<NativeHumanInputBindings>& humanInputBindings() const { return humanInputBindings_; }
    const std::shared_ptr<NativeHumanInputTransport>& humanInputTransport() const { return humanInputTransport_; }
    // The connection's input driver slot: empty, since no binding is ever made.
    const std::shared_ptr<NativeHumanInputDriver>& humanInputDriver() const { return humanInputDriver_; }
    // Tests only: a driver in the slot of the prepared connection (dropped with it).
    void setHumanInputDriverForTesting(std::shared_ptr<NativeHumanInputDriver> driver) {
        humanInputDriver_ = std::move(driver);
    }
    // The viewer's desktop commands; made on first use and kept for the service's life.
    NativeHumanDesktopController& humanDesktopController();
    // The typed desktop operations' controller over the default input ownership journal (opened
    // on each use); made on first use and kept for the service's life.
    const std::shared_ptr<operations::NativeDesktopOperationController>& desktopOperationController();
    static constexpr std::chrono::milliseconds kHumanDesktopTimeout{30'000};

    // ---- Connection hooks ----
    // The keep-awake preparation under this connection's store and epoch; throws
    // NativeOperationFailure(storageUnavailable) without a prepared, connected authority.
    operations::NativePreparedOperation preparePowerOperation(const operations::NativeTypedOperationView& operation);
    // Unbinds the current binding, withdraws the protected peer and stops capture. Never throws.
    void withdrawHumanControl();
    // After a completed local input recovery: the input driver's acknowledgement when a driver
    // exists ("[Input] Recovery reconciliation remains pending" when it fails, and nothing more),
    // then the two desktop controllers reconcile. Never throws.
    void finishHumanInputRecovery();
    // The private human path is closed: these always throw (stale: no peer is admitted;
    // unavailable for input while disconnected or without a gate).
    NativeHumanPeerContext currentCaptureContext() const;
    std::optional<NativeHumanInputFrameAck> consumeHumanInput(const NativeHumanInputPacket& packet,
                                                              const NativeHumanPeerContext& context);
    template <typename Body>
    void withCapturePermit(const NativeHumanPeerContext& /*context*/, std::string_view /*action*/, Body&& /*body*/) {
        currentCaptureContext();
    }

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
            type, sessionId_.value_or(std::string()), wallMillis(), std::move(reqId), std::move(payload)));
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
    // Inbound routing (signaling_router.cpp).
    void routeFrame(const core::json::ReadAheadText& frameText);
    void routeGeneral(const protocol::InboundFrame& frame, std::string_view bytes);
    void routeProtected(const protocol::InboundFrame& frame, std::string_view bytes);
    void startOperationTask(std::string bytes);
    // A withdrawal through the input driver (when there is one), after the owner's protected
    // capture came to rest; a failure before any wait is thrown back to the bindings.
    void withdrawThroughDriver(const std::optional<protocol::NativeInputOwner>& owner,
                               std::function<void(NativeHumanInputDriver& driver)> step);
    void handleSessionCreated(const std::string& sessionId);
    std::int64_t nowSeconds() const;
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
    std::int64_t wallMillis() const;

    const config::Config config_;
    core::Scheduler& scheduler_;
    const SignalingSocketFactory socketFactory_;
    const std::shared_ptr<DeviceProofSource> proofSource_;
    const AgentNameSource agentName_;

    std::weak_ptr<SignalingLifecycleDelegate> lifecycleDelegate_;
    std::weak_ptr<SignalingMessageDelegate> messageDelegate_;
    InboundTextHook inboundText_;
    LeaseWithdrawalHook leaseWithdrawal_;
    InboundDecoders decoders_;
    LeaseStoreOpener leaseStoreOpener_;
    std::weak_ptr<NativePowerControllerLink> nativePowerController_;
    HumanInputRecoveryHooks humanInputRecovery_;
    ProtectedCaptureRest protectedCaptureRest_;
    HumanDesktopPreparation humanDesktopPreparation_;
    std::unique_ptr<NativeHumanDesktopController> humanDesktopController_;
    std::shared_ptr<operations::NativeDesktopOperationController> desktopOperationController_;

    // Per-connection authority: all absent while none is prepared; the epoch is set last.
    std::shared_ptr<NativeHumanInputBindings> humanInputBindings_;
    std::shared_ptr<NativeHumanPeerGate> humanPeerGate_;
    std::shared_ptr<NativeHumanInputTransport> humanInputTransport_;
    std::shared_ptr<NativeHumanInputDriver> humanInputDriver_;
    std::shared_ptr<authority::CapabilityLeaseAuthority> leaseAuthority_;
    std::shared_ptr<authority::CapabilityLeaseTransport> capabilityLeaseTransport_;
    std::shared_ptr<operations::NativeOperationDispatcher> nativeOperationDispatcher_;
    std::shared_ptr<authority::CapabilityLeasePersistence> nativeJobPersistence_;
    std::map<std::string, std::shared_ptr<core::Cancellation>> nativeOperationTasks_;
    std::optional<authority::ConnectionEpoch> nativeConnectionEpoch_;

    std::shared_ptr<SignalingSocket> socket_;
    std::string urlString_;
    std::optional<std::string> deviceId_;
    std::optional<std::string> firebaseToken_;
    std::optional<std::string> uid_;
    std::optional<std::string> deviceAlias_;
    std::optional<std::string> sessionId_;
    std::optional<std::string> deviceProof_;
    // The proof fetch in flight: cancelling it is how the fetch is stopped.
    std::shared_ptr<core::Cancellation> proofTask_;
    std::string connectionAttempt_;
    bool isConnected_ = false;
    core::TimerHandle pingTimer_;
    std::int64_t lastPongReceived_ = 0;  // uptime milliseconds
    // The current socket's loss was reported already.
    bool socketLossReported_ = false;
    std::chrono::milliseconds pingInterval_ = kPingInterval;
    std::chrono::milliseconds pongTimeout_{kPongTimeoutMillis};
    CommandGate gate_;
    core::Liveness liveness_;
};

// One inbound request as it arrived: its wire type, its id and the connection it came on. Its
// answer goes out only through it, and only while that connection (attempt, account, session) is
// still the current one; otherwise the answer is dropped with
// "[Coordinator] <TYPE> answer dropped: the connection changed". Main thread only.
class Request {
public:
    protocol::MessageType type() const { return type_; }
    const RequestId& id() const { return id_; }
    const SignalingService::ReadContext& context() const { return context_; }
    // The connection it came on is still the current one (false once the service is gone).
    bool isCurrent() const { return alive_ && service_->isCurrentRead(context_); }
    // The account it came on is still the one signed in, on this connection or a later one.
    bool accountCurrent() const { return alive_ && context_.uid && service_->uid() == context_.uid; }
    // A request of another type that came on the same connection; none once the service is gone.
    std::optional<Request> alongside(protocol::MessageType type, RequestId id) const {
        if (!alive_) return std::nullopt;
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

private:
    friend class SignalingService;
    Request(SignalingService& service, protocol::MessageType type, RequestId id, SignalingService::ReadContext context,
            bool arrivedConnected)
        : service_(&service),
          alive_(service.liveness_.token()),
          type_(type),
          id_(std::move(id)),
          context_(std::move(context)),
          arrivedConnected_(arrivedConnected) {}

    SignalingService* service_;
    core::LivenessToken alive_;
    protocol::MessageType type_;
    RequestId id_;
    SignalingService::ReadContext context_;
    bool arrivedConnected_;
};

}  // namespace vantorel::signaling
