#include "coordinator/agent_coordinator.h"

#include <QObject>
#include <algorithm>
#include <cmath>

#include "account/auth_notifications.h"
#include "account/auth_service.h"
#include "clipboard/clipboard_service.h"
#include "coordinator/coordinator_clipboard.h"
#include "coordinator/coordinator_power_link.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/uuid.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "desktop/app_launcher_service.h"
#include "desktop/display_service.h"
#include "desktop/system_status_service.h"
#include "desktop/window_service.h"
#include "input/input_service.h"
#include "integrations/antigravity_hook_relay.h"
#include "media/capture_service.h"
#include "platform/accessibility_trust.h"
#include "platform/display_list.h"
#include "platform/screen_capture_access.h"
#include "platform/system_presence.h"
#include "power/ownership/native_human_power_commands.h"
#include "state/agent_state.h"
#include "supervision/notification_emitter.h"
#include "supervision/scheduled_task_service.h"
#include "supervision/workflow_supervision_service.h"
#include "storage/local_database.h"

namespace vantorel::coordinator {

using protocol::MessageType;
using protocol::PermissionState;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

std::string permissionCase(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return "granted";
        case PermissionState::missing: return "missing";
        case PermissionState::unknown: return "unknown";
        case PermissionState::needsRelaunch: return "needsRelaunch";
    }
    return "unknown";
}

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

// The input service as the viewer's data channels reach it.
class AgentCoordinator::InputBridge final : public media::InputService {
public:
    explicit InputBridge(input::InputService& input) : input_(input) {}
    void handleMouseMove(const protocol::InputMouseMovePayload& p) override { input_.handleMouseMove(p); }
    void handleMouseDown(const protocol::InputMouseDownPayload& p) override { input_.handleMouseDown(p); }
    void handleMouseUp(const protocol::InputMouseUpPayload& p) override { input_.handleMouseUp(p); }
    void handleClick(const protocol::InputClickPayload& p) override { input_.handleClick(p); }
    void handleScroll(const protocol::InputScrollPayload& p) override { input_.handleScroll(p); }
    void handleText(const protocol::InputTextPayload& p) override { input_.handleText(p); }
    void handleKey(const protocol::InputKeyPayload& p) override { input_.handleKey(p); }
    void releaseHeldInput() override { input_.releaseHeldInput(); }

private:
    input::InputService& input_;
};

std::shared_ptr<AgentCoordinator> AgentCoordinator::create(Dependencies dependencies) {
    std::shared_ptr<AgentCoordinator> coordinator(new AgentCoordinator(std::move(dependencies)));
    coordinator->wire();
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
      clipboard_(std::make_unique<CoordinatorClipboard>()),
      supervision_(std::make_shared<CoordinatorSupervision>(*session_)),
      account_(std::make_shared<CoordinatorAccount>(
          *session_, CoordinatorAccount::Dependencies{deps_.googleAuth, deps_.appleAuth, deps_.emailAuth,
                                                      deps_.currentLanguage, deps_.setCurrentLanguage, deps_.openURL})),
      power_(std::make_shared<CoordinatorPower>(
          *session_, [supervision = std::weak_ptr(supervision_)](protocol::DeviceSystemInfo& info) {
              if (const auto family = supervision.lock()) family->fillSupervisionInfo(info);
          })),
      files_(std::make_shared<CoordinatorFiles>(*session_)) {
    // The first service holding stored credentials is active; Google when none does.
    session_->auth = deps_.googleAuth;
    for (const auto& candidate : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (candidate && candidate->isSignedIn()) {
            session_->auth = candidate;
            break;
        }
    inputBridge_ = std::make_unique<InputBridge>(deps_.input);
}

AgentCoordinator::~AgentCoordinator() = default;

void AgentCoordinator::setClipboardService(std::shared_ptr<clipboard::ClipboardService> service) {
    clipboard_->setService(std::move(service));
}

void AgentCoordinator::setClipboardHistoryCacheClearer(std::function<void()> clear) {
    clipboard_->setHistoryCacheClearer(std::move(clear));
}

void AgentCoordinator::wire() {
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    stream_ = std::make_shared<CoordinatorStream>(
        *session_, CoordinatorStream::Dependencies{deps_.capture, deps_.input, deps_.displays, deps_.peer,
                                                   deps_.pointerLocation, [weak](bool locked) {
                                                       const auto self = weak.lock();
                                                       return self ? self->sendInventory(std::nullopt, locked)
                                                                   : protocol::AppsUpdatedPayload{};
                                                   }});
    desktop_ = std::make_shared<CoordinatorDesktop>(
        *session_, CoordinatorDesktop::Dependencies{
                       deps_.capture, deps_.displays, deps_.peer,
                       [weak] {
                           const auto self = weak.lock();
                           return self && self->protectedCaptureBusy_ && self->protectedCaptureBusy_();
                       },
                       [files = std::weak_ptr(files_)] {
                           const auto family = files.lock();
                           return family && family->fullDiskAccessGateOpen();
                       }});
    capture_ = std::make_shared<CoordinatorCapture>(
        *session_, CoordinatorCapture::Dependencies{deps_.capture, deps_.peer, deps_.permissions.screenCapture, *desktop_});
    scoped_ = std::make_shared<CoordinatorScoped>(
        *session_, CoordinatorScoped::Dependencies{
                       *desktop_,
                       [weak] {
                           const auto self = weak.lock();
                           return self && self->permissions_ ? self->permissions_->testFullDiskAccess()
                                                             : protocol::PermissionState::unknown;
                       },
                       [weak] {
                           const auto self = weak.lock();
                           return self && !(self->deps_.peer && self->deps_.peer->hasVmSession()) &&
                                  self->inputCleanupReady();
                       },
                       [weak] {
                           const auto self = weak.lock();
                           return self && self->windowService_ ? self->windowService_->getEnrichedInventory()
                                                               : protocol::AppsUpdatedPayload{};
                       }});
    operations_ = std::make_shared<CoordinatorOperations>(*session_, *scoped_);
    router_ = std::make_unique<CoordinatorRouter>(
        *session_,
        CoordinatorRouter::Families{*account_, *power_, *files_, *supervision_, *desktop_, *capture_, *scoped_, *stream_,
                                    *clipboard_, *operations_},
        CoordinatorRouter::Dependencies{deps_.capture, deps_.peer, *inputBridge_,
                                        [weak](const std::optional<signaling::Request>& request) {
                                            if (const auto self = weak.lock())
                                                self->sendInventory(request, self->screenLocked());
                                        }});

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
        std::nullopt, state_.deviceId(), session_->auth->uid());
    session_->signaling->setInboundDecoders(deps_.inboundDecoders);

    permissions_ = std::make_shared<PermissionsService>(deps_.permissions);
    files_->setFullDiskAccessProbe([permissions = std::weak_ptr(permissions_)] {
        const auto monitor = permissions.lock();
        return monitor ? monitor->testFullDiskAccess() : protocol::PermissionState::unknown;
    });
    std::shared_ptr<CloudDocuments> cloud;
    if (deps_.cloudDocuments) cloud = deps_.cloudDocuments(session_->activeAuth());
    screenshotUpload_ = std::make_unique<media::ScreenshotUploadService>(session_->auth, state_.deviceId(), deps_.config);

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
    services.startPermissionPolling = [weak] {
        if (auto self = weak.lock()) self->permissions_->startPolling();
    };
    services.stopPermissionPolling = [weak] {
        if (auto self = weak.lock()) self->permissions_->stopPolling();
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

    deps_.capture.setOnCriticalMemoryPressure([weak] {
        auto self = weak.lock();
        if (!self) return;
        coordinatorLog("⚠️ Capture stopped due to critical memory pressure — notifying browser");
        self->stream_->stopIdleTimer();
        self->deps_.input.releaseHeldInput();
        self->send(MessageType::actionResult, protocol::ActionResultPayload::failed("STREAM_STOPPED", kMemoryStopError));
    });

    // Protected capture: the signalling service's permit (which refuses every request), no peer
    // context is ever current, and the stream's start and end are told to the viewer.
    deps_.capture.configureProtectedCapture(
        [weak](const protocol::NativeHumanPeerContext& context, std::string_view action,
               const media::NativeHumanCaptureIO::Body& body) {
            auto self = weak.lock();
            if (!self) throw media::NativeHumanCaptureFailure(media::NativeHumanCaptureError::unavailable);
            self->session_->signaling->withCapturePermit(context, action, body);
        },
        [](const protocol::NativeHumanPeerContext&) { return false; },
        [weak](const protocol::NativeHumanPeerContext&, bool running) {
            auto self = weak.lock();
            if (!self) return;
            if (running) {
                self->stream_->startIdleTimer();
                self->send(MessageType::actionResult, protocol::ActionResultPayload::succeeded("START_STREAM"));
            } else {
                self->stream_->stopIdleTimer();
                self->send(MessageType::actionResult, protocol::ActionResultPayload::succeeded("STOP_STREAM"));
            }
        });
    // A withdrawal of an input owner first lets that owner's protected capture come to rest.
    session_->signaling->setProtectedCaptureRest(
        [weak](const protocol::NativeInputOwner& owner, std::function<void()> whenQuiescent) {
            auto self = weak.lock();
            const auto controller = self ? self->deps_.capture.protectedController() : nullptr;
            if (!controller) {
                whenQuiescent();
                return;
            }
            controller->stopOwned(owner, std::move(whenQuiescent));
        });
    protectedCaptureBusy_ = [weak] {
        auto self = weak.lock();
        return self && self->deps_.capture.protectedCaptureBusy();
    };

    session_->signaling->setMessageDelegate(routerHandle());

    state_.withdrawInputForRecovery = [weak] {
        if (auto self = weak.lock()) self->session_->signaling->withdrawHumanControl();
    };
    state_.inputRecoveryReady = [weak] {
        auto self = weak.lock();
        return self && self->inputCleanupReady();
    };
    state_.finishInputRecovery = [weak] {
        if (auto self = weak.lock()) self->session_->signaling->finishHumanInputRecovery();
    };

    permissions_->setDelegate(weak_from_this());

    if (session_->auth->isSignedIn()) {
        state_.setIsSignedIn(true);
        state_.setUserEmail(session_->auth->email());
        state_.setUserDisplayName(session_->auth->displayName());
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

void AgentCoordinator::analytics(const std::string& name, const std::map<std::string, std::string>& parameters) {
    session_->analytics(name, parameters);
}

// ---- start and shutdown ----

void AgentCoordinator::start() {
    coordinatorLog("Starting Agent...");
    supervision_->refreshSupervisedJobs();
    scheduleSupervisedJobTick();
    power_->readVolume();
    permissions_->startPolling();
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

void AgentCoordinator::scheduleSupervisedJobTick() {
    supervisedJobViewTimer_.cancel();
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    // One repeating timer: re-arming a fresh one per tick cost the idle process a timer and a wake-up.
    supervisedJobViewTimer_ = deps_.scheduler.callEvery(kSupervisedJobTick, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->supervision_->refreshSupervisedJobs();
        self->account_->pollAntigravityHooks();
    });
}

void AgentCoordinator::shutdown() {
    account_->shutdown();
    if (session_->auth->isSignedIn()) {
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

// ---- permissions ----

void AgentCoordinator::permissionsServiceDidUpdateStatus(PermissionsService&,
                                                         const protocol::PermissionsStatusPayload& status) {
    coordinatorLog("Emitting PERMISSIONS_STATUS: Screen=" + permissionCase(status.screenRecording) +
                   ", AX=" + permissionCase(status.accessibility) + ", FDA=" + permissionCase(status.fullDiskAccess));
    send(MessageType::permissionsStatus, status);
    state_.updatePermissions(status.screenRecording, status.accessibility, status.fullDiskAccess);
    if (deps_.resolveCapabilities) state_.setCapabilities(deps_.resolveCapabilities());
    coordinatorLog("Capabilities refreshed: " + state_.capabilities().summary());
}

void AgentCoordinator::permissionsServiceDidBecomeReady(PermissionsService& service) {
    analytics("mac_ready_for_control");
    coordinatorLog("Emitting AGENT_READY");
    const auto& d = deps_.permissions;
    const bool screen = d.screenCapture && d.screenCapture->preflight();
    const bool ax = d.accessibility && d.accessibility->isProcessTrusted();
    const std::string fda = d.grantedFolderCount && d.grantedFolderCount() > 0
                                ? "granted"
                                : std::string(protocol::wireName(service.testFullDiskAccess()));
    const std::string sr = screen ? "granted" : "missing";
    const std::string axText = ax ? "granted" : "missing";
    coordinatorLog("AGENT_READY permissions — SR: " + sr + ", AX: " + axText + ", FDA: " + fda);
    send(MessageType::agentReady, protocol::AgentReadyPayload{sr, axText, fda});
    sendInventory(std::nullopt, screenLocked());
}

protocol::AppsUpdatedPayload AgentCoordinator::sendInventory(const std::optional<signaling::Request>& request, bool locked) {
    // The display being streamed, else the main display; each application with its supervision.
    protocol::AppsUpdatedPayload payload;
    const auto streamed = deps_.capture.currentDisplayID();
    if (windowService_) {
        std::optional<desktop::WindowService::ActivityByPid> activity;
        if (const auto& supervision = state_.workflowSupervisionService()) activity = supervision->getActivityByPid();
        payload = windowService_->getEnrichedInventory(streamed, activity);
    } else {
        auto displays = desktop::DisplayService(deps_.displays).getActiveDisplays();
        payload.activeDisplayID = streamed;
        for (const auto& d : displays)
            if (d.isMain && !payload.activeDisplayID) payload.activeDisplayID = d.displayID;
        payload.displays = std::move(displays);
        payload.screenLocked = locked;
    }
    coordinatorLog("Emitting APPS_UPDATED with " + std::to_string(payload.apps.size()) + " apps, " +
                   std::to_string(payload.displays ? payload.displays->size() : 0) + " display(s)");
    if (request) request->answer(MessageType::appsUpdated, payload);
    else send(MessageType::appsUpdated, payload);
    return payload;
}

bool AgentCoordinator::inputCleanupReady() const {
    if (protectedCaptureBusy_ && protectedCaptureBusy_()) return false;
    return deps_.capture.protectedCaptureIsQuiescent();
}

void AgentCoordinator::clearLocalData() {
    core::log("Coordinator", "Clearing local database and in-memory session/clipboard state...");
    clipboard_->clearHistoryCache();
    supervision_->clearSessions();
    session_->presenceSync();
}

bool AgentCoordinator::screenLocked() const { return session_->screenLocked(); }

void AgentCoordinator::presenceSync() { session_->presenceSync(); }

}  // namespace vantorel::coordinator
