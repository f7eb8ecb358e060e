#include "coordinator/agent_coordinator.h"

#include <QObject>
#include <algorithm>
#include <cmath>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "account/auth_notifications.h"
#include "account/auth_service.h"
#include "clipboard/clipboard_service.h"
#include "coordinator/coordinator_power_link.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/uuid.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/scoped/native_scoped_file_registry.h"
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

// User-perceived characters of UTF-8 text.
std::int64_t characterCount(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return static_cast<std::int64_t>(text.size());
    const auto unicode = icu::UnicodeString::fromUTF8(text);
    it->setText(unicode);
    std::int64_t n = 0;
    for (auto p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
    return n;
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

// Whatever service is active now: the cloud documents and the worker keep this one, so a sign-in
// with another provider reaches them without rebuilding them.
class AgentCoordinator::ActiveAuth final : public account::AuthService {
public:
    explicit ActiveAuth(AgentCoordinator& owner) : owner_(owner) {}
    const std::optional<account::AuthCredentials>& credentials() const override {
        return owner_.authService_->credentials();
    }
    void signIn(account::SignInCompletion completion) override { owner_.authService_->signIn(std::move(completion)); }
    void signOut() override { owner_.authService_->signOut(); }
    void getValidFirebaseToken(account::TokenCompletion completion) override {
        owner_.authService_->getValidFirebaseToken(std::move(completion));
    }
    void finishSignInRedirect(const std::optional<std::string>& address) override {
        owner_.authService_->finishSignInRedirect(address);
    }

private:
    AgentCoordinator& owner_;
};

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
      history_(deps_.clock),
      screenshotScreenEpoch_(core::uuidUpper()),
      aliasProjectionRevision_(core::uuidUpper()),
      scopedFileRegistry_(std::make_shared<files::NativeScopedFileRegistry>(deps_.clock)) {
    // The first service holding stored credentials is active; Google when none does.
    authService_ = deps_.googleAuth;
    for (const auto& candidate : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (candidate && candidate->isSignedIn()) {
            authService_ = candidate;
            break;
        }
    activeAuth_ = std::make_unique<ActiveAuth>(*this);
    inputBridge_ = std::make_unique<InputBridge>(deps_.input);
}

AgentCoordinator::~AgentCoordinator() {
    streamIdleTimer_.cancel();
}

void AgentCoordinator::setNativePowerController(std::shared_ptr<power::NativePowerController> controller) {
    powerLink_ = controller ? std::make_shared<CoordinatorPowerLink>(std::move(controller)) : nullptr;
    signaling_->setNativePowerController(powerLink_);
}

void AgentCoordinator::wire() {
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();

    connection_.deviceId = state_.deviceId();
    connection_.updateSession = [weak](const std::string& sessionId) {
        auto self = weak.lock();
        if (!self) return;
        self->state_.setLastKnownSessionId(sessionId);
        self->state_.updateSession(sessionId);
        self->connection_.localSessionURL = self->state_.localSessionURL();
        self->connection_.networkSessionURL = self->state_.networkSessionURL();
    };

    signaling_ = std::make_unique<signaling::SignalingService>(
        signaling::SignalingService::Dependencies{deps_.config, deps_.scheduler, deps_.socketFactory,
                                                  deps_.proofSource, deps_.agentName},
        std::nullopt, state_.deviceId(), authService_->uid());
    signaling_->setInboundDecoders(deps_.inboundDecoders);

    permissions_ = std::make_shared<PermissionsService>(deps_.permissions);
    if (deps_.cloudDocuments) cloud_ = deps_.cloudDocuments(*activeAuth_);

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
        if (!self || !self->database_) throw std::runtime_error("no local database");
        return self->database_->storeMcpActivity(snapshot);
    };
    services.fillStateInfo = [weak](protocol::DeviceSystemInfo& info) {
        if (auto self = weak.lock()) self->fillStateInfo(info);
    };
    wireSupervision(services);
    worker_ = signaling::AgentWorker::create(connection_, *signaling_, *activeAuth_, deps_.scheduler,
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
                auto self = weak.lock();
                if (self && self->scheduledTasks_) self->scheduledTasks_->connectionReady();
            });
        });
    signaling_->setLifecycleDelegate(lifecycleTap_);
    state_.onPresenceSyncNeeded = [weak] {
        auto self = weak.lock();
        if (self && self->connection_.onPresenceSyncNeeded) self->connection_.onPresenceSyncNeeded();
    };

    deps_.capture.setOnCriticalMemoryPressure([weak] {
        auto self = weak.lock();
        if (!self) return;
        coordinatorLog("⚠️ Capture stopped due to critical memory pressure — notifying browser");
        self->stopStreamIdleTimer();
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
            self->signaling_->withCapturePermit(context, action, body);
        },
        [](const protocol::NativeHumanPeerContext&) { return false; },
        [weak](const protocol::NativeHumanPeerContext&, bool running) {
            auto self = weak.lock();
            if (!self) return;
            if (running) {
                self->startStreamIdleTimer();
                self->send(MessageType::actionResult, protocol::ActionResultPayload::succeeded("START_STREAM"));
            } else {
                self->stopStreamIdleTimer();
                self->send(MessageType::actionResult, protocol::ActionResultPayload::succeeded("STOP_STREAM"));
            }
        });
    // A withdrawal of an input owner first lets that owner's protected capture come to rest.
    signaling_->setProtectedCaptureRest(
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

    signaling_->setMessageDelegate(weak_from_this());

    state_.withdrawInputForRecovery = [weak] {
        if (auto self = weak.lock()) self->signaling_->withdrawHumanControl();
    };
    state_.inputRecoveryReady = [weak] {
        auto self = weak.lock();
        return self && self->inputCleanupReady();
    };
    state_.finishInputRecovery = [weak] {
        if (auto self = weak.lock()) self->signaling_->finishHumanInputRecovery();
    };

    permissions_->setDelegate(weak_from_this());

    if (authService_->isSignedIn()) {
        state_.setIsSignedIn(true);
        state_.setUserEmail(authService_->email());
        state_.setUserDisplayName(authService_->displayName());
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

void AgentCoordinator::reply(const RequestId& r, protocol::ActionResultPayload payload) {
    send(MessageType::actionResult, std::move(payload), r);
}

void AgentCoordinator::unsupported(MessageType type, const RequestId& r) {
    const std::string command(protocol::wireName(type));
    coordinatorLog(command + " received — not available on this agent");
    reply(r, protocol::ActionResultPayload::failed(command, "Not supported on this agent"));
}

void AgentCoordinator::analytics(const std::string& name, const std::map<std::string, std::string>& parameters) {
    if (deps_.analytics) deps_.analytics(name, parameters);
}

// ---- start and shutdown ----

void AgentCoordinator::start() {
    coordinatorLog("Starting Agent...");
    if (systemStatus_) {
        const auto volume = systemStatus_->getVolume();
        storeVolume(volume.volume, volume.isMuted);
    }
    scheduleSupervisedJobTick();
    permissions_->startPolling();
    if (clipboard_) clipboard_->startWatching();
    if (const auto& dim = state_.dimWhenIdleService()) dim->start();

    if (deps_.authNotifications) {
        const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
        QObject::connect(deps_.authNotifications, &account::AuthNotifications::authUserInvalidated,
                         deps_.authNotifications, [weak] {
                             coordinatorLog("⚠️ Auth user invalidated — performing sign-out");
                             if (auto self = weak.lock()) self->signOut();
                         });
    }

    // Without addresses that may carry the owner's secrets nothing is signed in or connected.
    if (const auto problems = deps_.config.addressProblems(); !problems.empty()) {
        for (const auto& problem : problems) coordinatorLog("Not connecting: " + problem);
        state_.setConnectionStatus(state::ConnectionStatus::disconnected);
        return;
    }
    if (state_.isSignedIn() && state_.isDeviceRegistered()) {
        connectWorker();
        if (const auto uid = authService_->uid(); uid && cloud_) {
            const auto& alias = state_.deviceAlias();
            cloud_->registerDevice(state_.deviceId(), state_.machineName(),
                                   alias.empty() ? std::nullopt : std::optional<std::string>(alias), *uid);
            const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
            cloud_->startUserDocPolling(*uid, [weak](const std::string& code) {
                if (auto self = weak.lock()) self->languageChanged(code);
            });
        }
    } else {
        state_.setConnectionStatus(state::ConnectionStatus::disconnected);
        coordinatorLog("Waiting for user to sign in and register before connecting.");
    }
}

void AgentCoordinator::screenLockChanged(bool locked) {
    coordinatorLog(locked ? "Screen locked — syncing presence" : "Screen unlocked — syncing presence");
    screenshotScreenEpoch_ = core::uuidUpper();
    if (state_.onPresenceSyncNeeded) state_.onPresenceSyncNeeded();
}

void AgentCoordinator::scheduleSupervisedJobTick() {
    supervisedJobViewTimer_.cancel();
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    supervisedJobViewTimer_ = deps_.scheduler.callAfter(kSupervisedJobTick, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->scheduleSupervisedJobTick();
        self->pollAntigravityHooks();
    });
}

void AgentCoordinator::shutdown() {
    // A hook event in flight stays in the inbox for the next run.
    if (antigravityHooks_ && antigravityHooks_->isSending()) antigravityHooks_->cancel();
    if (authService_->isSignedIn()) {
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
    sendInitialInventory(std::nullopt);
}

void AgentCoordinator::sendInitialInventory(const RequestId& requestId) { sendInventory(requestId, screenLocked()); }

protocol::AppsUpdatedPayload AgentCoordinator::sendInventory(const RequestId& requestId, bool locked) {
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
    send(MessageType::appsUpdated, payload, requestId);
    return payload;
}

bool AgentCoordinator::screenLocked() const {
    auto* lock = deps_.workerPlatform.screenLock;
    return lock && lock->isScreenLocked().value_or(false);
}

void AgentCoordinator::fillStateInfo(protocol::DeviceSystemInfo& info) {
    const bool active = state_.caffeineActive();
    info.caffeineActive = active;
    info.caffeineExpiresAt.reset();
    if (const auto expires = state_.caffeineExpiresAt()) info.caffeineExpiresAt = core::formatIso8601Seconds(*expires);
    info.caffeineClamshell = active ? state_.caffeineClamshell() : state_.prefClamshell();
    info.caffeineClamshellRequested = active ? state_.caffeineClamshellRequested() : state_.prefClamshell();
    const auto& keepAwake = state_.keepAwakeService();
    info.caffeinePreventDisplaySleep =
        active ? keepAwake && keepAwake->getStatus().preventDisplaySleep : state_.prefPreventDisplaySleep();
    info.volume = state_.cachedVolume();
    info.isMuted = state_.cachedIsMuted();
    info.hasAdminPermission = state_.hasAdminPermission();
    info.screenRecordingPermission = std::string(protocol::telemetryPermission(state_.screenRecordingPermission()));
    info.accessibilityPermission = std::string(protocol::telemetryPermission(state_.accessibilityPermission()));
    info.fullDiskAccessPermission = std::string(protocol::telemetryPermission(state_.fullDiskAccessPermission()));
    info.isLaptop = state_.isLaptop();

    // Dimming from the cloud intent being applied, else the dim service while keep-awake runs,
    // else the owner's preferences.
    const auto& controller = state_.nativePowerController();
    const auto& dim = state_.dimWhenIdleService();
    const auto intent = controller && controller->hasSession() ? controller->getStatus() : std::nullopt;
    if (intent && intent->dimWhenIdleEnabled && intent->dimIdleThresholdSeconds) {
        info.dimWhenIdleEnabled = *intent->dimWhenIdleEnabled;
        info.dimIdleThresholdSeconds = *intent->dimIdleThresholdSeconds;
    } else if (active && dim) {
        const double idle = dim->idleThresholdSeconds();
        info.dimWhenIdleEnabled = dim->dimEnabled();
        info.dimIdleThresholdSeconds =
            std::isfinite(idle) && idle >= 0 && idle <= 9007199254740991.0 ? static_cast<std::int64_t>(idle) : -1;
    } else {
        info.dimWhenIdleEnabled = state_.prefDimWhenIdle();
        info.dimIdleThresholdSeconds = state_.prefDimIdleThreshold();
    }
    static constexpr std::string_view kDimStatuses[] = {"inactive", "waiting_for_idle", "active", "paused_audio",
                                                        "unavailable"};
    const std::string& dimStatus = state_.dimWhenIdleStatus();
    info.dimWhenIdleStatus =
        std::find(std::begin(kDimStatuses), std::end(kDimStatuses), dimStatus) != std::end(kDimStatuses) ? dimStatus
                                                                                                         : "inactive";
    info.dimModeActive = state_.dimModeActive();
    info.dimPausedByAudio = state_.dimPausedByAudio();
    info.audioPlaying = state_.audioPlaying();
    info.screenBrightness = screenBrightness_ ? screenBrightness_() : std::nullopt;
    fillSupervisionInfo(info);
}

protocol::KeepAwakeStatusResult AgentCoordinator::currentPowerStatus() {
    const auto& keepAwake = state_.keepAwakeService();
    protocol::KeepAwakeStatusResult status;
    if (keepAwake) status = keepAwake->getStatus();
    else status.mode = "off";
    status.prefClamshell = state_.prefClamshell();
    status.prefPreventDisplaySleep = state_.prefPreventDisplaySleep();
    const auto& controller = state_.nativePowerController();
    if (!controller || !controller->hasSession()) {
        const auto& dim = state_.dimWhenIdleService();
        if (status.active && dim) {
            const double idle = dim->idleThresholdSeconds();
            status.dimWhenIdleEnabled = dim->dimEnabled();
            status.dimIdleThresholdSeconds =
                std::isfinite(idle) && idle >= 0 && idle <= 9007199254740991.0 ? static_cast<std::int64_t>(idle) : -1;
        } else {
            status.dimWhenIdleEnabled = state_.prefDimWhenIdle();
            status.dimIdleThresholdSeconds = state_.prefDimIdleThreshold();
        }
        status.dimModeActive = dim && dim->status() == state::DimWhenIdleService::Status::active;
        status.screenBrightness = screenBrightness_ ? screenBrightness_() : std::nullopt;
    }
    status.humanPowerVersion.reset();
    status.humanPowerCommands.reset();
    if (const auto commands = state_.humanPowerCommands()) {
        if (const auto review = commands->review()) {
            status.humanPowerVersion = review->version;
            status.humanPowerCommands = review->commands;
        }
    }
    return status;
}

std::int64_t AgentCoordinator::keepAwakeMinutes(const protocol::KeepAwakeSetPayload& p, bool continuing,
                                                const protocol::KeepAwakeStatusResult& status) {
    if (p.durationMinutes) return *p.durationMinutes;
    if (continuing && status.remainingSeconds) {
        const auto remaining = *status.remainingSeconds;
        return remaining > 59 ? remaining / 60 : 1;
    }
    // A running session without an end stays without one (0 minutes: no end).
    if (continuing && status.active && !status.expiresAt) return 0;
    return 120;
}

void AgentCoordinator::keepAwakeFailed(const std::string& command, const RequestId& r, const std::string& code) {
    protocol::ActionResultPayload payload;
    payload.success = false;
    payload.command = command;
    payload.error = code;
    reply(r, std::move(payload));
}

// ---- stream idle timer ----

void AgentCoordinator::startStreamIdleTimer() {
    streamIdleTimer_.cancel();
    streamIdleTimerArmed_ = true;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    streamIdleTimer_ = deps_.scheduler.callAfter(kStreamIdleTimeout, [weak] {
        if (auto self = weak.lock()) self->streamIdleExpired();
    });
}

void AgentCoordinator::stopStreamIdleTimer() {
    streamIdleTimer_.cancel();
    streamIdleTimer_ = {};
    streamIdleTimerArmed_ = false;
}

void AgentCoordinator::streamIdleExpired() {
    // The spent timer still counts as armed until a disarming path runs.
    coordinatorLog("⚠️ Stream idle for " + std::to_string(kStreamIdleTimeout.count()) + "s — auto-stopping capture");
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
    send(MessageType::actionResult, protocol::ActionResultPayload::failed("STREAM_STOPPED", kIdleStopError));
}

// ---- WebRTC ----

void AgentCoordinator::didReceiveOffer(S&, const protocol::WebrtcOfferPayload& offer,
                                       const std::optional<protocol::VmHumanSession>& vmSession) {
    if (vmSession && vmSession->restartFrom) {
        if (deps_.peer) deps_.peer->restartOffer(offer.sdp, *vmSession);
        return;
    }
    coordinatorLog("Received WEBRTC_OFFER. Tearing down previous stream and setting up new peer...");
    deps_.capture.stopCapture();
    send(MessageType::permissionsStatus,
         protocol::PermissionsStatusPayload{state_.screenRecordingPermission(), state_.accessibilityPermission(),
                                            state_.fullDiskAccessPermission()});
    send(MessageType::agentReady,
         protocol::AgentReadyPayload{"granted", "granted",
                                     std::string(protocol::wireName(state_.fullDiskAccessPermission()))});
    // One reading of the lock for the inventory and the line.
    const auto inventory = sendInventory(std::nullopt, screenLocked());
    coordinatorLog("Re-sent state to browser peer (" + std::to_string(inventory.apps.size()) +
                   " apps, locked: " + (inventory.screenLocked.value_or(false) ? "true" : "false") + ")");
    if (deps_.peer) deps_.peer->handleOffer(offer.sdp, vmSession);
}

void AgentCoordinator::didReceiveIceCandidate(S&, const protocol::WebrtcIceCandidatePayload& candidate) {
    coordinatorLog("Received WEBRTC_ICE_CANDIDATE.");
    if (deps_.peer) deps_.peer->addIceCandidate(candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex.value_or(0));
}

void AgentCoordinator::sendAnswer(const protocol::WebrtcAnswerPayload& payload) {
    send(MessageType::webrtcAnswer, payload);
}

void AgentCoordinator::sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) {
    send(MessageType::webrtcIceCandidate, payload);
}

void AgentCoordinator::withdrawHumanControl() { signaling_->withdrawHumanControl(); }

bool AgentCoordinator::inputCleanupReady() const {
    if (protectedCaptureBusy_ && protectedCaptureBusy_()) return false;
    return deps_.capture.protectedCaptureIsQuiescent();
}

void AgentCoordinator::stopCapture() { deps_.capture.stopCapture(); }

media::InputService* AgentCoordinator::inputService() { return inputBridge_.get(); }

void AgentCoordinator::vmControllerChanged(const std::optional<std::string>& connectionId,
                                           const std::optional<protocol::VmHumanSession>& vmSession) {
    if (deps_.peer) deps_.peer->vmControllerChanged(connectionId, vmSession);
}

bool AgentCoordinator::hasVmSession() const { return deps_.peer && deps_.peer->hasVmSession(); }

void AgentCoordinator::withdrawVmPeer() {
    if (deps_.peer) deps_.peer->withdrawVmPeer();
}

void AgentCoordinator::withdrawProtectedPeer() {
    if (deps_.peer) deps_.peer->withdrawProtectedPeer();
}

// ---- stream ----

void AgentCoordinator::didReceiveStartStream(S&, const RequestId& r) {
    coordinatorLog("START_STREAM received — starting capture");
    if (!deps_.capture.isStartRequested()) deps_.capture.startCapture(std::nullopt);
    startStreamIdleTimer();
    reply(r, protocol::ActionResultPayload::succeeded("START_STREAM"));
}

void AgentCoordinator::didReceiveStopStream(S&, const RequestId& r) {
    coordinatorLog("STOP_STREAM received — stopping capture");
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
    stopStreamIdleTimer();
    reply(r, protocol::ActionResultPayload::succeeded("STOP_STREAM"));
}

// ---- remote input ----

bool AgentCoordinator::permissionBlocked(MessageType type,
                                         const std::optional<protocol::PermissionRequiredPayload>& notice,
                                         bool logBlocked) {
    if (!notice) return false;
    if (logBlocked)
        coordinatorLog(std::string(protocol::wireName(type)) + " blocked — missing permission: " + notice->permission);
    send(MessageType::permissionRequired, *notice);
    return true;
}

namespace {
template <typename Fn>
std::pair<input::InputResult, double> timed(const core::Clock& clock, Fn&& fn) {
    const auto before = clock.uptimeMillis();
    auto result = fn();
    return {result, static_cast<double>(clock.uptimeMillis() - before)};
}
}  // namespace

void AgentCoordinator::didReceiveInputClick(S&, const protocol::InputClickPayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleClick(p); });
    if (permissionBlocked(MessageType::inputClick, result.permission, true)) return;
    coordinatorLog("INPUT_CLICK dispatched");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_CLICK");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveInputMouseDown(S&, const protocol::InputMouseDownPayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    const auto result = deps_.input.handleMouseDown(p);
    if (permissionBlocked(MessageType::inputMouseDown, result.permission, true)) return;
    reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_DOWN"));
}

void AgentCoordinator::didReceiveInputMouseMove(S&, const protocol::InputMouseMovePayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    const auto result = deps_.input.handleMouseMove(p);
    if (permissionBlocked(MessageType::inputMouseMove, result.permission, true)) return;
    reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_MOVE"));
}

void AgentCoordinator::didReceiveInputMouseUp(S&, const protocol::InputMouseUpPayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    const auto result = deps_.input.handleMouseUp(p);
    if (permissionBlocked(MessageType::inputMouseUp, result.permission, true)) return;
    reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_UP"));
}

void AgentCoordinator::didReceiveInputScroll(S&, const protocol::InputScrollPayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleScroll(p); });
    if (permissionBlocked(MessageType::inputScroll, result.permission, false)) return;
    coordinatorLog("INPUT_SCROLL dispatched");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_SCROLL");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveInputText(S&, const protocol::InputTextPayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleText(p); });
    if (permissionBlocked(MessageType::inputText, result.permission, true)) return;
    coordinatorLog("INPUT_TEXT processed — " + std::to_string(characterCount(p.text)) + " character(s)");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_TEXT");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveInputKey(S&, const protocol::InputKeyPayload& p, const RequestId& r) {
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleKey(p); });
    if (permissionBlocked(MessageType::inputKey, result.permission, true)) return;
    if (result.status == input::InputResult::Status::unknownKey) {
        reply(r, protocol::ActionResultPayload::failed("INPUT_KEY", "Unknown key"));
        return;
    }
    // The key itself is never logged.
    coordinatorLog("INPUT_KEY processed — keyCode: (redacted)");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_KEY");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

// ---- cursor, settings ----

void AgentCoordinator::didReceiveGetCursorPosition(S&, const RequestId& r) {
    coordinatorLog("GET_CURSOR_POSITION received");
    sendCursorPosition(r);
}

void AgentCoordinator::sendCursorPosition(const RequestId& r) {
    const auto displays = deps_.displays.displays();
    const auto captured = deps_.capture.currentDisplayID();
    const platform::DisplayInfo* chosen = nullptr;
    for (const auto& d : displays)
        if (captured && d.id == *captured) chosen = &d;
    if (!chosen)
        for (const auto& d : displays)
            if (d.isMain && !chosen) chosen = &d;
    if (!chosen && !displays.empty()) chosen = &displays.front();
    const auto pointer = deps_.pointerLocation ? deps_.pointerLocation() : std::nullopt;
    protocol::CursorPositionPayload position;
    if (chosen && pointer && chosen->width > 0 && chosen->height > 0) {
        // In the streamed display's own space: the display's origin is taken off first.
        const auto norm = [](double v, double origin, double size) { return std::clamp((v - origin) / size, 0.0, 1.0); };
        position.x = norm(pointer->x, chosen->originX, chosen->width);
        position.y = norm(pointer->y, chosen->originY, chosen->height);
    }
    send(MessageType::cursorPosition, position, r);
}

void AgentCoordinator::didReceiveUserSettingsUpdated(S&, const protocol::UserSettingsUpdatedPayload& p) {
    coordinatorLog("USER_SETTINGS_UPDATED received — lang=" + p.language);
    const std::string current = deps_.currentLanguage ? deps_.currentLanguage() : std::string();
    if (current == p.language) return;
    if (deps_.setCurrentLanguage) deps_.setCurrentLanguage(p.language);
    coordinatorLog("Language synced via push: " + current + " → " + p.language);
}

void AgentCoordinator::languageChanged(const std::string& code) {
    if (deps_.setCurrentLanguage) deps_.setCurrentLanguage(code);
    coordinatorLog("Language synced from Firestore: " + code);
}

// ---- account ----

void AgentCoordinator::signIn(AuthProvider provider) {
    const std::uint64_t attempt = ++signInAttempt_;
    if (const auto problems = deps_.config.addressProblems(); !problems.empty()) {
        for (const auto& problem : problems) coordinatorLog("Not signing in: " + problem);
        state_.setAuthError(problems.front());
        return;
    }
    state_.setAuthError(std::nullopt);
    const std::string name(account::toText(provider));
    analytics("auth_started", {{"auth_provider", name}});
    auto service = provider == AuthProvider::apple ? deps_.appleAuth : deps_.googleAuth;
    if (!service) return;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    service->signIn([weak, service, name, attempt](core::Expected<account::AuthCredentials, account::SignInError> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result) {
            coordinatorLog("Sign-in failed: " + result.error().description);
            self->analytics("auth_failed", {{"auth_provider", name}, {"error_code", result.error().description}});
            // A later attempt took over: what is on screen and the browser's landing page are its own.
            if (attempt != self->signInAttempt_) return;
            self->state_.setAuthError(result.error().description);
            self->authService_->finishSignInRedirect(std::nullopt);
            return;
        }
        const auto& credentials = *result;
        // A preparation under way was made for the previous service: the worker's next connect
        // starts afresh and the signalling service forgets its cached token.
        self->signaling_->setFirebaseToken(std::nullopt);
        self->authService_ = service;
        self->state_.setIsSignedIn(true);
        self->state_.setUserEmail(credentials.email);
        self->state_.setUserDisplayName(credentials.displayName);
        const std::string provider(account::toText(credentials.provider));
        coordinatorLog("Sign-in complete (" + provider + ") — uid: " + credentials.uid);
        self->analytics("auth_success", {{"auth_provider", provider}});
        self->signaling_->setUid(credentials.uid);
        self->registerDeviceForUid(credentials.uid, std::nullopt);
    });
}

void AgentCoordinator::registerDeviceForUid(const std::string& uid, const std::optional<std::string>& alias) {
    coordinatorLog("registerDeviceForUid — uid: " + uid + ", deviceId: " + state_.deviceId());
    aliasProjectionRevision_ = core::uuidUpper();
    state_.setDeviceAlias(alias.value_or(std::string()));
    signaling_->setDeviceAlias(alias);
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    if (cloud_) {
        cloud_->registerDevice(state_.deviceId(), state_.machineName(), alias, uid);
        cloud_->syncLanguage(uid);
        cloud_->startUserDocPolling(uid, [weak](const std::string& code) {
            if (auto self = weak.lock()) self->languageChanged(code);
        });
    }
    state_.setIsDeviceRegistered(true);
    coordinatorLog("Device registered with alias: " + alias.value_or("(none)"));
    analytics("signaling_connected");
    connectWorker();
    if (!cloud_) {
        finishRedirect(std::nullopt);
        return;
    }
    cloud_->createDeviceHandoff(uid, state_.deviceId(), state_.machineName(),
                                [weak](std::optional<std::string> token) {
                                    if (auto self = weak.lock()) self->finishRedirect(token);
                                });
}

std::optional<std::string> AgentCoordinator::handoffAddress(const std::optional<std::string>& token) const {
    if (!token) return std::nullopt;
    const std::string address = deps_.config.sessionBaseURL() + "/handoff?t=" + *token;
    if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return std::nullopt;
    return address;
}

void AgentCoordinator::finishRedirect(const std::optional<std::string>& token) {
    authService_->finishSignInRedirect(handoffAddress(token));
}

void AgentCoordinator::triggerDeviceHandoff() {
    const auto uid = authService_->uid();
    if (!uid || !cloud_) return;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    cloud_->createDeviceHandoff(*uid, state_.deviceId(), state_.machineName(), [weak](std::optional<std::string> token) {
        if (!token) return;
        auto self = weak.lock();
        if (!self) return;
        self->deps_.scheduler.post([weak, token] {
            auto self = weak.lock();
            if (!self) return;
            if (const auto address = self->handoffAddress(token); address && self->deps_.openURL)
                self->deps_.openURL(*address);
        });
    });
}

void AgentCoordinator::updateUserLanguage(const std::string& uid, const std::string& language) {
    if (cloud_) cloud_->updateLanguage(uid, language);
}

void AgentCoordinator::connectFromUI() {
    if (!(state_.isSignedIn() && state_.isDeviceRegistered())) {
        coordinatorLog("Cannot connect manually — device not registered");
        return;
    }
    coordinatorLog("Manual connect triggered from UI");
    analytics("signaling_connected");
    connectWorker();
}

void AgentCoordinator::pollAntigravityHooks() {
    if (!state_.isSignedIn() || !state_.isDeviceRegistered()) return;
    const auto uid = authService_->uid();
    if (!uid) return;
    const std::string deviceId = state_.deviceId();
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    auto stillCurrent = [weak, deviceId, uid = *uid] {
        const auto self = weak.lock();
        return self && self->state_.isSignedIn() && self->state_.isDeviceRegistered() &&
               self->state_.deviceId() == deviceId && self->authService_->uid() == uid;
    };
    if (!antigravityHooks_ || antigravityHooks_->isSending()) return;
    // The relay checks the account again, reads the installation and takes the next event.
    antigravityHooks_->poll(*activeAuth_, deviceId, std::move(stillCurrent));
}

void AgentCoordinator::signOut() {
    if (cloud_) cloud_->stopUserDocPolling();
    if (cloud_ && authService_->isSignedIn()) cloud_->updatePresence(state_.deviceId());
    deps_.input.releaseHeldInput();
    worker_->disconnect(true);
    for (const auto& service : {deps_.googleAuth, deps_.appleAuth, deps_.emailAuth})
        if (service) service->signOut();
    state_.setIsSignedIn(false);
    state_.setUserEmail(std::nullopt);
    state_.setUserDisplayName(std::nullopt);
    state_.setIsDeviceRegistered(false);
    state_.setSessionId(std::nullopt);
    connection_.lastKnownSessionId.reset();
    mirrorConnection();
    signaling_->setUid(std::nullopt);
    // The account's reminders and their timers end with it.
    if (scheduledTasks_) scheduledTasks_->dropAll();
    coordinatorLog("Signed out and disconnected");
}

// ---- requests whose services come with later areas ----

void AgentCoordinator::didReceiveFocusWindow(S&, const protocol::FocusWindowPayload&, const RequestId& r, bool) {
    unsupported(MessageType::focusWindow, r);
}
void AgentCoordinator::didReceiveFocusApp(S&, const protocol::FocusAppPayload&, const RequestId& r, bool) {
    unsupported(MessageType::focusApp, r);
}
void AgentCoordinator::didReceiveKeepAwakeStop(S& s, const RequestId& r) {
    const auto context = s.readContext();
    const auto stillCurrent = [weak = weak_from_this(), context] {
        const auto self = weak.lock();
        return self && self->signaling_->isCurrentRead(context);
    };
    if (!stillCurrent()) return;
    // A recovery under way is refused by the state; a restore still owed runs before the stop there.
    if (!state_.nativePowerController() || !state_.keepAwakeService())
        return keepAwakeFailed("KEEP_AWAKE_STOP", r, "POWER_UNAVAILABLE");
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    state_.requestHumanPowerChange(
        stillCurrent, true,
        [weak]() -> std::optional<std::string> {
            const auto self = weak.lock();
            if (!self) return std::nullopt;
            const auto& keepAwake = self->state_.keepAwakeService();
            if (self->state_.canChangeKeepAwakeSession()) keepAwake->stopOwnedSession(false);
            else keepAwake->setLastPowerError(std::string("POWER_CONTROLLED"));
            return std::nullopt;
        },
        [weak, stillCurrent, r](const std::optional<std::string>& code) {
            const auto self = weak.lock();
            if (!self || !stillCurrent()) return;
            protocol::ActionResultPayload payload;
            payload.success = !code;
            payload.command = "KEEP_AWAKE_STOP";
            payload.error = code;
            self->reply(r, std::move(payload));
        });
}

void AgentCoordinator::didReceiveLockScreen(S& s, const RequestId& r) {
    coordinatorLog("LOCK_SCREEN received");
    if (!lockScreen_) return unsupported(MessageType::lockScreen, r);
    lockScreenTask(weak_from_this(), s.readContext(), r);
}

QCoro::Task<void> AgentCoordinator::lockScreenTask(std::weak_ptr<AgentCoordinator> weak,
                                                   signaling::SignalingService::ReadContext context, RequestId r) {
    QCoro::Task<LockResult> locking = [&] {
        const auto self = weak.lock();
        return self->lockScreen_("tool_api/requestId:" + r.value_or("none"));
    }();
    const LockResult result = co_await std::move(locking);
    const auto self = weak.lock();
    if (!self) co_return;
    if (self->signaling_->isCurrentRead(context)) {
        protocol::ActionResultPayload payload;
        payload.success = result.success;
        payload.command = "LOCK_SCREEN";
        payload.error = result.error;
        payload.durationMs = static_cast<double>(std::max<std::int64_t>(0, result.completedAtMs - result.requestedAtMs));
        self->reply(r, std::move(payload));
    }
    // The telemetry reports the lock at once and again as it settles.
    self->presenceSync();
    for (const auto delay : {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)})
        self->deps_.scheduler.callAfter(delay, [weak] {
            if (const auto later = weak.lock()) later->presenceSync();
        });
}

void AgentCoordinator::presenceSync() {
    if (state_.onPresenceSyncNeeded) state_.onPresenceSyncNeeded();
}

void AgentCoordinator::storeVolume(std::int64_t volume, bool muted) {
    state_.setCachedVolume(volume);
    state_.setCachedIsMuted(muted);
}

void AgentCoordinator::didReceiveSystemStatus(S&, const RequestId& r) {
    coordinatorLog("SYSTEM_STATUS received");
    if (!systemStatus_) return unsupported(MessageType::systemStatus, r);
    send(MessageType::actionResult, systemStatus_->getStatus(currentPowerStatus()), r);
}
void AgentCoordinator::didReceiveListTasks(S&, const RequestId& r) { unsupported(MessageType::listTasks, r); }
void AgentCoordinator::didReceiveKeepAwakeSet(S& s, const protocol::KeepAwakeSetPayload& p, const RequestId& r) {
    // Only the owner's threshold choices are stored: any other number would stay for good. "Off"
    // is the dim switch, not a threshold.
    if (p.dimIdleThreshold) {
        const auto choice = state::AgentState::dimThresholdFromRaw(*p.dimIdleThreshold);
        if (!choice || *choice == state::AgentState::DimThreshold::off)
            return keepAwakeFailed("KEEP_AWAKE_SET", r, "INVALID_DIM_THRESHOLD");
    }
    // The preferences stay stored whatever happens to the session change.
    if (p.clamshell) state_.setPrefClamshell(*p.clamshell);
    if (p.preventDisplaySleep) state_.setPrefPreventDisplaySleep(*p.preventDisplaySleep);
    if (p.dimWhenIdle) state_.setPrefDimWhenIdle(*p.dimWhenIdle);
    if (p.dimIdleThreshold) state_.setPrefDimIdleThreshold(*p.dimIdleThreshold);
    if (p.preferenceOnly.value_or(false)) return send(MessageType::actionResult, currentPowerStatus(), r);

    const auto& keepAwake = state_.keepAwakeService();
    const bool continuing = keepAwake && keepAwake->holdsIdleSleep() && !keepAwake->stopping();
    const auto status = keepAwake ? keepAwake->getStatus() : protocol::KeepAwakeStatusResult{};
    const bool clamshell = p.clamshell.value_or(continuing ? status.clamshellRequested : state_.prefClamshell());
    const bool preventDisplaySleep =
        p.preventDisplaySleep.value_or(continuing ? status.preventDisplaySleep : state_.prefPreventDisplaySleep());
    const std::int64_t minutes = keepAwakeMinutes(p, continuing, status);
    const std::string mode = p.mode.value_or("replace");

    const auto context = s.readContext();
    const auto stillCurrent = [weak = weak_from_this(), context] {
        const auto self = weak.lock();
        return self && self->signaling_->isCurrentRead(context);
    };
    if (!stillCurrent()) return;
    if (state_.powerRecoveryInProgress()) return keepAwakeFailed("KEEP_AWAKE_SET", r, "POWER_RECOVERY_PENDING");
    if (!state_.nativePowerController() || !keepAwake)
        return keepAwakeFailed("KEEP_AWAKE_SET", r, "POWER_UNAVAILABLE");
    // Remote minutes are bounded before anything multiplies them.
    if (minutes < 0 || minutes > power::NativeHumanPowerDeadline::kMaxExtensionMinutes)
        return keepAwakeFailed("KEEP_AWAKE_SET", r, "INVALID_DURATION");
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    state_.requestHumanPowerChange(
        stillCurrent, false,
        [weak, minutes, mode, clamshell, preventDisplaySleep]() -> std::optional<std::string> {
            const auto self = weak.lock();
            if (!self) return std::string("POWER_UNAVAILABLE");
            return self->state_.keepAwakeService()->setSessionMinutes(minutes, mode, clamshell, preventDisplaySleep);
        },
        [weak, stillCurrent, r](const std::optional<std::string>& code) {
            const auto self = weak.lock();
            if (!self || !stillCurrent()) return;
            if (code) return self->keepAwakeFailed("KEEP_AWAKE_SET", r, *code);
            self->send(MessageType::actionResult, self->currentPowerStatus(), r);
        });
}
void AgentCoordinator::didReceiveVolumeMute(S&, const protocol::VolumeMutePayload& p, const RequestId& r) {
    coordinatorLog(std::string("VOLUME_MUTE received — mute: ") + (p.mute ? "true" : "false"));
    if (!systemStatus_) return unsupported(MessageType::volumeMute, r);
    systemStatus_->runAppleScript(p.mute ? desktop::SystemStatusService::kMute : desktop::SystemStatusService::kUnmute);
    const auto back = systemStatus_->getVolume();
    coordinatorLog(std::string("Volume state — isMuted: ") + (back.isMuted ? "true" : "false") +
                   ", volume: " + std::to_string(back.volume));
    storeVolume(back.volume, back.isMuted);
    send(MessageType::actionResult, protocol::VolumeMuteResult{back.isMuted, back.volume}, r);
    presenceSync();
}
void AgentCoordinator::didReceiveVolumeSet(S&, const protocol::VolumeSetPayload& p, const RequestId& r) {
    coordinatorLog("VOLUME_SET received — volume: " + std::to_string(p.volume));
    if (!systemStatus_) return unsupported(MessageType::volumeSet, r);
    const auto back = systemStatus_->setVolume(p.volume);
    storeVolume(back.volume, back.isMuted);
    send(MessageType::actionResult, back, r);
    presenceSync();
}
void AgentCoordinator::didReceiveVolumeAdjust(S&, const protocol::VolumeAdjustPayload& p, const RequestId& r) {
    if (!systemStatus_) {
        coordinatorLog("VOLUME_ADJUST received — delta: " + std::to_string(p.delta));
        return unsupported(MessageType::volumeAdjust, r);
    }
    const auto current = systemStatus_->getVolume();
    // Any delta, the largest included: the sum is taken wide, then clamped.
    const __int128 sum = static_cast<__int128>(current.volume) + p.delta;
    const std::int64_t target = sum < 1 ? 0 : sum > 100 ? 100 : static_cast<std::int64_t>(sum);
    coordinatorLog("VOLUME_ADJUST received — delta: " + std::to_string(p.delta) + ", " +
                   std::to_string(current.volume) + " → " + std::to_string(target));
    const auto back = systemStatus_->setVolume(target);
    storeVolume(back.volume, back.isMuted);
    send(MessageType::actionResult, protocol::VolumeAdjustResult{current.volume, back.volume, back.isMuted}, r);
    presenceSync();
}
// ---- clipboard ----
// No line holds clipboard content: counts, ids, types and outcomes only.

void AgentCoordinator::didReceiveGetClipboard(S&, const protocol::GetClipboardPayload& p, const RequestId& r) {
    if (!clipboard_) return unsupported(MessageType::getClipboard, r);
    coordinatorLog(std::string("GET_CLIPBOARD received — includeText: ") + (p.includeText ? "true" : "false"));
    const auto snapshot = clipboard_->getClipboard(p.includeText);
    send(MessageType::clipboardSnapshot, snapshot, r);
    coordinatorLog("CLIPBOARD_SNAPSHOT sent — type: " + snapshot.contentType +
                   ", sensitive: " + (snapshot.isSensitive ? "true" : "false"));
}

void AgentCoordinator::didReceiveSetClipboardText(S&, const protocol::SetClipboardTextPayload& p, const RequestId& r) {
    if (!clipboard_) return unsupported(MessageType::setClipboardText, r);
    coordinatorLog("SET_CLIPBOARD_TEXT received — " + std::to_string(characterCount(p.text)) + " chars");
    // One write that replaces the content: a refused write leaves the earlier content in place.
    const bool ok = clipboard_->setClipboardText(p.text);
    reply(r, ok ? protocol::ActionResultPayload::succeeded("SET_CLIPBOARD_TEXT")
                : protocol::ActionResultPayload::failed("SET_CLIPBOARD_TEXT", "Failed to write to clipboard"));
    coordinatorLog(std::string("SET_CLIPBOARD_TEXT result: ") + (ok ? "ok" : "failed"));
}

void AgentCoordinator::didReceiveGetClipboardHistory(S&, const protocol::GetClipboardHistoryPayload& p,
                                                     const RequestId& r) {
    if (!clipboard_) return unsupported(MessageType::getClipboardHistory, r);
    const std::int64_t limit = p.limit.value_or(20);
    coordinatorLog("GET_CLIPBOARD_HISTORY received — limit: " + std::to_string(limit));
    protocol::ClipboardHistoryResult result;
    result.items = clipboard_->getHistory(limit);
    result.total = static_cast<std::int64_t>(result.items.size());
    send(MessageType::clipboardHistoryResult, result, r);
    coordinatorLog("CLIPBOARD_HISTORY_RESULT sent — " + std::to_string(result.total) + " items");
}

void AgentCoordinator::didReceiveRestoreClipboardItem(S&, const protocol::RestoreClipboardItemPayload& p,
                                                      const RequestId& r) {
    if (!clipboard_) return unsupported(MessageType::restoreClipboardItem, r);
    coordinatorLog("RESTORE_CLIPBOARD_ITEM received — id: " + p.itemId);
    const auto result = clipboard_->restoreItem(p.itemId);
    protocol::ActionResultPayload payload;
    payload.success = result.success;
    payload.command = "RESTORE_CLIPBOARD_ITEM";
    payload.error = result.error;
    reply(r, std::move(payload));
    coordinatorLog(std::string("RESTORE_CLIPBOARD_ITEM result: ") + (result.success ? "ok" : "failed") + " — " +
                   result.error.value_or("no error"));
}

void AgentCoordinator::didReceivePinClipboardItem(S&, const protocol::PinClipboardItemPayload& p, const RequestId& r) {
    if (!clipboard_) return unsupported(MessageType::pinClipboardItem, r);
    coordinatorLog("PIN_CLIPBOARD_ITEM received — id: " + p.itemId + ", pinned: " + (p.pinned ? "true" : "false"));
    const bool found = clipboard_->pinItem(p.itemId, p.pinned);
    reply(r, found ? protocol::ActionResultPayload::succeeded("PIN_CLIPBOARD_ITEM")
                   : protocol::ActionResultPayload::failed("PIN_CLIPBOARD_ITEM", "Item not found"));
}

void AgentCoordinator::didReceiveOpenAppAndCapture(S&, const protocol::OpenAppAndCapturePayload&, const RequestId& r) {
    unsupported(MessageType::openAppAndCapture, r);
}
void AgentCoordinator::didReceiveOpenFileAndCapture(S&, const protocol::OpenFileAndCapturePayload&,
                                                    const RequestId& r) {
    unsupported(MessageType::openFileAndCapture, r);
}
void AgentCoordinator::didReceiveRevealFileAndCapture(S&, const protocol::RevealFileAndCapturePayload&,
                                                      const RequestId& r) {
    unsupported(MessageType::revealFileAndCapture, r);
}

}  // namespace vantorel::coordinator
