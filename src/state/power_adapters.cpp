#include "state/power_adapters.h"

#include "core/clock.h"
#include "core/scheduler.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/native_power_controller.h"
#include "power/keepawake/dim_when_idle.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_commands.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/recovery/native_power_recovery.h"

namespace vantorel::state {

namespace {

using RealDim = power::keepawake::DimWhenIdleService;
using RealKeepAwake = power::keepawake::KeepAwakeSession;

// Whether a restore could act on the review now: its material is effects an earlier run journalled.
// Another running copy or a power assertion (this agent's own included) is material too, but holds
// every restore at waitingForOwner until it ends, so a stop waiting for that restore would not end.
bool restorableNow(const power::NativePowerRecoveryReview& review) {
    if (!review.assertions.empty() || !review.otherInstances.empty()) return false;
    const auto& ownership = review.ownership;
    return ownership.owner || ownership.humanRequest || ownership.recoveryNonce ||
           (review.pmset && !review.pmset->closed()) || (review.brightness && review.brightness->hasOpenEntry());
}

class DimAdapter final : public DimWhenIdleService {
public:
    explicit DimAdapter(std::shared_ptr<RealDim> dim) : dim_(std::move(dim)) {}
    void setDeviceId(const std::string& id) override { dim_->setDeviceId(id); }
    void setIdleThresholdSeconds(double s) override { dim_->setIdleThresholdSeconds(s); }
    void setDimEnabled(bool on) override { dim_->setDimEnabled(on); }
    void start() override { dim_->start(); }
    void stop() override { dim_->stop(); }
    void forceRestore() override { dim_->forceRestore(); }
    void setKeepAwakeActive(bool on) override { dim_->setKeepAwakeActive(on); }
    bool keepAwakeActive() const override { return dim_->keepAwakeActive(); }
    bool dimEnabled() const override { return dim_->dimEnabled(); }
    double idleThresholdSeconds() const override { return dim_->idleThresholdSeconds(); }
    Status status() const override { return static_cast<Status>(static_cast<int>(dim_->status())); }
    bool audioPlaying() const override { return dim_->audioPlaying(); }
    bool hasPendingSnapshot() const override {
        const auto& session = dim_->brightnessSession();
        return session && session->hasPendingSnapshot();
    }
    void setCanOwnBrightness(std::function<bool()> test) override { dim_->setCanOwnBrightness(std::move(test)); }
    void setOnChange(std::function<void()> callback) override {
        dim_->setOnStatusChange([callback](RealDim::Status, RealDim::Status) { callback(); });
        dim_->setOnAudioChange([callback](bool) { callback(); });
    }

private:
    std::shared_ptr<RealDim> dim_;
};

class OwnerAdapter final : public HumanPowerOwner {
public:
    explicit OwnerAdapter(std::shared_ptr<power::NativeHumanPowerOwner> owner) : owner_(std::move(owner)) {}
    void beginAction(const std::string& token, bool cleanup) override {
        owner_->beginAction(token, cleanup, nullptr, std::nullopt);
    }
    bool tryAcquire(const std::string& token) override { return owner_->tryAcquire(token); }
    bool isCurrentAction(const std::string& token) const override { return owner_->isCurrentAction(token); }

private:
    std::shared_ptr<power::NativeHumanPowerOwner> owner_;
};

class KeepAwakeAdapter final : public KeepAwakeSession {
public:
    KeepAwakeAdapter(std::shared_ptr<RealKeepAwake> session, std::shared_ptr<power::NativeHumanPowerOwner> owner)
        : session_(std::move(session)), owner_(owner ? std::make_unique<OwnerAdapter>(std::move(owner)) : nullptr) {}
    void install(Hooks h) override {
        auto& s = *session_;
        if (h.canChangeSession) s.canChangeSession = std::move(h.canChangeSession);
        if (h.externalStatus) s.externalStatus = std::move(h.externalStatus);
        if (h.externalRecoveryRequired) s.externalRecoveryRequired = std::move(h.externalRecoveryRequired);
        if (h.additionalCleanupPending) s.additionalCleanupPending = std::move(h.additionalCleanupPending);
        if (h.onStateChange)
            s.onStateChange = [cb = std::move(h.onStateChange)](bool, bool, bool, std::optional<double>) { cb(); };
        if (h.onKeepAwakeWillStop) s.onKeepAwakeWillStop = std::move(h.onKeepAwakeWillStop);
    }
    void configure(const std::string& id) override { session_->configure(id); }
    protocol::KeepAwakeStatusResult getStatus() override { return session_->getStatus(); }
    bool holdsIdleSleep() const override { return session_->holds(RealKeepAwake::Assertion::idleSleep); }
    bool holdsDisplaySleep() const override { return session_->holds(RealKeepAwake::Assertion::displaySleep); }
    bool stopping() const override { return session_->stopping(); }
    bool powerTransitionPending() const override { return session_->powerTransitionPending(); }
    bool powerRecoveryRequired() const override { return session_->powerRecoveryRequired(); }
    bool hasOwnedPowerResources() const override { return session_->hasOwnedPowerResources(); }
    bool hasLocalPowerResources() const override { return session_->hasLocalPowerResources(); }
    bool assertionsSupported() const override { return session_->assertionsSupported(); }
    std::optional<std::string> lastPowerError() const override { return session_->lastPowerError(); }
    void setLastPowerError(std::optional<std::string> code) override { session_->setLastPowerError(std::move(code)); }
    void reportPowerFailure(const std::string& code) override {
        session_->setLastPowerError(code);
        session_->requirePowerRecovery();
    }
    void setHumanActionContext(std::function<bool()> check) override {
        session_->humanActionContext = std::move(check);
    }
    HumanPowerOwner* humanOwner() override { return owner_.get(); }
    void startSession(std::int64_t minutes, bool clamshell, bool preventDisplaySleep) override {
        if (const auto duration = RealKeepAwake::durationFromMinutes(minutes))
            session_->startSession(*duration, clamshell, preventDisplaySleep);
        else
            session_->setSessionMinutes(minutes, std::string("replace"), clamshell, preventDisplaySleep);
    }
    std::optional<std::string> setSessionMinutes(std::int64_t minutes, const std::optional<std::string>& mode,
                                                 bool clamshell, bool preventDisplaySleep) override {
        return session_->setSessionMinutes(minutes, mode, clamshell, preventDisplaySleep);
    }
    void updateSession(bool clamshell, bool preventDisplaySleep) override {
        session_->updateSession(clamshell, preventDisplaySleep);
    }
    void stopOwnedSession(bool restarting) override { session_->stopOwnedSession(restarting); }
    bool finishHumanPowerChange(const std::string& token, bool cancelled) override {
        return session_->finishHumanPowerChange(token, cancelled);
    }
    std::optional<std::string> lidClosedWorkId() const override { return session_->lidClosedWorkId(); }
    QCoro::Task<void> awaitLidClosedWork() override { co_await session_->awaitLidClosedWork(); }
    QCoro::Task<bool> stopOwnedPowerForTermination() override {
        co_return co_await session_->stopOwnedPowerForTermination();
    }

private:
    std::shared_ptr<RealKeepAwake> session_;
    std::unique_ptr<OwnerAdapter> owner_;
};

class ControllerAdapter final : public PowerController {
public:
    explicit ControllerAdapter(std::shared_ptr<power::NativePowerController> c) : c_(std::move(c)) {}
    bool hasSession() const override { return c_->hasSession(); }
    bool humanHandoffPending() const override { return c_->humanHandoffPending(); }
    std::string beginHumanHandoff(const std::string& token, bool stopExisting) override {
        return c_->beginHumanHandoff(token, stopExisting);
    }
    bool isCurrentHumanHandoff(const std::string& token) const override { return c_->isCurrentHumanHandoff(token); }
    QCoro::Task<bool> awaitCleanup() override { co_return co_await c_->awaitCleanup(); }
    void finishHumanHandoff(const std::string& token) override { c_->finishHumanHandoff(token); }
    std::optional<protocol::KeepAwakeStatusResult> getStatus() const override { return c_->getStatus(); }
    std::optional<std::string> dimStatus() const override { return c_->dimStatus(); }
    bool audioPlaying() const override { return c_->audioRunning().value_or(false); }
    void setOnStateChange(std::function<void()> callback) override { c_->onStateChange = std::move(callback); }

private:
    std::shared_ptr<power::NativePowerController> c_;
};

class RecoveryAdapter final : public PowerRecovery {
public:
    explicit RecoveryAdapter(std::shared_ptr<power::NativePowerRecoveryController> r) : r_(std::move(r)) {
        r_->setObserver([observers = observers_] {
            for (const auto& observer : *observers) observer();
        });
    }
    void refresh(const std::string& id) override { r_->refresh(id); }
    bool beginConfirmation(const std::string& reviewId, bool legacy, bool uncertain) override {
        return !r_->beginConfirmation(reviewId, legacy, uncertain).has_value();
    }
    bool cancel() override { return r_->cancel(); }
    QCoro::Task<void> progress() override { co_await r_->progress(); }
    bool requiresReview() const override { return r_->requiresReview(); }
    bool complete() const override {
        return r_->phase() == power::NativePowerRecoveryController::Phase::complete;
    }
    bool hasOperation() const override { return r_->hasOperation(); }
    bool isBusy() const override { return r_->isBusy(); }
    std::optional<std::string> confirmableReview() const override {
        const auto& review = r_->review();
        if (r_->phase() != power::NativePowerRecoveryController::Phase::review || !review) return std::nullopt;
        if (review->requiresLegacyConsent() || review->requiresUncertainConsent()) return std::nullopt;
        if (!restorableNow(*review)) return std::nullopt;
        return review->id;
    }
    std::string phaseName() const override { return std::string(power::toString(r_->phase())); }
    const power::NativePowerRecoveryReview* shownReview() const override {
        return r_->review() ? &*r_->review() : nullptr;
    }
    void observe(std::function<void()> observer) override { observers_->push_back(std::move(observer)); }

private:
    std::shared_ptr<power::NativePowerRecoveryController> r_;
    std::shared_ptr<std::vector<std::function<void()>>> observers_ =
        std::make_shared<std::vector<std::function<void()>>>();
};

}  // namespace

AgentState::PowerServices adaptPowerServices(core::Scheduler& scheduler, RealPowerServices real) {
    AgentState::PowerServices out;
    out.scheduler = &scheduler;
    if (real.dim) out.dim = std::make_shared<DimAdapter>(real.dim);
    if (real.keepAwake) out.keepAwake = std::make_shared<KeepAwakeAdapter>(real.keepAwake, real.humanOwner);
    if (real.controller) out.controller = std::make_shared<ControllerAdapter>(real.controller);
    if (real.recovery) out.recovery = std::make_shared<RecoveryAdapter>(real.recovery);
    if (!real.keepAwake || !real.controller) return out;
    out.makeHumanPowerCommands = [&scheduler, real](power::NativeHumanPowerCommandIO io) {
        const auto session = real.keepAwake;
        const auto owner = real.humanOwner;
        const auto controller = real.controller;
        auto& s = io.session;
        s.humanOwner = [owner] { return owner.get(); };
        s.snapshot = [session] { return session->humanCommandSessionSnapshot(); };
        s.status = [session] {
            const auto status = session->getStatus();
            return power::NativeHumanPowerSessionStatus{status.active, status.preventDisplaySleep,
                                                        status.clamshellEffective};
        };
        s.reviewVersion = [session](const power::NativeHumanPowerPreferences& p, bool observe) {
            return session->humanPowerReviewVersion(p, observe);
        };
        s.hasOwnedPowerResources = [session] { return session->hasOwnedPowerResources(); };
        s.hasLocalPowerResources = [session] { return session->hasLocalPowerResources(); };
        s.powerRecoveryRequired = [session] { return session->powerRecoveryRequired(); };
        s.lastPowerError = [session] { return session->lastPowerError(); };
        s.reportPowerFailure = [session](const std::string& code) {
            session->setLastPowerError(code);
            session->requirePowerRecovery();
        };
        s.setHumanActionContext = [session](std::function<bool()> check) {
            session->humanActionContext = std::move(check);
        };
        s.stopOwnedSession = [session] { session->stopOwnedSession(false); };
        s.startHumanCommandSession = [session](const power::NativeHumanPowerDeadline& d,
                                               const power::NativeHumanPowerSettings& settings) {
            session->startHumanCommandSession(d, settings);
        };
        s.updateSession = [session](bool c, bool p) { session->updateSession(c, p); };
        s.finishHumanPowerChange = [session](const std::string& token, bool cancelled) {
            return session->finishHumanPowerChange(token, cancelled);
        };
        s.lidClosedWorkId = [session] { return session->lidClosedWorkId(); };
        s.awaitLidClosedWork = [session]() -> QCoro::Task<void> { co_await session->awaitLidClosedWork(); };
        s.laptop = real.laptop ? real.laptop : [] { return false; };
        s.sudoers = real.sudoers ? real.sudoers : [] { return false; };
        s.wallSeconds = [&scheduler] { return static_cast<double>(scheduler.clock().wallMillis()) / 1000.0; };
        s.uptimeSeconds = [&scheduler] { return static_cast<double>(scheduler.clock().uptimeMillis()) / 1000.0; };
        auto& c = io.controller;
        c.snapshot = [controller] { return controller->humanCommandSnapshot(); };
        c.statusActive = [controller] {
            const auto status = controller->getStatus();
            return status && status->active;
        };
        c.beginHumanHandoff = [controller](const std::string& token, bool stop) {
            controller->beginHumanHandoff(token, stop);
        };
        c.isCurrentHumanHandoff = [controller](const std::string& token) {
            return controller->isCurrentHumanHandoff(token);
        };
        c.awaitCleanup = [controller]() -> QCoro::Task<bool> { co_return co_await controller->awaitCleanup(); };
        c.finishHumanHandoff = [controller](const std::string& token) { controller->finishHumanHandoff(token); };
        return power::NativeHumanPowerCommands::make(scheduler, std::move(io));
    };
    return out;
}

}  // namespace vantorel::state
