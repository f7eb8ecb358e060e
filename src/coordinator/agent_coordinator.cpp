#include "coordinator/agent_coordinator.h"

#include <QObject>

#include "account/auth_notifications.h"
#include "account/auth_service.h"
#include "core/log.h"
#include "core/uuid.h"
#include "input/input_service.h"
#include "input/native_input_ownership_journal.h"
#include "media/capture_service.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "operations/native_dispatch_error.h"
#include "platform/screen_capture_access.h"
#include "platform/system_presence.h"
#include "state/agent_state.h"
#include "storage/local_database.h"

namespace vantorel::coordinator {

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

state::ConnectionStatus stateStatus(signaling::ConnectionStatus status) {
    return static_cast<state::ConnectionStatus>(static_cast<std::uint8_t>(status));
}

// Forwards the connection's lifecycle to the worker, then lets the coordinator mirror what changed.
class LifecycleTap final : public signaling::SignalingLifecycleDelegate {
public:
    LifecycleTap(std::weak_ptr<signaling::AgentWorker> worker, std::function<void()> after,
                 std::function<void()> sessionCreated = {})
        : worker_(std::move(worker)), after_(std::move(after)), sessionCreated_(std::move(sessionCreated)) {}
    void didConnect(signaling::SignalingService& s, const std::optional<std::string>& id) override {
        if (auto w = worker_.lock()) w->didConnect(s, id);
        after_();
    }
    void didDisconnect(signaling::SignalingService& s, const signaling::SignalingError& e) override {
        if (auto w = worker_.lock()) w->didDisconnect(s, e);
        after_();
    }
    void didReceiveSessionCreated(signaling::SignalingService& s, const std::string& id) override {
        if (auto w = worker_.lock()) w->didReceiveSessionCreated(s, id);
        after_();
        if (sessionCreated_) sessionCreated_();
    }
    void didReceiveMcpActivity(signaling::SignalingService& s, const storage::McpActivitySnapshot& a) override {
        if (auto w = worker_.lock()) w->didReceiveMcpActivity(s, a);
    }

private:
    std::weak_ptr<signaling::AgentWorker> worker_;
    std::function<void()> after_;
    std::function<void()> sessionCreated_;
};

}  // namespace

std::shared_ptr<AgentCoordinator> AgentCoordinator::create(Dependencies dependencies) {
    std::shared_ptr<AgentCoordinator> coordinator(new AgentCoordinator(std::move(dependencies)));
    coordinator->wire();
    coordinator->session_->router->requireEveryInboundType();
    return coordinator;
}

AgentCoordinator::AgentCoordinator(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      state_(deps_.state),
      session_(std::make_shared<CoordinatorSession>(
          deps_.scheduler, deps_.clock, deps_.state, deps_.config,
          [analytics = deps_.analytics](const std::string& name, const std::map<std::string, std::string>& parameters) {
              if (analytics) analytics(name, parameters);
          },
          [lock = deps_.workerPlatform.screenLock] { return lock && lock->isScreenLocked().value_or(false); })),
      clipboard_(std::make_shared<CoordinatorClipboard>()),
      supervision_(std::make_shared<CoordinatorSupervision>(*session_)),
      // Chooses the active sign-in service.
      account_(std::make_shared<CoordinatorAccount>(
          *session_, CoordinatorAccount::Dependencies{deps_.googleAuth, deps_.appleAuth, deps_.emailAuth,
                                                      deps_.currentLanguage, deps_.setCurrentLanguage, deps_.openURL})),
      power_(std::make_shared<CoordinatorPower>(
          *session_, [supervision = std::weak_ptr(supervision_)](protocol::DeviceSystemInfo& info) {
              if (const auto family = supervision.lock()) family->fillSupervisionInfo(info);
          })),
      permissions_(std::make_shared<CoordinatorPermissions>(
          *session_, CoordinatorPermissions::Dependencies{deps_.permissions, deps_.resolveCapabilities})),
      files_(std::make_shared<CoordinatorFiles>(*session_, *permissions_)) {}

AgentCoordinator::~AgentCoordinator() = default;

void AgentCoordinator::wire() {
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    desktop_ = std::make_shared<CoordinatorDesktop>(
        *session_, CoordinatorDesktop::Dependencies{
                       deps_.capture, deps_.displays, deps_.peer,
                       [weak] {
                           const auto self = weak.lock();
                           return self && self->stream_->protectedCaptureBusy();
                       },
                       [files = std::weak_ptr(files_)] {
                           const auto family = files.lock();
                           return family && family->fullDiskAccessGateOpen();
                       }});
    stream_ = std::make_shared<CoordinatorStream>(
        *session_, CoordinatorStream::Dependencies{deps_.capture, deps_.input, deps_.displays, deps_.peer,
                                                   deps_.pointerLocation, *desktop_});
    capture_ = std::make_shared<CoordinatorCapture>(
        *session_, CoordinatorCapture::Dependencies{deps_.capture, deps_.peer, deps_.permissions.screenCapture, *desktop_});
    scoped_ = std::make_shared<CoordinatorScoped>(
        *session_, CoordinatorScoped::Dependencies{*desktop_, *permissions_,
                                                   [stream = std::weak_ptr(stream_), peer = deps_.peer] {
                                                       const auto family = stream.lock();
                                                       return family && !(peer && peer->hasVmSession()) &&
                                                              family->inputCleanupReady();
                                                   }});
    operations_ = std::make_shared<CoordinatorOperations>(*session_, *scoped_, *account_);
    // "AGENT_READY" is followed by the initial inventory.
    permissions_->wire([desktop = std::weak_ptr(desktop_)] {
        if (const auto family = desktop.lock()) family->sendInitialInventory();
    });

    connection_.deviceId = state_.deviceId();
    connection_.updateSession = [weak](const std::string& sessionId) {
        auto self = weak.lock();
        if (!self) return;
        self->state_.setLastKnownSessionId(sessionId);
        self->state_.updateSession(sessionId);
        self->connection_.localSessionURL = self->state_.localSessionURL();
        self->connection_.networkSessionURL = self->state_.networkSessionURL();
    };

    session_->signaling = std::make_unique<signaling::SignalingService>(
        signaling::SignalingService::Dependencies{deps_.config, deps_.scheduler, deps_.socketFactory,
                                                  deps_.proofSource, deps_.agentName},
        std::nullopt, state_.deviceId(), session_->auth()->uid());
    session_->authority = std::make_unique<signaling::ConnectionAuthority>(*session_->signaling);
    session_->router = std::make_unique<signaling::SignalingRouter>(*session_->signaling, *session_->authority);

    std::shared_ptr<CloudDocuments> cloud;
    if (deps_.cloudDocuments) cloud = deps_.cloudDocuments(session_->activeAuth());
    screenshotUpload_ =
        std::make_unique<media::ScreenshotUploadService>(session_->auth(), state_.deviceId(), deps_.config);

    deps_.input.setHooks({[weak]() -> std::optional<std::uint32_t> {
                              auto self = weak.lock();
                              return self ? self->deps_.capture.currentDisplayID() : std::nullopt;
                          },
                          [weak] {
                              auto self = weak.lock();
                              if (self && self->remoteInputPosted_) self->remoteInputPosted_();
                          }});

    signaling::AgentWorkerServices services;
    services.stopCapture = [weak] {
        if (auto self = weak.lock()) self->deps_.capture.stopCapture();
    };
    services.startPermissionPolling = [permissions = std::weak_ptr(permissions_)] {
        if (const auto family = permissions.lock()) family->service().startPolling();
    };
    services.stopPermissionPolling = [permissions = std::weak_ptr(permissions_)] {
        if (const auto family = permissions.lock()) family->service().stopPolling();
    };
    services.storeMcpActivity = [weak](const storage::McpActivitySnapshot& snapshot) -> std::string {
        auto self = weak.lock();
        storage::LocalDatabase* database = self ? self->operations_->localDatabase() : nullptr;
        if (!database) throw std::runtime_error("no local database");
        return database->storeMcpActivity(snapshot);
    };
    services.fillStateInfo = [weak](protocol::DeviceSystemInfo& info) {
        if (auto self = weak.lock()) self->power_->fillStateInfo(info);
    };
    supervision_->wire(services, [weak](const std::string& sessionId, const std::string& appName,
                                        protocol::ActivityState from, protocol::ActivityState to,
                                        const protocol::ActivityEvidence& evidence) {
        auto self = weak.lock();
        if (self && self->worker_) self->worker_->handleWorkflowTransition(sessionId, appName, from, to, evidence);
    });
    worker_ = signaling::AgentWorker::create(connection_, *session_->signaling, session_->activeAuth(), deps_.scheduler,
                                             std::move(services), deps_.workerPlatform, deps_.random, deps_.pause);
    // The worker changes some of its state in tasks it queues: mirror now and after those.
    lifecycleTap_ = std::make_shared<LifecycleTap>(
        worker_,
        [weak, &scheduler = deps_.scheduler] {
            if (auto self = weak.lock()) self->mirrorConnection();
            scheduler.post([weak] {
                if (auto self = weak.lock()) self->mirrorConnection();
            });
        },
        [weak, &scheduler = deps_.scheduler] {
            // Reminders that fired while there was no session go out now, after the session's own work.
            scheduler.post([weak] {
                if (auto self = weak.lock()) self->supervision_->connectionReady();
            });
        });
    session_->signaling->setLifecycleDelegate(lifecycleTap_);
    account_->wire(std::move(cloud),
                   {[weak] {
                        if (auto self = weak.lock()) self->connectWorker();
                    },
                    [weak] {
                        if (auto self = weak.lock()) self->supervision_->forgetSupervisedJobView();
                    },
                    [weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        if (self->deps_.peer) self->deps_.peer->endViewerPeer();
                        self->stream_->endAccountStream();
                        self->capture_->dropDataChannelAnswers();
                    },
                    [weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        self->deps_.input.releaseHeldInput();
                        self->worker_->disconnect(true);
                    },
                    [weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        self->connection_.lastKnownSessionId.reset();
                        self->mirrorConnection();
                    },
                    [weak] {
                        if (auto self = weak.lock()) self->supervision_->dropReminders();
                    },
                    [weak](const std::shared_ptr<account::AuthService>& service) {
                        if (auto self = weak.lock()) self->screenshotUpload_->setAuthService(service);
                    }});
    state_.onPresenceSyncNeeded = [weak] {
        auto self = weak.lock();
        if (self && self->connection_.onPresenceSyncNeeded) self->connection_.onPresenceSyncNeeded();
    };

    stream_->wireCapture(capture_);
    registerRoutes();

    // What the connection's authority reaches of the coordinator: the viewer's peer and capture,
    // the typed handlers and the desktop-operation controller. Each holds the coordinator, or the
    // family it reaches, weakly; once it is gone the peer hooks do nothing and the preparations
    // are unsupported.
    auto& authority = *session_->authority;
    authority.setPeerHooks({[weak] {
                                const auto self = weak.lock();
                                if (self && self->deps_.peer && self->deps_.peer->hasVmSession())
                                    self->deps_.peer->withdrawVmPeer();
                            },
                            [weak] {
                                const auto self = weak.lock();
                                if (!self) return;
                                if (self->deps_.peer) self->deps_.peer->withdrawProtectedPeer();
                                self->deps_.capture.stopCapture();
                            }});
    const std::weak_ptr<CoordinatorOperations> typed = operations_;
    authority.setTypedOperationPreparation(
        {[typed](const protocol::NativeTypedOperation& operation) {
             const auto family = typed.lock();
             if (!family) throw operations::NativeDispatchFailure(operations::NativeDispatchError::unsupported);
             return family->prepareThroughHandlers(operation);
         },
         [typed](protocol::NativeTypedOperation operation) {
             const auto family = typed.lock();
             if (!family) throw operations::NativeDispatchFailure(operations::NativeDispatchError::unsupported);
             return family->prepare(std::move(operation));
         }});
    // One controller for the connection's life, over the default input ownership journal (opened
    // on each use).
    authority.setDesktopOperationControllerFactory([weak, &scheduler = deps_.scheduler] {
        operations::NativeDesktopOperationController::IO io;
        io.journal = [] { return input::NativeInputOwnershipJournal::openDefault(); };
        io.enqueue = [weak, &scheduler](std::function<void()> work) {
            if (!weak.expired()) scheduler.post(std::move(work));
        };
        return operations::NativeDesktopOperationController::make(std::move(io));
    });

    state_.withdrawInputForRecovery = [weak] {
        if (auto self = weak.lock()) self->session_->authority->withdrawHumanControl();
    };
    state_.inputRecoveryReady = [stream = std::weak_ptr(stream_)] {
        const auto family = stream.lock();
        return family && family->inputCleanupReady();
    };
    state_.finishInputRecovery = [weak] {
        if (auto self = weak.lock()) self->session_->authority->finishHumanInputRecovery();
    };

    if (const auto& auth = session_->auth(); auth->isSignedIn()) {
        state_.setIsSignedIn(true);
        state_.setUserEmail(auth->email());
        state_.setUserDisplayName(auth->displayName());
        state_.setIsDeviceRegistered(true);
    }
}

void AgentCoordinator::connectWorker() {
    worker_->connect(true);
    // The worker sets its status in a task it queues; mirror after it.
    deps_.scheduler.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->mirrorConnection();
    });
}

void AgentCoordinator::mirrorConnection() {
    state_.mirrorConnectionStatus(stateStatus(connection_.connectionStatus));
    state_.setReconnectAttemptCount(connection_.reconnectAttemptCount);
    state_.setAutoReconnectEnabled(connection_.autoReconnectEnabled);
    state_.setLastKnownSessionId(connection_.lastKnownSessionId);
}

// ---- start and shutdown ----

void AgentCoordinator::start() {
    coordinatorLog("Starting Agent...");
    // One timer ticks the supervised-job view, then the hook relay.
    supervision_->startJobViewTick([account = std::weak_ptr(account_)] {
        if (const auto family = account.lock()) family->pollAntigravityHooks();
    });
    power_->readVolume();
    permissions_->service().startPolling();
    clipboard_->startWatching();
    if (const auto& dim = state_.dimWhenIdleService()) dim->start();
    desktop_->warmUp();
    // The X capture needs no warm-up; the lines say what this machine offers instead.
    const auto& screenCapture = deps_.permissions.screenCapture;
    if (screenCapture && screenCapture->preflight())
        coordinatorLog("Screen capture ready — X11 shared-memory capture needs no warm-up");
    else coordinatorLog("Screen capture unavailable (no X display with MIT-SHM) — no capture warm-up");

    if (deps_.authNotifications) {
        const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
        QObject::connect(deps_.authNotifications, &account::AuthNotifications::authUserInvalidated,
                         deps_.authNotifications, [weak] {
                             coordinatorLog("⚠️ Auth user invalidated — performing sign-out");
                             if (auto self = weak.lock()) self->account_->signOut();
                         });
    }

    // Without addresses that may carry the owner's secrets nothing is signed in or connected.
    if (const auto problems = deps_.config.addressProblems(); !problems.empty()) {
        for (const auto& problem : problems) coordinatorLog("Not connecting: " + problem);
        state_.setConnectionStatus(state::ConnectionStatus::disconnected);
        return;
    }
    if (state_.isSignedIn() && state_.isDeviceRegistered()) {
        account_->resume();
    } else {
        state_.setConnectionStatus(state::ConnectionStatus::disconnected);
        coordinatorLog("Waiting for user to sign in and register before connecting.");
    }
}

void AgentCoordinator::screenLockChanged(bool locked) {
    coordinatorLog(locked ? "Screen locked — syncing presence" : "Screen unlocked — syncing presence");
    session_->screenEpoch = core::uuidUpper();
    if (state_.onPresenceSyncNeeded) state_.onPresenceSyncNeeded();
}

void AgentCoordinator::shutdown() {
    account_->shutdown();
    if (session_->auth()->isSignedIn()) {
        coordinatorLog("Sending shutdown telemetry and event over WebSocket before exit...");
        worker_->sendShutdownTelemetry();
    }
    // Nothing the viewer pressed stays down after the agent is gone.
    deps_.input.releaseHeldInput();
    if (const auto& dim = state_.dimWhenIdleService()) dim->stop();
    worker_->disconnect(true);
    mirrorConnection();
    coordinatorLog("Teardown complete. Goodbye.");
}

void AgentCoordinator::clearLocalData() {
    core::log("Coordinator", "Clearing local database and in-memory session/clipboard state...");
    clipboard_->clearHistoryCache();
    supervision_->clearSessions();
    session_->presenceSync();
}

}  // namespace vantorel::coordinator
