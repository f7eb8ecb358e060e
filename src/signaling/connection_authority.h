#pragma once
// ConnectionAuthority: what the signalling connection is trusted with. It owns the per-connection
// objects, made at the connection's first "SESSION_CREATED" and dropped whenever the connection
// ends or a new attempt begins: the lease store handle and the reserved epoch, the lease authority
// and its transport, the typed-operation dispatcher and its tasks, the human-input bindings, the
// peer gate and the bind transport. For the connection's whole life it keeps the desktop-operation
// controller and the viewer's desktop controller. It carries the operations
// `prepareLeaseAuthority`, `withdrawLeaseAuthority`, `preparePowerOperation`,
// `withdrawHumanControl`, `finishHumanInputRecovery` and `withCapturePermit`, and the
// session-created handling; inbound routing hands it the protected families.
//
// It builds nothing of the areas above it: the typed handlers' preparations, the desktop-operation
// controller, the viewer's peer and capture and the power controller are installed by the
// composition root; each is held weakly there and fails closed once its owner is gone. Main
// thread only.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authority/connection_epoch.h"
#include "core/async.h"
#include "operations/native_prepared_operation.h"
#include "protocol/native_typed_operation.h"
#include "signaling/human_input.h"
#include "signaling/signaling_service.h"

namespace vantorel::authority {
class CapabilityLeaseAuthority;
class CapabilityLeasePersistence;
class CapabilityLeaseTransport;
struct OperationReply;
}  // namespace vantorel::authority
namespace vantorel::operations {
class NativeDesktopOperationController;
class NativeOperationDispatcher;
}  // namespace vantorel::operations

namespace vantorel::signaling {

class NativePowerControllerLink;

class ConnectionAuthority {
public:
    static constexpr std::size_t kMaxNativeOperationTasks = 8;
    static constexpr std::int64_t kMaximumReceipts = 100'000;
    static constexpr std::chrono::milliseconds kHumanDesktopTimeout{30'000};

    // Opens the lease store of (project, account, device); throws when it cannot.
    using LeaseStoreOpener = std::function<std::shared_ptr<authority::CapabilityLeasePersistence>(
        const std::string& projectId, const std::string& accountId, const std::string& deviceId)>;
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
    // Lets the protected capture held for an input owner come to rest, then runs the completion
    // (at once when nothing is held).
    using ProtectedCaptureRest = std::function<void(const protocol::NativeInputOwner& owner,
                                                    std::function<void()> whenQuiescent)>;
    // The desktop side of the viewer's desktop commands; without it every command is refused with
    // unavailable.
    using HumanDesktopPreparation =
        std::function<NativeHumanDesktopController::Prepared(const input::NativeRemoteInput& command)>;
    // The typed handlers' preparations of an operation; each throws NativeDispatchError unsupported
    // once what it prepares through is gone.
    struct TypedOperationPreparation {
        std::function<operations::NativePreparedOperation(const protocol::NativeTypedOperation& operation)> prepare;
        // Every action, renames and ticketed files included.
        std::function<QCoro::Task<operations::NativePreparedOperation>(protocol::NativeTypedOperation operation)>
            prepareAsync;
    };
    // Makes the connection's one desktop-operation controller (with a runtime of its own).
    using DesktopOperationControllerFactory =
        std::function<std::shared_ptr<operations::NativeDesktopOperationController>()>;
    // The viewer's peer and capture as the connection reaches them.
    struct PeerHooks {
        // Withdraws the viewer-machine peer when the WebRTC service holds a session.
        std::function<void()> withdrawVmPeer;
        // Withdraws the protected peer, then stops capture.
        std::function<void()> withdrawProtectedPeer;
    };
    // A typed operation's reply, sent by routing to the connection the operation came on.
    using OperationReply = std::function<void(std::string requestId, authority::OperationReply payload)>;

    // Installs itself as the connection's withdrawal; `connection` outlives it.
    explicit ConnectionAuthority(SignalingService& connection);
    ~ConnectionAuthority();
    ConnectionAuthority(const ConnectionAuthority&) = delete;
    ConnectionAuthority& operator=(const ConnectionAuthority&) = delete;

    // Default: CapabilityLeasePersistence::openDefault.
    void setLeaseStoreOpener(LeaseStoreOpener opener) { leaseStoreOpener_ = std::move(opener); }
    // The lease store of that scope, through the opener set (none when it cannot be opened).
    std::shared_ptr<authority::CapabilityLeasePersistence> openLeaseStore(const std::string& projectId,
                                                                          const std::string& uid,
                                                                          const std::string& deviceId) const;
    void setTypedOperationPreparation(TypedOperationPreparation preparation) {
        typedPreparation_ = std::move(preparation);
    }
    // Made on first use; without it there is no desktop-operation controller.
    void setDesktopOperationControllerFactory(DesktopOperationControllerFactory factory) {
        desktopOperationFactory_ = std::move(factory);
    }
    void setPeerHooks(PeerHooks hooks) { peerHooks_ = std::move(hooks); }
    void setHumanInputRecoveryHooks(HumanInputRecoveryHooks hooks) { humanInputRecovery_ = std::move(hooks); }
    void setProtectedCaptureRest(ProtectedCaptureRest rest) { protectedCaptureRest_ = std::move(rest); }
    void setHumanDesktopPreparation(HumanDesktopPreparation prepare) { humanDesktopPreparation_ = std::move(prepare); }
    // The application state's power controller, held weakly.
    void setNativePowerController(std::weak_ptr<NativePowerControllerLink> controller) {
        nativePowerController_ = std::move(controller);
    }

    // ---- the per-connection objects ----
    // Builds the connection's lease store handle, epoch, authority, transports and dispatcher;
    // on failure withdraws everything and logs. Never throws.
    void prepareLeaseAuthority();
    // Drops every per-connection object; safe when nothing was prepared.
    void withdrawLeaseAuthority();
    // "SESSION_CREATED" from the server: its session becomes the connection's; the first one of a
    // connection prepares the authority and announces it ("NATIVE_AUTHORITY_READY"); the worker is
    // told every time.
    void handleSessionCreated(const std::string& sessionId);
    const std::optional<authority::ConnectionEpoch>& nativeConnectionEpoch() const { return nativeConnectionEpoch_; }
    // The authority journal opened for the current connection; null before or after it.
    const std::shared_ptr<authority::CapabilityLeasePersistence>& nativeJobPersistence() const {
        return nativeJobPersistence_;
    }
    const std::shared_ptr<authority::CapabilityLeaseTransport>& leaseTransport() const {
        return capabilityLeaseTransport_;
    }
    bool hasLeaseTransport() const { return capabilityLeaseTransport_ != nullptr; }
    const std::shared_ptr<NativeHumanPeerGate>& humanPeerGate() const { return humanPeerGate_; }
    const std::shared_ptr<NativeHumanInputBindings>& humanInputBindings() const { return humanInputBindings_; }
    const std::shared_ptr<NativeHumanInputTransport>& humanInputTransport() const { return humanInputTransport_; }
    // The connection's input driver slot: empty, since no binding is ever made.
    const std::shared_ptr<NativeHumanInputDriver>& humanInputDriver() const { return humanInputDriver_; }
    // Tests only: a driver in the slot of the prepared connection (dropped with it).
    void setHumanInputDriverForTesting(std::shared_ptr<NativeHumanInputDriver> driver) {
        humanInputDriver_ = std::move(driver);
    }

    // ---- typed-operation dispatch ----
    // Whether a "NATIVE_OPERATION_EXECUTE" may start now: transport, dispatcher and session held,
    // fewer than eight in flight.
    bool acceptsOperation() const;
    // Runs the operation as its own task on the main thread; its reply goes to `reply` only while
    // the task stands and the transport is the very one that received it. Logs
    // "[Signaling] Typed operation envelope rejected" when the transport refuses it.
    void startOperation(std::string bytes, OperationReply reply);
    std::size_t nativeOperationTaskCount() const { return nativeOperationTasks_.size(); }

    // ---- the connection's controllers ----
    // The viewer's desktop commands; made on first use and kept for the connection's life.
    NativeHumanDesktopController& humanDesktopController();
    // The typed desktop operations' controller, made by the installed factory on first use and kept
    // for the connection's life; null without a factory.
    const std::shared_ptr<operations::NativeDesktopOperationController>& desktopOperationController();

    // ---- connection hooks ----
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

private:
    // A withdrawal through the input driver (when there is one), after the owner's protected
    // capture came to rest; a failure before any wait is thrown back to the bindings.
    void withdrawThroughDriver(const std::optional<protocol::NativeInputOwner>& owner,
                               std::function<void(NativeHumanInputDriver& driver)> step);

    SignalingService& connection_;
    core::Scheduler& scheduler_;
    LeaseStoreOpener leaseStoreOpener_;
    TypedOperationPreparation typedPreparation_;
    DesktopOperationControllerFactory desktopOperationFactory_;
    PeerHooks peerHooks_;
    std::weak_ptr<NativePowerControllerLink> nativePowerController_;
    HumanInputRecoveryHooks humanInputRecovery_;
    ProtectedCaptureRest protectedCaptureRest_;
    HumanDesktopPreparation humanDesktopPreparation_;
    std::unique_ptr<NativeHumanDesktopController> humanDesktopController_;
    std::shared_ptr<operations::NativeDesktopOperationController> desktopOperationController_;

    // Per-connection objects: all absent while none is prepared; the epoch is set last.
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
    core::Liveness liveness_;
};

}  // namespace vantorel::signaling
