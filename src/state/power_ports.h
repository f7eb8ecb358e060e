#pragma once
// The power services as the application state drives them: dim-when-idle, the owner's keep-awake
// session with the local user's power claim, the cloud power controller and power recovery. Each
// is one small interface, so the state's rules run on fakes and virtual time; power_adapters.h
// binds them to the power area's real services.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/status_payloads.h"

namespace vantorel::power {
struct NativePowerRecoveryReview;
}

namespace vantorel::state {

class DimWhenIdleService {
public:
    enum class Status { inactive, waitingForIdle, active, pausedAudio, unavailable };

    virtual ~DimWhenIdleService() = default;
    virtual void setDeviceId(const std::string& deviceId) = 0;
    virtual void setIdleThresholdSeconds(double seconds) = 0;
    virtual void setDimEnabled(bool enabled) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void forceRestore() = 0;
    virtual void setKeepAwakeActive(bool active) = 0;
    virtual bool keepAwakeActive() const = 0;
    virtual bool dimEnabled() const = 0;
    virtual double idleThresholdSeconds() const = 0;
    virtual Status status() const = 0;
    virtual bool audioPlaying() const = 0;
    // The brightness session holds an unfinished record (false without a session).
    virtual bool hasPendingSnapshot() const = 0;
    virtual void setCanOwnBrightness(std::function<bool()> test) = 0;
    // Called after a change of status or of the audio flag.
    virtual void setOnChange(std::function<void()> callback) = 0;
};

// The local user's claim on the power resource, as a human power change uses it.
class HumanPowerOwner {
public:
    virtual ~HumanPowerOwner() = default;
    // Throws when the action cannot begin.
    virtual void beginAction(const std::string& token, bool cleanup) = 0;
    // True once the action owns the resource; throws on a failure of the journal.
    virtual bool tryAcquire(const std::string& token) = 0;
    virtual bool isCurrentAction(const std::string& token) const = 0;
};

class KeepAwakeSession {
public:
    struct Hooks {
        std::function<bool()> canChangeSession;
        std::function<std::optional<protocol::KeepAwakeStatusResult>()> externalStatus;
        std::function<bool()> externalRecoveryRequired;
        std::function<bool()> additionalCleanupPending;
        std::function<void()> onStateChange;
        std::function<void()> onKeepAwakeWillStop;
    };

    virtual ~KeepAwakeSession() = default;
    // Installs the hooks that are set; an empty one leaves the present hook in place.
    virtual void install(Hooks hooks) = 0;
    virtual void configure(const std::string& deviceId) = 0;
    virtual protocol::KeepAwakeStatusResult getStatus() = 0;
    virtual bool holdsIdleSleep() const = 0;
    virtual bool holdsDisplaySleep() const = 0;
    virtual bool stopping() const = 0;
    virtual bool powerTransitionPending() const = 0;
    virtual bool powerRecoveryRequired() const = 0;
    virtual bool hasOwnedPowerResources() const = 0;
    virtual bool hasLocalPowerResources() const = 0;
    // Whether a session could start at all here (false: nothing keeps the machine awake).
    virtual bool assertionsSupported() const = 0;
    virtual std::optional<std::string> lastPowerError() const = 0;
    virtual void setLastPowerError(std::optional<std::string> code) = 0;
    // Sets lastPowerError to the code and marks the session as needing recovery.
    virtual void reportPowerFailure(const std::string& code) = 0;
    virtual void setHumanActionContext(std::function<bool()> check) = 0;
    // None without a human owner.
    virtual HumanPowerOwner* humanOwner() = 0;
    // 0 minutes: no end.
    virtual void startSession(std::int64_t minutes, bool allowClamshell, bool preventDisplaySleep) = 0;
    virtual std::optional<std::string> setSessionMinutes(std::int64_t minutes, const std::optional<std::string>& mode,
                                                         bool clamshell, bool preventDisplaySleep) = 0;
    virtual void updateSession(bool allowClamshell, bool preventDisplaySleep) = 0;
    virtual void stopOwnedSession(bool isRestarting) = 0;
    virtual bool finishHumanPowerChange(const std::string& token, bool cancelled) = 0;
    // The id of the pending lid-closed work (none when nothing is pending), and a wait for it.
    virtual std::optional<std::string> lidClosedWorkId() const = 0;
    virtual QCoro::Task<void> awaitLidClosedWork() = 0;
    virtual QCoro::Task<bool> stopOwnedPowerForTermination() = 0;
};

class PowerController {
public:
    virtual ~PowerController() = default;
    virtual bool hasSession() const = 0;
    virtual bool humanHandoffPending() const = 0;
    virtual std::string beginHumanHandoff(const std::string& token, bool stopExisting) = 0;
    virtual bool isCurrentHumanHandoff(const std::string& token) const = 0;
    virtual QCoro::Task<bool> awaitCleanup() = 0;
    virtual void finishHumanHandoff(const std::string& token) = 0;
    virtual std::optional<protocol::KeepAwakeStatusResult> getStatus() const = 0;
    // The current session's dim-when-idle status text; none without a session.
    virtual std::optional<std::string> dimStatus() const = 0;
    // The current session's audio flag; false without a session or a reading.
    virtual bool audioPlaying() const = 0;
    virtual void setOnStateChange(std::function<void()> callback) = 0;
};

class PowerRecovery {
public:
    virtual ~PowerRecovery() = default;
    virtual void refresh(const std::string& deviceId) = 0;
    // True when the confirmation was accepted (an operation is held).
    virtual bool beginConfirmation(const std::string& reviewId, bool legacyConsent, bool uncertainConsent) = 0;
    virtual bool cancel() = 0;
    virtual QCoro::Task<void> progress() = 0;
    virtual bool requiresReview() const = 0;
    virtual bool complete() const = 0;
    virtual bool hasOperation() const = 0;
    virtual bool isBusy() const = 0;
    // The id of the review shown now when it awaits confirmation, needs neither the legacy nor the
    // uncertain consent of the recovery sheet, and a restore could act on it now (journalled effects,
    // no other running copy, no power assertion); none otherwise.
    virtual std::optional<std::string> confirmableReview() const = 0;
    // The phase's raw value ("complete", "review", ...), for the log and the recovery sheet.
    virtual std::string phaseName() const = 0;
    // The review the sheet shows; null without one (valid until the next change).
    virtual const power::NativePowerRecoveryReview* shownReview() const { return nullptr; }
    // Called after each change of phase, review, busy flag or operation (observers add up).
    virtual void observe(std::function<void()>) {}
};

}  // namespace vantorel::state
