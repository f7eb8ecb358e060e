// The per-connection authority (prepared on the first "SESSION_CREATED" of a connection, dropped
// whenever the connection ends or a new attempt begins), its typed-operation tasks, and the
// connection hooks for power and human input.
#include "signaling/connection_authority.h"

#include <exception>

#include "authority/authority_errors.h"
#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_persistence.h"
#include "authority/capability_lease_transport.h"
#include "authority/receipt_journal.h"
#include "core/log.h"
#include "core/uuid.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "operations/native_typed_operation_ref.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_operation_dispatcher.h"
#include "protocol/session_payloads.h"
#include "signaling/native_power_controller_link.h"

namespace vantorel::signaling {

namespace {

void log(std::string_view message) { core::log("Signaling", message); }
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

ConnectionAuthority::ConnectionAuthority(SignalingService& connection)
    : connection_(connection), scheduler_(connection.scheduler()) {
    connection_.setLeaseWithdrawalHook([this, alive = liveness_.token()] {
        if (alive) withdrawLeaseAuthority();
    });
}

ConnectionAuthority::~ConnectionAuthority() {
    connection_.setLeaseWithdrawalHook(nullptr);
    for (auto& [id, task] : nativeOperationTasks_) task->cancel();
}

std::shared_ptr<authority::CapabilityLeasePersistence> ConnectionAuthority::openLeaseStore(
    const std::string& projectId, const std::string& uid, const std::string& deviceId) const {
    return leaseStoreOpener_ ? leaseStoreOpener_(projectId, uid, deviceId)
                             : authority::CapabilityLeasePersistence::openDefault(projectId, uid, deviceId);
}

void ConnectionAuthority::handleSessionCreated(const std::string& sessionId) {
    connection_.setSessionId(sessionId);
    if (!capabilityLeaseTransport_) {
        prepareLeaseAuthority();
        if (nativeConnectionEpoch_) {
            protocol::NativeAuthorityReadyPayload payload;
            payload.deviceEpoch = nativeConnectionEpoch_->id;
            payload.nativeConnectionSequence = nativeConnectionEpoch_->sequence;
            connection_.send(protocol::MessageType::nativeAuthorityReady, std::move(payload));
        }
    }
    if (auto delegate = connection_.lifecycleDelegate()) delegate->didReceiveSessionCreated(connection_, sessionId);
}

void ConnectionAuthority::prepareLeaseAuthority() {
    withdrawLeaseAuthority();
    const auto& config = connection_.config();
    if (!present(connection_.uid()) || !present(connection_.deviceId())) return;
    const std::string uid = *connection_.uid();
    const std::string deviceId = *connection_.deviceId();
    const std::string protocolVersion(connection_.protocolVersion());
    try {
        const std::string projectId = config.firebaseProjectId();
        auto store = openLeaseStore(projectId, uid, deviceId);
        if (!store) throw authority::NativeOperationFailure(authority::NativeOperationError::storageUnavailable);
        // Durable from here on, even when a later step fails.
        const authority::ConnectionEpoch epoch = store->reserveConnectionEpoch();
        if (authority::CapabilityLeasePersistence::scope(config.firebaseProjectId(), uid, deviceId) != store->scope())
            throw authority::NativeOperationFailure(authority::NativeOperationError::invalidBinding);
        auto journal = std::make_shared<authority::ReceiptJournal>(store, epoch, uid, deviceId, scheduler_.clock(),
                                                                   kMaximumReceipts);
        auto leaseAuthority = store->makeAuthority(epoch, journal, scheduler_.clock());
        leaseAuthority->connect(uid, deviceId, epoch.id);

        // The power-withdrawal hook: holds the store and the epoch, and the authority weakly.
        authority::CapabilityLeaseTransport::WithdrawPower withdrawPower =
            [this, alive = liveness_.token(), weakStore = std::weak_ptr(store), epoch,
             projectId](const authority::NativeOperationBinding& binding) {
                auto held = weakStore.lock();
                if (!held) throw authority::NativeOperationFailure(authority::NativeOperationError::storageUnavailable);
                held->withdrawPowerOperation(binding, projectId, epoch, scheduler_.clock());
                if (!alive) return;
                auto controller = nativePowerController_.lock();
                if (!controller) return;
                auto session = controller->currentCloudSession();
                if (session && session->binding && *session->binding == binding)
                    controller->stop(PowerSessionStopReason::connectionWithdrawn);
            };
        auto transport = std::make_shared<authority::CapabilityLeaseTransport>(
            leaseAuthority, epoch.id, protocolVersion, scheduler_.clock(), std::move(withdrawPower));
        // The bindings reach the connection's input driver slot (empty: no binding is ever made).
        auto onBind = [this, alive = liveness_.token()](const NativeHumanInputReference& reference) {
            if (!alive || !humanInputDriver_) return;
            auto driver = humanInputDriver_;
            driver->bind(reference);
        };
        auto onWithdraw = [this, alive = liveness_.token()](const NativeHumanInputReference& reference) {
            if (!alive || !humanInputDriver_) return;
            withdrawThroughDriver(humanInputDriver_->ownerOf(reference),
                                  [reference](NativeHumanInputDriver& driver) { driver.withdraw(reference); });
        };
        auto onInvalidate = [this, alive = liveness_.token()] {
            if (!alive || !humanInputDriver_) return;
            withdrawThroughDriver(humanInputDriver_->owner(),
                                  [](NativeHumanInputDriver& driver) { driver.disconnect(); });
        };
        auto bindings = std::make_shared<NativeHumanInputBindings>(leaseAuthority, epoch.id, deviceId, false,
                                                                   std::move(onBind), std::move(onWithdraw),
                                                                   std::move(onInvalidate));
        auto gate = std::make_shared<NativeHumanPeerGate>(bindings, false, config.turnEnabled(), scheduler_.clock());
        auto inputTransport =
            std::make_shared<NativeHumanInputTransport>(bindings, epoch.id, protocolVersion, scheduler_.clock());

        // Both preparations hold the authority weakly and refuse once it is gone, or without the
        // installed preparation (which refuses once its own owner is gone).
        auto prepare = [this, alive = liveness_.token()](const operations::NativeTypedOperationView& view) {
            const auto* operation = dynamic_cast<const operations::NativeTypedOperationRef*>(&view);
            if (!alive || !operation || !typedPreparation_.prepare)
                throw operations::NativeDispatchFailure(operations::NativeDispatchError::unsupported);
            return typedPreparation_.prepare(operation->operation());
        };
        auto prepareAsync = [this, alive = liveness_.token()](const operations::NativeTypedOperationView& view)
            -> QCoro::Task<operations::NativePreparedOperation> {
            const auto* operation = dynamic_cast<const operations::NativeTypedOperationRef*>(&view);
            if (!alive || !operation || !typedPreparation_.prepareAsync)
                throw operations::NativeDispatchFailure(operations::NativeDispatchError::unsupported);
            co_return co_await typedPreparation_.prepareAsync(operation->operation());
        };
        auto dispatcher = operations::NativeOperationDispatcher::create(scheduler_, leaseAuthority, false,
                                                                        std::move(prepareAsync), std::move(prepare));

        leaseAuthority_ = std::move(leaseAuthority);
        capabilityLeaseTransport_ = std::move(transport);
        humanInputBindings_ = std::move(bindings);
        humanPeerGate_ = std::move(gate);
        humanInputTransport_ = std::move(inputTransport);
        nativeOperationDispatcher_ = std::move(dispatcher);
        nativeJobPersistence_ = std::move(store);
        nativeConnectionEpoch_ = epoch;
    } catch (const std::exception&) {
        withdrawLeaseAuthority();
        log("Lease receiver unavailable; protected lease commands remain disabled");
    }
}

void ConnectionAuthority::withdrawLeaseAuthority() {
    if (peerHooks_.withdrawVmPeer) {
        const auto withdraw = peerHooks_.withdrawVmPeer;
        withdraw();
    }
    if (humanPeerGate_) {
        humanPeerGate_->invalidate();
        humanPeerGate_.reset();
    }
    if (humanInputTransport_) {
        humanInputTransport_->bindings()->invalidate();
        humanInputTransport_.reset();
    }
    humanInputBindings_.reset();
    humanInputDriver_.reset();
    if (auto controller = nativePowerController_.lock()) {
        auto session = controller->currentCloudSession();
        if (session && (!nativeConnectionEpoch_ || session->deviceEpoch == nativeConnectionEpoch_->id))
            controller->stop(PowerSessionStopReason::deviceDisconnected);
    }
    auto tasks = std::move(nativeOperationTasks_);
    nativeOperationTasks_.clear();
    for (auto& [id, task] : tasks) task->cancel();

    auto transport = std::move(capabilityLeaseTransport_);
    capabilityLeaseTransport_.reset();
    auto leaseAuthority = std::move(leaseAuthority_);
    leaseAuthority_.reset();
    nativeOperationDispatcher_.reset();
    nativeConnectionEpoch_.reset();
    nativeJobPersistence_.reset();
    if (transport && leaseAuthority) {
        try {
            leaseAuthority->disconnect();
        } catch (const std::exception&) {
            log("Lease authority withdrawn locally; durable withdrawal unavailable");
        }
    }
}

operations::NativePreparedOperation ConnectionAuthority::preparePowerOperation(
    const operations::NativeTypedOperationView& operation) {
    auto controller = nativePowerController_.lock();
    const auto& uid = connection_.uid();
    const auto& deviceId = connection_.deviceId();
    if (!nativeJobPersistence_ || !nativeConnectionEpoch_ || !controller || !deviceId || !uid ||
        !connection_.isConnected())
        throw authority::NativeOperationFailure(authority::NativeOperationError::storageUnavailable);
    auto store = nativeJobPersistence_;
    auto epoch = *nativeConnectionEpoch_;
    // Work prepared under this connection is stale once it is withdrawn, the account changes or
    // a new epoch is reserved.
    auto contextActive = [this, alive = liveness_.token(), uid = *uid, epochId = epoch.id,
                          weakStore = std::weak_ptr(store)] {
        if (!alive || !connection_.isConnected() || connection_.uid() != uid) return false;
        if (!nativeConnectionEpoch_ || nativeConnectionEpoch_->id != epochId) return false;
        auto held = weakStore.lock();
        return held && held == nativeJobPersistence_;
    };
    return controller->prepare(operation, *deviceId, store, epoch, std::move(contextActive));
}

void ConnectionAuthority::withdrawHumanControl() {
    if (humanInputBindings_ && humanInputBindings_->current()) {
        try {
            humanInputBindings_->unbind(*humanInputBindings_->current());
        } catch (const std::exception&) {
            core::log("Input", "Cleanup remains pending");
        }
    }
    if (peerHooks_.withdrawProtectedPeer) {
        const auto withdraw = peerHooks_.withdrawProtectedPeer;
        withdraw();
    }
}

void ConnectionAuthority::finishHumanInputRecovery() {
    // Copies: a hook may replace the hooks.
    const HumanInputRecoveryHooks hooks = humanInputRecovery_;
    std::function<void()> acknowledge = hooks.acknowledgeDriver;
    if (auto driver = humanInputDriver_) acknowledge = [driver] { driver->acknowledgeLocalRecovery(); };
    if (acknowledge) {
        try {
            acknowledge();
        } catch (const std::exception&) {
            core::log("Input", "Recovery reconciliation remains pending");
            return;
        }
    }
    humanDesktopController().reconcileAfterRecovery();
    if (hooks.reconcileHumanDesktop) hooks.reconcileHumanDesktop();
    if (const auto& controller = desktopOperationController()) controller->reconcileAfterRecovery();
    if (hooks.reconcileDesktopOperations) hooks.reconcileDesktopOperations();
}

const std::shared_ptr<operations::NativeDesktopOperationController>& ConnectionAuthority::desktopOperationController() {
    if (!desktopOperationController_ && desktopOperationFactory_)
        desktopOperationController_ = desktopOperationFactory_();
    return desktopOperationController_;
}

void ConnectionAuthority::withdrawThroughDriver(const std::optional<protocol::NativeInputOwner>& owner,
                                             std::function<void(NativeHumanInputDriver& driver)> step) {
    auto driver = humanInputDriver_;
    if (!driver) return;
    if (!owner || !protectedCaptureRest_) {
        step(*driver);
        return;
    }
    // The step runs once the owner's protected capture rests: at once when none is held (its
    // failure then goes back to the bindings), else later (its failure is logged).
    struct Wait {
        bool waiting = true;
        std::exception_ptr error;
    };
    auto wait = std::make_shared<Wait>();
    protectedCaptureRest_(*owner, [wait, weak = std::weak_ptr(driver), step = std::move(step)] {
        auto held = weak.lock();
        if (!held) return;
        try {
            step(*held);
        } catch (const std::exception&) {
            if (wait->waiting) {
                wait->error = std::current_exception();
            } else {
                core::log("Input", "Cleanup remains pending");
            }
        }
    });
    wait->waiting = false;
    if (wait->error) std::rethrow_exception(wait->error);
}

NativeHumanDesktopController& ConnectionAuthority::humanDesktopController() {
    if (humanDesktopController_) return *humanDesktopController_;
    NativeHumanDesktopController::IO io;
    io.prepare = [this, alive = liveness_.token()](const input::NativeRemoteInput& command) {
        if (!alive || !humanDesktopPreparation_) input::fail(NativeHumanInputError::unavailable);
        return humanDesktopPreparation_(command);
    };
    io.current = [](const NativeHumanPeerContext&) { return false; };
    io.publish = [this, alive = liveness_.token()](const NativeHumanPeerContext&, const std::string& requestId,
                                                   const std::string& command, NativeHumanDesktopOutcome outcome) {
        if (!alive) return;
        NativeHumanPeerContext context;
        try {
            context = currentCaptureContext();
        } catch (const std::exception&) {
            return;
        }
        connection_.send(protocol::MessageType::humanDesktopResult,
             NativeHumanDesktopResult{context.reference, context.attemptId, requestId, command, outcome});
    };
    io.enqueue = [this](std::function<void()> work) { scheduler_.post(std::move(work)); };
    io.timeout = [this](std::function<void()> work) -> NativeHumanDesktopController::Cancel {
        auto handle = std::make_shared<core::TimerHandle>(scheduler_.callAfter(kHumanDesktopTimeout, std::move(work)));
        return [handle] { handle->cancel(); };
    };
    humanDesktopController_ = std::make_unique<NativeHumanDesktopController>(std::move(io));
    return *humanDesktopController_;
}

NativeHumanPeerContext ConnectionAuthority::currentCaptureContext() const {
    if (!connection_.isConnected() || !humanPeerGate_) throw NativeHumanCaptureFailure(NativeHumanCaptureError::stale);
    throw NativeHumanInputFailure(NativeHumanInputError::stale);
}

std::optional<NativeHumanInputFrameAck> ConnectionAuthority::consumeHumanInput(const NativeHumanInputPacket&,
                                                                               const NativeHumanPeerContext&) {
    if (!connection_.isConnected() || !humanPeerGate_)
        throw NativeHumanInputFailure(NativeHumanInputError::unavailable);
    throw NativeHumanInputFailure(NativeHumanInputError::stale);
}

// ---- typed-operation dispatch ----

bool ConnectionAuthority::acceptsOperation() const {
    // A ninth while eight are in flight is dropped without a trace.
    return capabilityLeaseTransport_ && nativeOperationDispatcher_ && connection_.sessionId() &&
           nativeOperationTasks_.size() < kMaxNativeOperationTasks;
}

namespace {

// One typed operation on the main thread, after the frame that brought it was routed.
QCoro::Task<void> runOperationTask(core::LivenessToken alive, core::Scheduler& scheduler,
                                   std::shared_ptr<core::Cancellation> cancellation,
                                   std::function<void(const core::Cancellation&)> body) {
    co_await core::yieldToMain(scheduler);
    // A task cancelled by a withdrawal before it ran ends without a trace.
    if (!alive || cancellation->isCancelled()) co_return;
    body(*cancellation);
}

}  // namespace

void ConnectionAuthority::startOperation(std::string bytes, OperationReply reply) {
    const std::string taskId = core::uuidUpper();
    auto transport = capabilityLeaseTransport_;
    auto dispatcher = nativeOperationDispatcher_;
    const std::string sessionId = *connection_.sessionId();
    auto cancellation = std::make_shared<core::Cancellation>();
    nativeOperationTasks_.emplace(taskId, cancellation);

    auto body = [this, taskId, transport, dispatcher, sessionId, bytes = std::move(bytes),
                 reply = std::move(reply)](const core::Cancellation& task) {
        std::optional<authority::CapabilityLeaseTransport::OperationResponse> response;
        try {
            response = transport->receiveOperationExecute(
                bytes, sessionId,
                [&](const authority::NativeOperationBinding& binding) { dispatcher->dispatch(binding, &task); });
        } catch (const std::exception&) {
            log("Typed operation envelope rejected");
        }
        // Sent only while the task stands and the transport is the very one that answered; the
        // reply itself goes only to the connection the operation came on.
        if (response && !task.isCancelled() && capabilityLeaseTransport_ == transport)
            reply(std::move(response->requestId), std::move(response->payload));
        nativeOperationTasks_.erase(taskId);
    };
    runOperationTask(liveness_.token(), scheduler_, cancellation, std::move(body));
}

}  // namespace vantorel::signaling
