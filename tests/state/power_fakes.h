#pragma once
// In-memory stand-ins of the power services the state drives, recording what they were asked.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async.h"
#include "state/power_ports.h"

namespace vantorel::state::fakes {

class FakeDim final : public DimWhenIdleService {
public:
    void setDeviceId(const std::string& id) override { calls.push_back("device:" + id); }
    void setIdleThresholdSeconds(double s) override {
        threshold = s;
        calls.push_back("threshold:" + std::to_string(static_cast<long long>(s)));
    }
    void setDimEnabled(bool on) override {
        enabled = on;
        calls.push_back(on ? "dim:on" : "dim:off");
    }
    void start() override { calls.push_back("start"); }
    void stop() override { calls.push_back("stop"); }
    void forceRestore() override {
        calls.push_back("restore");
        if (restoreClears) pendingSnapshot = false;
    }
    void setKeepAwakeActive(bool on) override { keepAwake = on; }
    bool keepAwakeActive() const override { return keepAwake; }
    bool dimEnabled() const override { return enabled; }
    double idleThresholdSeconds() const override { return threshold; }
    Status status() const override { return current; }
    bool audioPlaying() const override { return audio; }
    bool hasPendingSnapshot() const override { return pendingSnapshot; }
    void setCanOwnBrightness(std::function<bool()> test) override { canOwn = std::move(test); }
    void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }

    std::vector<std::string> calls;
    bool keepAwake = false;
    bool enabled = false;
    double threshold = 30;
    Status current = Status::inactive;
    bool audio = false;
    bool pendingSnapshot = false;
    bool restoreClears = true;
    std::function<bool()> canOwn;
    std::function<void()> onChange;
};

class FakeOwner final : public HumanPowerOwner {
public:
    void beginAction(const std::string& token, bool) override {
        if (refuseBegin) throw std::runtime_error("owner refused");
        action = token;
    }
    bool tryAcquire(const std::string&) override {
        ++attempts;
        if (acquireFailure) throw std::runtime_error(*acquireFailure);
        return grant;
    }
    bool isCurrentAction(const std::string& token) const override { return action == token; }

    bool refuseBegin = false;
    bool grant = true;
    std::optional<std::string> acquireFailure;  // what tryAcquire throws
    int attempts = 0;
    std::optional<std::string> action;
};

class FakeKeepAwake final : public KeepAwakeSession {
public:
    void install(Hooks h) override {
        if (h.canChangeSession) hooks.canChangeSession = std::move(h.canChangeSession);
        if (h.externalStatus) hooks.externalStatus = std::move(h.externalStatus);
        if (h.externalRecoveryRequired) hooks.externalRecoveryRequired = std::move(h.externalRecoveryRequired);
        if (h.additionalCleanupPending) hooks.additionalCleanupPending = std::move(h.additionalCleanupPending);
        if (h.onStateChange) hooks.onStateChange = std::move(h.onStateChange);
        if (h.onKeepAwakeWillStop) hooks.onKeepAwakeWillStop = std::move(h.onKeepAwakeWillStop);
    }
    void configure(const std::string& id) override { calls.push_back("configure:" + id); }
    protocol::KeepAwakeStatusResult getStatus() override { return status; }
    bool holdsIdleSleep() const override { return holdsIdle; }
    bool holdsDisplaySleep() const override { return holdsDisplay; }
    bool stopping() const override { return isStopping; }
    bool powerTransitionPending() const override { return transition; }
    bool powerRecoveryRequired() const override { return recoveryRequired; }
    bool hasOwnedPowerResources() const override { return owned; }
    bool hasLocalPowerResources() const override { return owned; }
    bool assertionsSupported() const override { return supported; }
    std::optional<std::string> lastPowerError() const override { return lastError; }
    void setLastPowerError(std::optional<std::string> code) override { lastError = std::move(code); }
    void reportPowerFailure(const std::string& code) override {
        lastError = code;
        recoveryRequired = true;
    }
    void setHumanActionContext(std::function<bool()> check) override { actionContext = std::move(check); }
    HumanPowerOwner* humanOwner() override { return owner; }
    void startSession(std::int64_t minutes, bool c, bool p) override {
        calls.push_back("start:" + std::to_string(minutes) + ":" + (c ? "1" : "0") + (p ? "1" : "0"));
    }
    std::optional<std::string> setSessionMinutes(std::int64_t minutes, const std::optional<std::string>& mode, bool c,
                                                 bool p) override {
        calls.push_back("minutes:" + std::to_string(minutes) + ":" + mode.value_or("-") + ":" + (c ? "1" : "0") +
                        (p ? "1" : "0"));
        return sessionError;
    }
    void updateSession(bool c, bool p) override {
        calls.push_back(std::string("update:") + (c ? "1" : "0") + (p ? "1" : "0"));
    }
    void stopOwnedSession(bool) override {
        calls.push_back("stop");
        owned = false;
    }
    bool finishHumanPowerChange(const std::string&, bool cancelled) override {
        calls.push_back(cancelled ? "finish:cancelled" : "finish:done");
        return true;
    }
    std::optional<std::string> lidClosedWorkId() const override { return std::nullopt; }
    QCoro::Task<void> awaitLidClosedWork() override { co_return; }
    QCoro::Task<bool> stopOwnedPowerForTermination() override {
        calls.push_back("terminate");
        co_return terminationStops;
    }

    Hooks hooks;
    protocol::KeepAwakeStatusResult status;
    bool holdsIdle = false;
    bool holdsDisplay = false;
    bool isStopping = false;
    bool transition = false;
    bool recoveryRequired = false;
    bool owned = false;
    bool terminationStops = true;
    bool supported = true;
    std::optional<std::string> lastError;
    std::optional<std::string> sessionError;
    std::function<bool()> actionContext;
    HumanPowerOwner* owner = nullptr;
    std::vector<std::string> calls;
};

class FakeController final : public PowerController {
public:
    bool hasSession() const override { return session; }
    bool humanHandoffPending() const override { return handoff.has_value(); }
    std::string beginHumanHandoff(const std::string& token, bool) override {
        handoff = token;
        ++handoffs;
        session = false;
        return token;
    }
    bool isCurrentHumanHandoff(const std::string& token) const override { return handoff == token; }
    QCoro::Task<bool> awaitCleanup() override { co_return clean; }
    void finishHumanHandoff(const std::string& token) override {
        if (handoff == token) handoff.reset();
    }
    std::optional<protocol::KeepAwakeStatusResult> getStatus() const override { return std::nullopt; }
    std::optional<std::string> dimStatus() const override {
        return session ? std::optional<std::string>("active") : std::nullopt;
    }
    bool audioPlaying() const override { return session && audio; }
    void setOnStateChange(std::function<void()> callback) override { onStateChange = std::move(callback); }

    bool session = false;
    bool audio = false;
    bool clean = true;
    int handoffs = 0;
    std::optional<std::string> handoff;
    std::function<void()> onStateChange;
};

class FakeRecovery final : public PowerRecovery {
public:
    void refresh(const std::string& id) override { refreshed.push_back(id); }
    bool beginConfirmation(const std::string& reviewId, bool, bool) override {
        if (reviewId != acceptedReview) return false;
        operation = true;
        return true;
    }
    bool cancel() override {
        operation = false;
        return true;
    }
    QCoro::Task<void> progress() override {
        ++progressRuns;
        // A restore that takes time, on the given scheduler's virtual time.
        if (scheduler) co_await core::delay(*scheduler, progressTime, std::make_shared<core::Cancellation>());
        if (finishes) {
            operation = false;
            done = true;
            review = false;
        }
        co_return;
    }
    bool requiresReview() const override { return review; }
    bool complete() const override { return done; }
    bool hasOperation() const override { return operation; }
    bool isBusy() const override { return busy; }
    std::optional<std::string> confirmableReview() const override {
        return review && !operation ? confirmable : std::nullopt;
    }
    std::string phaseName() const override { return done ? "complete" : review ? "review" : "idle"; }

    std::vector<std::string> refreshed;
    std::string acceptedReview = "review-1";
    // The review a refresh shows, when it needs no consent of the sheet.
    std::optional<std::string> confirmable;
    bool operation = false;
    bool busy = false;
    bool review = false;
    bool done = false;
    bool finishes = true;
    int progressRuns = 0;
    core::Scheduler* scheduler = nullptr;
    std::chrono::milliseconds progressTime{0};
};

}  // namespace vantorel::state::fakes
