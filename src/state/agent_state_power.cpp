// The power side of the application state: the hooks installed on the power services, the
// projection of their state, the countdown, human power changes and the panel actions, the
// reviewed commands' functions, recovery, release before quit and chat power changes.
#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/iso8601.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "i18n/i18n.h"
#include "power/ownership/native_human_power_commands.h"
#include "state/agent_state.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::state {

namespace {

using power::NativeHumanPowerCommandError;
using power::NativeHumanPowerCommandFailure;

constexpr const char* kStaleContext = "STALE_CONTEXT";
constexpr const char* kRecoveryPending = "POWER_RECOVERY_PENDING";
constexpr const char* kUnavailable = "POWER_UNAVAILABLE";
constexpr const char* kOwnershipUnavailable = "POWER_OWNERSHIP_UNAVAILABLE";
constexpr const char* kSuperseded = "POWER_ACTION_SUPERSEDED";
constexpr const char* kCleanupPending = "POWER_CLEANUP_PENDING";
constexpr const char* kControlled = "POWER_CONTROLLED";

constexpr int kAcquireAttempts = 500;
constexpr std::chrono::milliseconds kAcquirePause{10};
constexpr std::chrono::milliseconds kCountdownTick{1000};
// The largest whole number a double holds exactly.
constexpr double kMaxExactSeconds = 9007199254740991.0;

std::string_view dimStatusWord(DimWhenIdleService::Status status) {
    switch (status) {
        case DimWhenIdleService::Status::inactive: return "inactive";
        case DimWhenIdleService::Status::waitingForIdle: return "waiting_for_idle";
        case DimWhenIdleService::Status::active: return "active";
        case DimWhenIdleService::Status::pausedAudio: return "paused_audio";
        case DimWhenIdleService::Status::unavailable: return "unavailable";
    }
    return "inactive";
}

// The outcome of a panel press: the panel shows no error of its own, so a press that nothing here
// can carry out is said once in the log.
std::function<void(const std::optional<std::string>&)> panelOutcome(const char* control) {
    // The panel shows no error of its own: a refused press is said once in the log.
    return [control](const std::optional<std::string>& code) {
        if (!code) return;
        core::log("AgentState", std::string("\"") + control + "\" refused: " + *code +
                                    (*code == kUnavailable ? " (keep-awake needs logind on a system bus)" : ""));
    };
}

// A change the ownership journal refused: the code it answers, and what the journal said, once.
void logOwnershipRefusal(const char* code, const std::exception& error) {
    core::log("AgentState", std::string("Keep-awake refused with ") + code +
                                ": the power ownership journal failed: " + error.what());
}

}  // namespace

// ---- threshold choices and the countdown text ----

std::optional<AgentState::DimThreshold> AgentState::dimThresholdFromRaw(std::int64_t seconds) {
    for (auto t : {DimThreshold::off, DimThreshold::sec30, DimThreshold::min1, DimThreshold::min3, DimThreshold::min5})
        if (static_cast<std::int64_t>(t) == seconds) return t;
    return std::nullopt;
}

std::string_view AgentState::labelKey(DimThreshold threshold) {
    switch (threshold) {
        case DimThreshold::off: return "caffeine.dim_off";
        case DimThreshold::sec30: return "caffeine.dim_30s";
        case DimThreshold::min1: return "caffeine.dim_1m";
        case DimThreshold::min3: return "caffeine.dim_3m";
        case DimThreshold::min5: return "caffeine.dim_5m";
    }
    return "caffeine.dim_off";
}

std::string AgentState::label(DimThreshold threshold) {
    return i18n::I18n::shared().t(labelKey(threshold)).toStdString();
}

std::string AgentState::countdownText(bool active, bool hasExpiry, double remainingSeconds) {
    if (!active) return "";
    if (!hasExpiry) return "\u221E";
    const double bounded = std::isfinite(remainingSeconds) ? std::clamp(remainingSeconds, 0.0, 1e12) : 0.0;
    const auto total = static_cast<long long>(bounded);
    char text[48];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total % 3600) / 60, total % 60);
    return text;
}

AgentState::DimThreshold AgentState::currentDimThreshold() const {
    if (!prefDimWhenIdle_) return DimThreshold::off;
    const auto match = dimThresholdFromRaw(prefDimIdleThreshold_);
    return match && *match != DimThreshold::off ? *match : DimThreshold::min5;
}

void AgentState::setCurrentDimThreshold(DimThreshold threshold) {
    if (threshold == DimThreshold::off) {
        setPrefDimWhenIdle(false);
        return;
    }
    setPrefDimIdleThreshold(static_cast<std::int64_t>(threshold));
    setPrefDimWhenIdle(true);
}

std::string AgentState::caffeineCountdownString() const {
    return countdownText(caffeineActive_, caffeineExpiresAt_.has_value(), caffeineTimeRemaining_);
}

power::keepawake::NativeHumanPowerPreferences AgentState::humanPowerPreferences() const {
    power::keepawake::NativeHumanPowerPreferences p;
    p.revision = humanPowerPreferencesRevision_;
    p.clamshell = prefClamshell_;
    p.preventDisplaySleep = prefPreventDisplaySleep_;
    p.dimWhenIdle = prefDimWhenIdle_;
    p.dimIdleThresholdSeconds = prefDimIdleThreshold_;
    return p;
}

// ---- hooks ----

bool AgentState::powerRecoveryInProgress() const {
    return powerRecoveryTaskRunning_ || (recovery_ && (recovery_->hasOperation() || recovery_->isBusy()));
}

bool AgentState::legacyIdleAllowed() const {
    return !powerRecoveryInProgress() && !(keepAwake_ && keepAwake_->hasOwnedPowerResources()) && !dimCleanupPending();
}

bool AgentState::canChangeKeepAwakeSession() const {
    if (powerRecoveryInProgress() || cloudSessionCurrent()) return false;
    if (controller_ && controller_->humanHandoffPending()) return executingHumanPowerAction_;
    return true;
}

void AgentState::queueProjection() {
    if (!scheduler_) return;
    scheduler_->post([alive = liveness_.token(), this] {
        if (alive) projectPowerState();
    });
}

void AgentState::installPowerHooks() {
    const auto alive = liveness_.token();
    if (dimWhenIdle_) {
        // H2: brightness belongs to dim-when-idle only while no one else may change power.
        dimWhenIdle_->setCanOwnBrightness([this, alive] {
            if (!alive || powerRecoveryInProgress() || cloudSessionCurrent()) return false;
            if (controller_ && controller_->humanHandoffPending()) return false;
            return !(keepAwake_ && keepAwake_->powerTransitionPending());
        });
    }
    if (keepAwake_) {
        KeepAwakeSession::Hooks hooks;
        hooks.additionalCleanupPending = [this, alive] { return alive && dimCleanupPending(); };
        hooks.externalStatus = [this, alive]() -> std::optional<protocol::KeepAwakeStatusResult> {
            if (!alive || !controller_) return std::nullopt;
            return controller_->getStatus();
        };
        hooks.canChangeSession = [this, alive] { return alive && canChangeKeepAwakeSession(); };
        keepAwake_->install(std::move(hooks));
    }
    // A late report after the state is gone does nothing.
    const auto reproject = [this, alive] {
        if (alive) queueProjection();
    };
    if (controller_) controller_->setOnStateChange(reproject);
    if (keepAwake_) {
        KeepAwakeSession::Hooks hooks;
        hooks.externalRecoveryRequired = [this, alive] { return alive && recovery_ && recovery_->requiresReview(); };
        keepAwake_->install(std::move(hooks));
    }
    if (dimWhenIdle_) dimWhenIdle_->setOnChange(reproject);
    if (keepAwake_) {
        KeepAwakeSession::Hooks hooks;
        hooks.onKeepAwakeWillStop = [this, alive] {
            if (alive && dimWhenIdle_) dimWhenIdle_->forceRestore();
        };
        hooks.onStateChange = reproject;
        keepAwake_->install(std::move(hooks));
    }
}

// ---- projection ----

void AgentState::projectPowerState() {
    const auto status = keepAwake_ ? keepAwake_->getStatus() : protocol::KeepAwakeStatusResult{};
    assign(powerManagedByAgent_, cloudSessionCurrent(), Field::powerManagedByAgent);
    const bool transition = powerRecoveryInProgress() || status.powerTransitionPending.value_or(false) ||
                            (controller_ && controller_->humanHandoffPending());
    assign(powerTransitionPending_, transition, Field::powerTransitionPending);
    const bool recoveryRequired =
        status.powerRecoveryRequired.value_or(false) || (recovery_ && recovery_->requiresReview());
    assign(powerRecoveryRequired_, recoveryRequired, Field::powerRecoveryRequired);
    assign(caffeineActive_, status.active, Field::caffeineActive);
    assign(caffeineClamshell_, status.clamshellEffective, Field::caffeineClamshell);
    assign(caffeineClamshellRequested_, status.clamshellRequested, Field::caffeineClamshellRequested);
    std::optional<std::int64_t> expires;
    if (status.expiresAt) expires = core::parseIso8601Seconds(*status.expiresAt);
    assign(caffeineExpiresAt_, expires, Field::caffeineExpiresAt);

    if (dimWhenIdle_) {
        bool keepAwakeOn = false;
        if (!powerRecoveryInProgress() && keepAwake_ && keepAwake_->holdsIdleSleep())
            keepAwakeOn = !keepAwake_->stopping() && !keepAwake_->powerTransitionPending() && !cloudSessionCurrent() &&
                          !(controller_ && controller_->humanHandoffPending());
        // A brightness record left from before must be put back before dimming starts again.
        if (keepAwakeOn && !dimWhenIdle_->keepAwakeActive() && dimWhenIdle_->hasPendingSnapshot())
            dimWhenIdle_->forceRestore();
        dimWhenIdle_->setKeepAwakeActive(keepAwakeOn);
    }

    // Supervision polls faster only while keep-awake is on (it adjusts its timer on a change).
    if (workflowSupervision_) workflowSupervision_->setKeepAwakeActive(status.active);

    std::string dimStatus = "inactive";
    bool dimmed = false;
    bool audio = false;
    if (powerManagedByAgent_) {
        dimStatus = controller_->dimStatus().value_or("inactive");
        dimmed = status.dimModeActive.value_or(false);
        audio = controller_->audioPlaying();
    } else if (dimWhenIdle_) {
        dimStatus = std::string(dimStatusWord(dimWhenIdle_->status()));
        dimmed = dimWhenIdle_->status() == DimWhenIdleService::Status::active;
        audio = dimWhenIdle_->audioPlaying();
    }
    assign(dimWhenIdleStatus_, dimStatus, Field::dimWhenIdleStatus);
    assign(dimModeActive_, dimmed, Field::dimModeActive);
    assign(dimPausedByAudio_, dimWhenIdleStatus_ == "paused_audio", Field::dimPausedByAudio);
    assign(audioPlaying_, audio, Field::audioPlaying);

    if (status.active && caffeineExpiresAt_) startCountdown();
    else {
        assign(caffeineTimeRemaining_, 0.0, Field::caffeineTimeRemaining);
        stopCountdown();
    }
    if (onPresenceSyncNeeded) onPresenceSyncNeeded();
}

// ---- countdown ----

void AgentState::startCountdown() {
    stopCountdown();
    updateRemaining();
    if (!scheduler_ || !caffeineExpiresAt_ || caffeineTimeRemaining_ <= 0) return;
    // One repeating timer for the whole countdown, rather than a new one each second.
    countdownTimer_ = scheduler_->callEvery(kCountdownTick, [this, alive = liveness_.token()] {
        if (alive && countdownTimer_) updateRemaining();
    });
    announce(Field::caffeineCountdownTimer);
}

void AgentState::updateRemaining() {
    if (!caffeineExpiresAt_ || !scheduler_) {
        assign(caffeineTimeRemaining_, 0.0, Field::caffeineTimeRemaining);
        return;
    }
    const double remaining =
        static_cast<double>(*caffeineExpiresAt_ - scheduler_->clock().wallMillis()) / 1000.0;
    if (remaining <= 0) {
        assign(caffeineTimeRemaining_, 0.0, Field::caffeineTimeRemaining);
        stopCountdown();
        return;
    }
    assign(caffeineTimeRemaining_, remaining, Field::caffeineTimeRemaining);
}

void AgentState::stopCountdown() {
    if (!countdownTimer_) return;
    countdownTimer_->cancel();
    countdownTimer_.reset();
    announce(Field::caffeineCountdownTimer);
}

// ---- human power changes ----

void AgentState::requestHumanPowerChange(std::function<bool()> stillCurrent, bool stopping,
                                         std::function<std::optional<std::string>()> change,
                                         PowerCompletion completion) {
    if (!stillCurrent) stillCurrent = [] { return true; };
    if (!completion) completion = [](const std::optional<std::string>&) {};
    if (!stillCurrent()) return completion(kStaleContext);
    if (powerRecoveryTaskRunning_ || (recovery_ && recovery_->isBusy())) return completion(kRecoveryPending);
    if (!controller_ || !keepAwake_ || !scheduler_) return completion(kUnavailable);
    // Nothing here keeps the machine awake: refused before the hand-off takes anything over.
    if (!stopping && !keepAwake_->assertionsSupported()) return completion(kUnavailable);
    if (stopping) {
        // The owner's stop is the consent to put back what this agent journalled it changed; the
        // stop itself follows once the restore has ended.
        const bool started = recoverBeforeStop([this, alive = liveness_.token(), stillCurrent, change, completion] {
            if (!alive) return;
            if (!stillCurrent()) return completion(kStaleContext);
            if (powerRecoveryInProgress()) return completion(kRecoveryPending);
            handOffHumanPowerChange(stillCurrent, true, change, completion);
        });
        if (started) return;
    }
    if (powerRecoveryInProgress()) return completion(kRecoveryPending);
    handOffHumanPowerChange(std::move(stillCurrent), stopping, std::move(change), std::move(completion));
}

bool AgentState::recoverBeforeStop(std::function<void()> next) {
    if (!recovery_ || powerRecoveryTaskRunning_ || recovery_->isBusy()) return false;
    if (!recovery_->hasOperation()) {
        if (!recovery_->requiresReview()) return false;
        // A fresh review: the one taken at start-up may be older than a confirmation allows.
        refreshPowerRecovery();
        const auto review = recovery_->confirmableReview();
        if (!review) {
            core::log("AgentState", "Power recovery needs the owner's review; the stop goes on without it");
            return false;
        }
        if (!recovery_->beginConfirmation(*review, false, false)) {
            projectPowerState();
            return false;
        }
        core::log("AgentState", "Restoring power settings before the owner's stop");
    }
    startRecoveryTask(std::move(next));
    return true;
}

void AgentState::handOffHumanPowerChange(std::function<bool()> stillCurrent, bool stopping,
                                         std::function<std::optional<std::string>()> change,
                                         PowerCompletion completion) {
    const std::string token = controller_->beginHumanHandoff(core::uuidUpper(), true);
    scheduler_->post([this, alive = liveness_.token(), token, stillCurrent = std::move(stillCurrent), stopping,
                      change = std::move(change), completion = std::move(completion)]() mutable {
        if (!alive) return;
        humanChange(this, alive, token, std::move(stillCurrent), stopping, std::move(change), std::move(completion));
    });
}

QCoro::Task<void> AgentState::humanChange(AgentState* self, core::LivenessToken alive, std::string token,
                                          std::function<bool()> stillCurrent, bool stopping,
                                          std::function<std::optional<std::string>()> change,
                                          PowerCompletion completion) {
    // Held for the whole change: the services outlive a state released during a wait.
    const auto keepAwake = self->keepAwake_;
    const auto controller = self->controller_;
    const auto finishCancelled = [&] {
        keepAwake->finishHumanPowerChange(token, true);
        controller->finishHumanHandoff(token);
        if (alive) self->projectPowerState();
    };
    HumanPowerOwner* owner = keepAwake->humanOwner();
    const auto check = [controller, token, stillCurrent] {
        return controller->isCurrentHumanHandoff(token) && stillCurrent();
    };

    if (owner) {
        bool began = true;
        try {
            owner->beginAction(token, stopping);
        } catch (const std::exception& error) {
            logOwnershipRefusal(kOwnershipUnavailable, error);
            began = false;
        }
        if (!began) {
            keepAwake->reportPowerFailure(kOwnershipUnavailable);
            if (keepAwake->hasLocalPowerResources()) keepAwake->stopOwnedSession(false);
            co_await controller->awaitCleanup();
            if (!alive) co_return;
            finishCancelled();
            completion(kOwnershipUnavailable);
            co_return;
        }
    }
    keepAwake->setHumanActionContext(check);
    const bool clean = co_await controller->awaitCleanup();
    if (!alive) co_return;
    if (!controller->isCurrentHumanHandoff(token) || !stillCurrent() || !clean) {
        finishCancelled();
        completion(clean ? kSuperseded : kCleanupPending);
        co_return;
    }

    if (owner) {
        bool acquired = false;
        const auto cancellation = std::make_shared<core::Cancellation>();
        for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
            if (!check()) break;
            bool granted = false;
            try {
                granted = owner->tryAcquire(token);
            } catch (const std::exception& error) {
                logOwnershipRefusal(kCleanupPending, error);
                break;
            }
            if (granted) {
                acquired = true;
                break;
            }
            const bool waited = co_await core::delay(*self->scheduler_, kAcquirePause, cancellation);
            if (!alive) co_return;
            if (!waited) break;
        }
        if (!acquired) {
            if (owner->isCurrentAction(token)) keepAwake->reportPowerFailure(kCleanupPending);
            finishCancelled();
            completion(kCleanupPending);
            co_return;
        }
    }

    if (!check()) {
        keepAwake->finishHumanPowerChange(token, true);
        controller->finishHumanHandoff(token);
        completion(kStaleContext);
        co_return;
    }

    self->assign(self->executingHumanPowerAction_, true, Field::executingHumanPowerAction);
    const auto result = change ? change() : std::nullopt;
    self->assign(self->executingHumanPowerAction_, false, Field::executingHumanPowerAction);

    // Queued lid-closed work runs to its end before the change counts as done.
    while (const auto before = keepAwake->lidClosedWorkId()) {
        co_await keepAwake->awaitLidClosedWork();
        if (!alive) co_return;
        const auto after = keepAwake->lidClosedWorkId();
        if (!after || *after == *before) break;
    }

    if (!controller->isCurrentHumanHandoff(token)) {
        // The newer request owns the controller's hand-off now.
        keepAwake->finishHumanPowerChange(token, true);
        completion(kSuperseded);
        co_return;
    }
    if (stopping && self->dimWhenIdle_) self->dimWhenIdle_->forceRestore();
    keepAwake->finishHumanPowerChange(token, false);
    controller->finishHumanHandoff(token);
    self->projectPowerState();
    if (stopping && !result && (keepAwake->hasOwnedPowerResources() || self->dimCleanupPending()))
        completion(kCleanupPending);
    else
        completion(result);
}

void AgentState::startCaffeineSession(std::int64_t minutes, bool clamshell, bool preventDisplaySleep) {
    requestHumanPowerChange({}, false, [this, minutes, clamshell, preventDisplaySleep]() -> std::optional<std::string> {
        if (dimWhenIdle_) {
            dimWhenIdle_->setIdleThresholdSeconds(static_cast<double>(prefDimIdleThreshold_));
            dimWhenIdle_->setDimEnabled(prefDimWhenIdle_);
        }
        keepAwake_->startSession(minutes, clamshell, preventDisplaySleep);
        return keepAwake_->lastPowerError();
    }, panelOutcome("Stay Awake"));
}

void AgentState::extendCaffeineSession(std::int64_t minutes) {
    requestHumanPowerChange({}, false, [this, minutes] {
        return keepAwake_->setSessionMinutes(minutes, std::string("extend"), prefClamshell_, prefPreventDisplaySleep_);
    }, panelOutcome("Extend"));
}

void AgentState::stopCaffeineSession() {
    requestHumanPowerChange({}, true, [this]() -> std::optional<std::string> {
        if (canChangeKeepAwakeSession()) keepAwake_->stopOwnedSession(false);
        else keepAwake_->setLastPowerError(std::string(kControlled));
        return std::nullopt;
    }, panelOutcome("Stop"));
}

// ---- the reviewed commands' functions ----

std::shared_ptr<power::NativeHumanPowerCommands> AgentState::humanPowerCommands() {
    if (humanPowerCommandService_) return humanPowerCommandService_;
    if (!controller_ || !makeHumanPowerCommands_) return nullptr;
    const auto alive = liveness_.token();
    power::NativeHumanPowerCommandIO io;
    io.deviceId = [this, alive] { return alive ? deviceId_ : std::string(); };
    io.preferences = [this, alive] {
        if (alive) return humanPowerPreferences();
        power::keepawake::NativeHumanPowerPreferences none;
        none.revision = core::uuidUpper();
        none.dimIdleThresholdSeconds = 0;
        return none;
    };
    io.runtimeDim = [this, alive] {
        power::NativeHumanPowerRuntimeDim dim;
        if (!alive || !dimWhenIdle_) return dim;
        dim.enabled = dimWhenIdle_->dimEnabled();
        const double idle = dimWhenIdle_->idleThresholdSeconds();
        dim.idle = std::isfinite(idle) && idle >= 0 && idle <= kMaxExactSeconds ? static_cast<std::int64_t>(idle) : -1;
        return dim;
    };
    io.persist = [this, alive](const power::keepawake::NativeHumanPowerPreferences&,
                               const power::NativeHumanPowerPreferenceChange& change) {
        if (!alive) throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::contextWithdrawn);
        return persistHumanPowerPreference(change);
    };
    io.applyDim = [this, alive](const power::NativeHumanPowerSettings& settings) {
        if (!alive || !dimWhenIdle_) return;
        dimWhenIdle_->setIdleThresholdSeconds(static_cast<double>(settings.dimIdleThresholdSeconds));
        dimWhenIdle_->setDimEnabled(settings.dimWhenIdle);
    };
    io.performSessionChange = [this, alive](const std::function<void()>& body) {
        if (!alive) throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::contextWithdrawn);
        assign(executingHumanPowerAction_, true, Field::executingHumanPowerAction);
        try {
            body();
        } catch (...) {
            if (alive) assign(executingHumanPowerAction_, false, Field::executingHumanPowerAction);
            throw;
        }
        assign(executingHumanPowerAction_, false, Field::executingHumanPowerAction);
    };
    io.restoreDim = [this, alive] {
        if (alive && dimWhenIdle_) dimWhenIdle_->forceRestore();
    };
    io.dimCleanupPending = [this, alive] { return !alive || dimCleanupPending(); };
    io.recoveryInProgress = [this, alive] { return !alive || powerRecoveryInProgress(); };
    io.recoveryRequired = [this, alive] { return !alive || !recovery_ || recovery_->requiresReview(); };
    io.project = [this, alive] {
        if (alive) projectPowerState();
    };
    humanPowerCommandService_ = makeHumanPowerCommands_(std::move(io));
    return humanPowerCommandService_;
}

power::keepawake::NativeHumanPowerPreferences AgentState::persistHumanPowerPreference(
    const power::NativeHumanPowerPreferenceChange& change) {
    if (projectingHumanPowerPreferences_) throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::busy);
    const auto persistenceFailed = [] {
        throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::persistenceFailed);
    };
    if (!defaults_) persistenceFailed();
    std::function<void()> assignField;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, power::NativeHumanPowerPreferenceChange::DimIdleThresholdSeconds>) {
                const bool written = defaults_->set(kPrefDimIdleThreshold, c.value);
                if (!written || defaults_->integer(kPrefDimIdleThreshold) != c.value) persistenceFailed();
                assignField = [this, v = c.value] { setPrefDimIdleThreshold(v); };
            } else {
                const char* key = std::is_same_v<C, power::NativeHumanPowerPreferenceChange::Clamshell> ? kPrefClamshell
                                  : std::is_same_v<C, power::NativeHumanPowerPreferenceChange::PreventDisplaySleep>
                                      ? kPrefPreventDisplaySleep
                                      : kPrefDimWhenIdle;
                const bool written = defaults_->set(key, c.value);
                if (!written || defaults_->boolValue(key) != c.value) persistenceFailed();
                assignField = [this, key, v = c.value] {
                    if (key == kPrefClamshell) setPrefClamshell(v);
                    else if (key == kPrefPreventDisplaySleep) setPrefPreventDisplaySleep(v);
                    else setPrefDimWhenIdle(v);
                };
            }
        },
        change.change);
    // The observers stay silent: the value is stored already and the revision is set here.
    projectingHumanPowerPreferences_ = true;
    assignField();
    assign(humanPowerPreferencesRevision_, core::uuidUpper(), Field::humanPowerPreferencesRevision);
    auto taken = humanPowerPreferences();
    projectingHumanPowerPreferences_ = false;
    return taken;
}

// ---- recovery ----

void AgentState::refreshPowerRecovery() {
    if (powerRecoveryTaskRunning_) return;
    if (recovery_) recovery_->refresh(deviceId_);
    projectPowerState();
}

void AgentState::confirmPowerRecovery(const std::string& reviewId, bool legacyConsent, bool uncertainConsent) {
    if (powerRecoveryTaskRunning_ || !recovery_) return;
    if (!recovery_->beginConfirmation(reviewId, legacyConsent, uncertainConsent)) {
        projectPowerState();
        return;
    }
    resumePowerRecovery();
}

void AgentState::resumePowerRecovery() { startRecoveryTask({}); }

void AgentState::startRecoveryTask(std::function<void()> ended) {
    if (powerRecoveryTaskRunning_ || !recovery_ || !recovery_->hasOperation()) {
        if (ended) ended();
        return;
    }
    powerRecoveryTaskId_ = core::uuidUpper();
    powerRecoveryTaskRunning_ = true;
    recoveryTask(this, liveness_.token(), powerRecoveryTaskId_, recovery_, std::move(ended));
    if (powerRecoveryTaskRunning_) projectPowerState();
}

void AgentState::cancelPowerRecovery() {
    if (!powerRecoveryTaskRunning_ && recovery_) recovery_->cancel();
    projectPowerState();
}

QCoro::Task<void> AgentState::recoveryTask(AgentState* self, core::LivenessToken alive, std::string id,
                                           std::shared_ptr<PowerRecovery> recovery, std::function<void()> ended) {
    if (!alive) co_return;
    co_await self->releaseLocalPower(false);
    if (!alive) co_return;
    if (self->powerRecoveryTaskId_ != id) {
        if (ended) ended();
        co_return;
    }
    co_await recovery->progress();
    if (!alive) co_return;
    if (recovery->complete()) {
        co_await self->releaseLocalPower(false);
        if (!alive) co_return;
        if (self->keepAwake_) self->keepAwake_->configure(self->deviceId_);
    }
    core::log("AgentState", "Power recovery ended: " + recovery->phaseName());
    if (self->powerRecoveryTaskId_ == id) {
        self->powerRecoveryTaskRunning_ = false;
        self->projectPowerState();
    }
    if (ended) ended();
}

// Before a recovery restores anything (quitting false) and before quitting (true): the cloud
// session is handed over and stopped, brightness restored and local power released.
QCoro::Task<bool> AgentState::releaseLocalPower(bool quitting) {
    const auto alive = liveness_.token();
    const auto controller = controller_;
    const auto keepAwake = keepAwake_;
    std::optional<std::string> token;
    if (controller) token = controller->beginHumanHandoff(core::uuidUpper(), true);
    const bool clean = controller ? co_await controller->awaitCleanup() : true;
    if (!alive) co_return false;
    if (dimWhenIdle_) {
        if (quitting) {
            dimWhenIdle_->stop();
        } else {
            dimWhenIdle_->setKeepAwakeActive(false);
            dimWhenIdle_->forceRestore();
        }
    }
    const bool stopped = keepAwake ? co_await keepAwake->stopOwnedPowerForTermination() : true;
    if (token) controller->finishHumanHandoff(*token);
    if (!alive) co_return false;
    // A recovery still under way at quit has not put everything back.
    if (quitting && powerRecoveryInProgress()) co_return false;
    co_return clean && stopped && !dimCleanupPending();
}

QCoro::Task<bool> AgentState::stopAllPowerBeforeTermination() { return releaseLocalPower(true); }

// ---- chat ----

QCoro::Task<void> AgentState::applyChatPower(ChatPowerChange change, std::function<bool()> stillCurrent) {
    const auto commands = humanPowerCommands();
    if (!commands) throw NativeHumanPowerCommandFailure(NativeHumanPowerCommandError::unsupported);
    // All four settings or none; completeSettings refuses a partial set as unsupported.
    auto settings = power::NativeHumanPowerCommands::completeSettings(
        change.clamshell, change.preventDisplaySleep, change.dimWhenIdle, change.dimIdleThresholdSeconds);
    co_await commands->applyChat(std::move(change.command), std::move(change.expectedVersion), change.durationMinutes,
                                 std::move(settings), std::move(stillCurrent));
}

}  // namespace vantorel::state
