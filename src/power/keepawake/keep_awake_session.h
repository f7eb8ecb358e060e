#pragma once
// The owner's own keep-awake session: bounded power assertions named for their owner, an expiry
// kept on both clocks (the earlier end wins), re-validation after every wake and once a second
// while a human owner exists, lid-closed mode through one serial queue of journalled switches,
// and the hooks through which human and remote power changes reach the session. One instance,
// owned by the application state, which installs the hooks. Main thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>

#include "core/async.h"
#include "power/keepawake/keep_awake_power_io.h"
#include "power/keepawake/keepawake_review.h"
#include "power/ownership/native_human_power_models.h"
#include "protocol/status_payloads.h"

namespace vantorel::power {
class SleepSwitchProvider;
class SleepSwitchSession;
}  // namespace vantorel::power

namespace vantorel::power::keepawake {

class KeepAwakeHumanOwner;

// Codes left in lastPowerError.
inline constexpr std::string_view kPowerControlled = "POWER_CONTROLLED";
inline constexpr std::string_view kPowerCleanupPending = "POWER_CLEANUP_PENDING";
inline constexpr std::string_view kPowerOwnershipRequired = "POWER_OWNERSHIP_REQUIRED";
inline constexpr std::string_view kPowerStartFailed = "POWER_START_FAILED";
inline constexpr std::string_view kPowerDeadlineExpired = "POWER_DEADLINE_EXPIRED";
inline constexpr std::string_view kInvalidDuration = "INVALID_DURATION";
// No session can start here: the machine offers no way to keep it awake (no logind on a system bus).
inline constexpr std::string_view kPowerUnavailable = "POWER_UNAVAILABLE";

class KeepAwakeSession final {
public:
    enum class SessionDuration : int {
        minutes5 = 5,
        minutes10 = 10,
        minutes15 = 15,
        minutes30 = 30,
        hour1 = 60,
        hours2 = 120,
        hours4 = 240,
        hours8 = 480,
        indefinite = 0,
    };
    // In menu order.
    static const std::array<SessionDuration, 9>& allDurations();
    // None for any other number of minutes.
    static std::optional<SessionDuration> durationFromMinutes(std::int64_t minutes);
    // None for indefinite.
    static std::optional<std::int64_t> secondsOf(SessionDuration duration);
    static std::string_view labelOf(SessionDuration duration);

    // The longest timeout of any assertion, and of an indefinite session's assertions.
    static constexpr double kAssertionTimeoutBound = 28800.0;
    static constexpr double kOwnerMonitoringInterval = 1.0;
    // Remote and panel minutes beyond this give INVALID_DURATION (their milliseconds stay within 2^53 - 1).
    static constexpr std::int64_t kMaxSessionMinutes = NativeHumanPowerDeadline::kMaxExtensionMinutes;

    enum class Assertion { displaySleep, idleSleep, systemSleep };
    static std::string_view labelOf(Assertion assertion);
    static std::string_view typeOf(Assertion assertion);

    struct OwnedAssertion {
        std::string name;
        std::string type;
    };

    KeepAwakeSession(KeepAwakePowerIO io, std::shared_ptr<SleepSwitchProvider> pmsetProvider,
                     std::shared_ptr<KeepAwakeHumanOwner> humanOwner);
    ~KeepAwakeSession();
    KeepAwakeSession(const KeepAwakeSession&) = delete;
    KeepAwakeSession& operator=(const KeepAwakeSession&) = delete;

    // ---- hooks installed by the application state ----
    std::function<bool()> canChangeSession = [] { return true; };
    std::function<std::optional<protocol::KeepAwakeStatusResult>()> externalStatus;
    std::function<bool()> externalRecoveryRequired = [] { return false; };
    std::function<bool()> additionalCleanupPending = [] { return false; };
    std::function<bool()> humanActionContext;
    std::function<void(bool active, bool clamshellRequested, bool clamshellEffective,
                       std::optional<double> expiresAt)>
        onStateChange;
    std::function<void()> onKeepAwakeWillStop;

    // ---- the session ----
    void configure(const std::string& deviceId);
    void startSession(SessionDuration duration, bool allowClamshell, bool preventDisplaySleep);
    void startSessionCustomSeconds(double seconds, bool allowClamshell, bool preventDisplaySleep,
                                   const std::optional<NativeHumanPowerDeadline>& fixedDeadline);
    void updateSession(bool allowClamshell, bool preventDisplaySleep);
    void stopOwnedSession(bool isRestarting);
    protocol::KeepAwakeStatusResult getStatus();
    bool hasLocalPowerResources() const;
    // Whether this machine can keep itself awake now (the power IO's `supported`).
    bool assertionsSupported() const { return !io_.supported || io_.supported(); }
    bool hasOwnedPowerResources() const;
    bool isActive() const { return idleSleep_.held && !stopping_; }

    // ---- wake re-validation and owner monitoring ----
    void revalidateAfterWake(bool reschedule);
    bool verifyAssertionAlive(std::uint32_t id);
    void startOwnerMonitoring(const std::string& expected);

    // ---- human and remote power hooks ----
    NativeHumanPowerSessionSnapshot humanCommandSessionSnapshot() const;
    std::optional<std::string> humanPowerReviewVersion(const NativeHumanPowerPreferences& preferences,
                                                       bool observeActiveDimSession);
    // Throws NativeHumanPowerCommandFailure (busy, effectFailed).
    void startHumanCommandSession(const NativeHumanPowerDeadline& deadline, const NativeHumanPowerSettings& settings);
    // The error code, none on success.
    std::optional<std::string> setSessionMinutes(std::int64_t minutes, const std::optional<std::string>& mode,
                                                 bool clamshell, bool preventDisplaySleep);
    bool finishHumanPowerChange(const std::string& action, bool cancelled);
    // Stops the session, drains the lid-closed queue and releases the human owner; true only when
    // nothing is held any more.
    QCoro::Task<bool> stopOwnedPowerForTermination();

    // ---- the lid-closed queue, for callers that wait for it ----
    // The identity of the last queued lid-closed job; none before the first.
    std::optional<std::string> lidClosedWorkId() const;
    // Ends once the last job queued before the call has finished (at once without one).
    QCoro::Task<void> awaitLidClosedWork();
    // A failure found outside the session (raises the flag; only configure() and a clean
    // switch-back clear it).
    void requirePowerRecovery() { powerRecoveryRequired_ = true; }

    // ---- administrator setup of lid-closed mode (blocks: never on the main thread) ----
    bool installSudoersEntry() const;

    // ---- what the state and the status read ----
    const std::optional<std::string>& lastPowerError() const { return lastPowerError_; }
    void setLastPowerError(std::optional<std::string> code) { lastPowerError_ = std::move(code); }
    bool powerRecoveryRequired() const { return powerRecoveryRequired_; }
    bool powerTransitionPending() const { return powerTransitionPending_; }
    bool stopping() const { return stopping_; }
    bool pmsetDisableSleepActive() const { return pmsetDisableSleepActive_; }
    bool sessionClamshellRequested() const { return sessionClamshellRequested_; }
    bool sessionClamshellEffective() const { return sessionClamshellEffective_; }
    bool sessionPreventDisplaySleep() const { return sessionPreventDisplaySleep_; }
    const std::string& sessionGeneration() const { return sessionGeneration_; }
    const std::string& humanPowerSettingsRevision() const { return humanPowerSettingsRevision_; }
    const std::string& humanPowerRuntime() const { return humanPowerRuntime_; }
    std::optional<double> sessionStartedAt() const { return sessionStartedAt_; }
    std::optional<double> sessionExpiresAt() const { return sessionExpiresAt_; }
    std::optional<double> sessionDeadlineUptime() const { return sessionDeadlineUptime_; }
    bool holds(Assertion assertion) const { return slot(assertion).held; }
    std::uint32_t assertionId(Assertion assertion) const { return slot(assertion).id; }
    const std::map<std::uint32_t, OwnedAssertion>& ownedAssertions() const { return ownedAssertions_; }
    const std::shared_ptr<SleepSwitchSession>& pmsetSession() const { return pmsetSession_; }
    const std::optional<std::string>& deviceId() const { return deviceId_; }

private:
    struct Slot {
        std::uint32_t id = 0;
        bool held = false;
    };
    // Completion of one queued lid-closed job; any number may wait for it.
    struct PowerJob;
    struct PowerJobWait;
    // What an enable job was queued for.
    struct EnableStamp {
        std::string generation;
        std::string settingsRevision;
        std::optional<std::string> effectRevision;
        std::function<bool()> actionContext;
    };

    Slot& slot(Assertion assertion);
    const Slot& slot(Assertion assertion) const;
    bool anyHeld() const { return displaySleep_.held || idleSleep_.held || systemSleep_.held; }
    void notifyState();

    // Steps 2 to 12 of a start; seconds none for an indefinite session.
    void beginSession(std::optional<double> seconds, std::optional<SessionDuration> duration, bool allowClamshell,
                      bool preventDisplaySleep, const std::optional<NativeHumanPowerDeadline>& fixedDeadline);
    std::function<void()> expiryAction(const std::string& generation);

    // Session assertions.
    void createAssertion(Assertion assertion);
    // createAssertion with its errors turned into POWER_START_FAILED.
    void createOrFail(Assertion assertion);
    void makeAssertion(Assertion assertion, double timeout);
    void releaseAssertion(Assertion assertion);

    // Human effect scope and admission.
    bool admitManualChange();
    void withHumanEffect(const std::function<void()>& body);
    void releaseManualOwnerIfIdle();

    // Lid-closed mode.
    void enqueuePower(std::function<QCoro::Task<void>()> work);
    void enablePmsetDisableSleep();
    void disablePmsetDisableSleep(const std::optional<std::string>& owner);
    bool stampMatches(const EnableStamp& stamp) const;
    void enableCheck(const EnableStamp& stamp, authority::NativePowerReservation* reservation);
    void enableFailed(const EnableStamp& stamp);
    static QCoro::Task<void> runPowerJob(KeepAwakeSession* self, core::LivenessToken alive,
                                         std::shared_ptr<PowerJob> predecessor,
                                         std::function<QCoro::Task<void>()> work, std::string id,
                                         std::shared_ptr<PowerJob> job);
    static QCoro::Task<void> enableJob(KeepAwakeSession* self, core::LivenessToken alive, EnableStamp stamp);
    static QCoro::Task<void> disableJob(KeepAwakeSession* self, core::LivenessToken alive, std::string target,
                                        std::string generation);

    std::shared_ptr<KeepAwakeHumanOwner> humanOwner_;
    std::shared_ptr<KeepAwakeTimer> ownerTimer_;
    bool stopping_ = false;
    std::optional<double> sessionStartedUptime_;
    std::map<std::uint32_t, OwnedAssertion> ownedAssertions_;
    std::optional<std::string> lastPowerError_;
    Slot displaySleep_;
    Slot idleSleep_;
    Slot systemSleep_;
    bool pmsetDisableSleepActive_ = false;
    KeepAwakePowerIO io_;
    std::shared_ptr<SleepSwitchProvider> pmsetProvider_;
    std::optional<std::string> deviceId_;
    std::string sessionGeneration_;
    std::string humanPowerRuntime_;
    std::string humanPowerSettingsRevision_;
    std::optional<double> sessionDeadlineUptime_;
    std::optional<KeepAwakePowerIO::WakeToken> wakeObserver_;
    std::shared_ptr<SleepSwitchSession> pmsetSession_;
    std::shared_ptr<PowerJob> pmsetWork_;
    std::string pmsetWorkId_;
    bool powerTransitionPending_ = false;
    bool powerRecoveryRequired_ = false;
    bool sessionPreventDisplaySleep_ = false;
    std::optional<double> sessionStartedAt_;
    std::optional<double> sessionExpiresAt_;
    bool sessionClamshellRequested_ = false;
    bool sessionClamshellEffective_ = false;
    std::shared_ptr<KeepAwakeTimer> expiryTimer_;
    bool suppressCallbacks_ = false;
    // Last: its tokens die first when the service goes.
    core::Liveness liveness_;
};

}  // namespace vantorel::power::keepawake
