// The session itself: start, update, stop, expiry and status, and its power assertions.
#include "power/keepawake/keep_awake_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/iso8601.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "operations/native_dispatch_error.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_session.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/sudoers_setup.h"
#include "power/ownership/native_power_ownership_failures.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::power::keepawake {

namespace {

constexpr double kMaxRemaining = 9'007'199'254'740'991.0;  // 2^53 - 1

const char* flag(bool value) { return value ? "true" : "false"; }

[[noreturn]] void effectFailed() { throw operations::NativeDispatchFailure(operations::NativeDispatchError::effectFailed); }

std::optional<std::string> isoText(const std::optional<double>& seconds) {
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    const double millis = std::floor(*seconds * 1000.0);
    if (millis < static_cast<double>(core::kEarliestWritableMillis) ||
        millis > static_cast<double>(core::kLatestWritableMillis))
        return std::nullopt;
    return core::formatIso8601Seconds(static_cast<std::int64_t>(millis));
}

// 600 prints as "600.0", as the start line has always shown seconds.
std::string secondsText(double seconds) {
    std::string text = core::json::formatDouble(seconds);
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

const std::string* textProperty(const KeepAwakePowerIO::Properties& properties, std::string_view key) {
    const auto it = properties.find(key);
    if (it == properties.end()) return nullptr;
    return std::get_if<std::string>(&it->second);
}

std::optional<double> numberProperty(const KeepAwakePowerIO::Properties& properties, std::string_view key) {
    const auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
    return std::nullopt;
}

}  // namespace

// ---- durations ----

const std::array<KeepAwakeSession::SessionDuration, 9>& KeepAwakeSession::allDurations() {
    static const std::array<SessionDuration, 9> all = {
        SessionDuration::minutes5, SessionDuration::minutes10, SessionDuration::minutes15,
        SessionDuration::minutes30, SessionDuration::hour1,    SessionDuration::hours2,
        SessionDuration::hours4,   SessionDuration::hours8,    SessionDuration::indefinite,
    };
    return all;
}

std::optional<KeepAwakeSession::SessionDuration> KeepAwakeSession::durationFromMinutes(std::int64_t minutes) {
    for (const auto duration : allDurations())
        if (static_cast<std::int64_t>(duration) == minutes) return duration;
    return std::nullopt;
}

std::optional<std::int64_t> KeepAwakeSession::secondsOf(SessionDuration duration) {
    if (duration == SessionDuration::indefinite) return std::nullopt;
    return static_cast<std::int64_t>(duration) * 60;
}

std::string_view KeepAwakeSession::labelOf(SessionDuration duration) {
    switch (duration) {
        case SessionDuration::minutes5: return "5 min";
        case SessionDuration::minutes10: return "10 min";
        case SessionDuration::minutes15: return "15 min";
        case SessionDuration::minutes30: return "30 min";
        case SessionDuration::hour1: return "1 hour";
        case SessionDuration::hours2: return "2 hours";
        case SessionDuration::hours4: return "4 hours";
        case SessionDuration::hours8: return "8 hours";
        case SessionDuration::indefinite: return "Indefinite";
    }
    return "Indefinite";
}

std::string_view KeepAwakeSession::labelOf(Assertion assertion) {
    switch (assertion) {
        case Assertion::displaySleep: return "DisplaySleep";
        case Assertion::idleSleep: return "IdleSleep";
        case Assertion::systemSleep: return "SystemSleep";
    }
    return "IdleSleep";
}

std::string_view KeepAwakeSession::typeOf(Assertion assertion) {
    switch (assertion) {
        case Assertion::displaySleep: return platform::kPreventUserIdleDisplaySleep;
        case Assertion::idleSleep: return platform::kPreventUserIdleSystemSleep;
        case Assertion::systemSleep: return platform::kPreventSystemSleep;
    }
    return platform::kPreventUserIdleSystemSleep;
}

// ---- life ----

KeepAwakeSession::KeepAwakeSession(KeepAwakePowerIO io, std::shared_ptr<SleepSwitchProvider> pmsetProvider,
                                   std::shared_ptr<KeepAwakeHumanOwner> humanOwner)
    : humanOwner_(std::move(humanOwner)),
      io_(std::move(io)),
      pmsetProvider_(std::move(pmsetProvider)),
      sessionGeneration_(core::uuidUpper()),
      humanPowerRuntime_(core::uuidUpper()),
      humanPowerSettingsRevision_(core::uuidUpper()),
      pmsetWorkId_(core::uuidUpper()) {
    powerRecoveryRequired_ = io_.legacyDirty && io_.legacyDirty();
    if (io_.observeWake) {
        wakeObserver_ = io_.observeWake([this, alive = liveness_.token()] {
            if (alive) revalidateAfterWake(true);
        });
    }
}

KeepAwakeSession::~KeepAwakeSession() {
    if (expiryTimer_) expiryTimer_->invalidate();
    if (ownerTimer_) ownerTimer_->invalidate();
    if (wakeObserver_ && io_.removeWake) io_.removeWake(*wakeObserver_);
}

bool KeepAwakeSession::installSudoersEntry() const { return keepawake::installSudoersEntry(); }

KeepAwakeSession::Slot& KeepAwakeSession::slot(Assertion assertion) {
    switch (assertion) {
        case Assertion::displaySleep: return displaySleep_;
        case Assertion::idleSleep: return idleSleep_;
        case Assertion::systemSleep: return systemSleep_;
    }
    return idleSleep_;
}

const KeepAwakeSession::Slot& KeepAwakeSession::slot(Assertion assertion) const {
    return const_cast<KeepAwakeSession*>(this)->slot(assertion);
}

void KeepAwakeSession::notifyState() {
    if (onStateChange)
        onStateChange(isActive(), sessionClamshellRequested_, sessionClamshellEffective_, sessionExpiresAt_);
}

void KeepAwakeSession::configure(const std::string& deviceId) {
    deviceId_ = deviceId;
    if (humanOwner_) humanOwner_->configure(deviceId);
    if (io_.legacyDirty()) {
        powerRecoveryRequired_ = true;
        return;
    }
    try {
        powerRecoveryRequired_ = pmsetProvider_ ? pmsetProvider_->recoveryPending(deviceId) : false;
    } catch (...) {
        powerRecoveryRequired_ = true;
    }
}

bool KeepAwakeSession::hasLocalPowerResources() const {
    return anyHeld() || !ownedAssertions_.empty() || (pmsetSession_ && pmsetSession_->hasPendingSnapshot()) ||
           powerTransitionPending_;
}

bool KeepAwakeSession::hasOwnedPowerResources() const {
    return hasLocalPowerResources() ||
           (humanOwner_ && (humanOwner_->holdsHandle() || humanOwner_->hasPendingAction()));
}

// ---- start ----

void KeepAwakeSession::startSession(SessionDuration duration, bool allowClamshell, bool preventDisplaySleep) {
    if (!admitManualChange()) return;
    const auto seconds = secondsOf(duration);
    beginSession(seconds ? std::optional<double>(static_cast<double>(*seconds)) : std::nullopt, duration,
                 allowClamshell, preventDisplaySleep, std::nullopt);
}

void KeepAwakeSession::startSessionCustomSeconds(double seconds, bool allowClamshell, bool preventDisplaySleep,
                                                 const std::optional<NativeHumanPowerDeadline>& fixedDeadline) {
    beginSession(seconds, std::nullopt, allowClamshell, preventDisplaySleep, fixedDeadline);
}

std::function<void()> KeepAwakeSession::expiryAction(const std::string& generation) {
    return [this, alive = liveness_.token(), generation] {
        if (alive && sessionGeneration_ == generation) stopOwnedSession(false);
    };
}

void KeepAwakeSession::beginSession(std::optional<double> seconds, std::optional<SessionDuration> duration,
                                    bool allowClamshell, bool preventDisplaySleep,
                                    const std::optional<NativeHumanPowerDeadline>& fixedDeadline) {
    const bool custom = !duration.has_value();
    // A running session is replaced without publishing an inactive state in between.
    if (isActive()) {
        suppressCallbacks_ = true;
        if (canChangeSession()) {
            stopOwnedSession(true);
        } else {
            lastPowerError_ = std::string(kPowerControlled);
        }
        suppressCallbacks_ = false;
    }
    if (anyHeld() || !ownedAssertions_.empty()) {
        lastPowerError_ = std::string(kPowerCleanupPending);
        powerRecoveryRequired_ = true;
        return;
    }

    sessionGeneration_ = core::uuidUpper();
    stopping_ = false;
    double now = io_.now();
    double uptime = io_.uptime();
    sessionStartedAt_ = now;
    sessionStartedUptime_ = uptime;

    // Provisional ends: they bound the assertions' timeouts.
    auto setEnds = [&] {
        if (!seconds) {
            sessionExpiresAt_.reset();
            sessionDeadlineUptime_.reset();
            return;
        }
        sessionExpiresAt_ = fixedDeadline && fixedDeadline->expiresWall ? *fixedDeadline->expiresWall : now + *seconds;
        sessionDeadlineUptime_ =
            fixedDeadline && fixedDeadline->deadlineUptime ? *fixedDeadline->deadlineUptime : uptime + *seconds;
    };
    setEnds();

    if (custom) {
        core::log("Caffeine", "Starting custom session: duration=" + secondsText(*seconds) +
                                  "s, clamshell=" + flag(allowClamshell) +
                                  ", preventDisplaySleep=" + flag(preventDisplaySleep));
    } else {
        core::log("Caffeine", "Starting session: duration=" + std::string(labelOf(*duration)) +
                                  ", clamshell=" + flag(allowClamshell) +
                                  ", preventDisplaySleep=" + flag(preventDisplaySleep));
    }

    if (preventDisplaySleep) {
        sessionPreventDisplaySleep_ = true;
        createOrFail(Assertion::displaySleep);
    }
    createOrFail(Assertion::idleSleep);
    createOrFail(Assertion::systemSleep);
    if (stopping_ || !idleSleep_.held) {
        stopOwnedSession(false);
        return;
    }

    sessionClamshellRequested_ = allowClamshell;
    sessionClamshellEffective_ = false;
    if (allowClamshell && io_.laptop() && io_.sudoers()) enablePmsetDisableSleep();

    // Final ends, from the time the assertions are in place.
    now = io_.now();
    sessionStartedAt_ = now;
    if (seconds && !custom) {
        uptime = io_.uptime();
        setEnds();
        expiryTimer_ = io_.timer(*seconds, expiryAction(sessionGeneration_));
        core::log("Caffeine", "Timer set: expires at " + isoText(sessionExpiresAt_).value_or("?"));
    } else if (seconds) {
        uptime = io_.uptime();
        setEnds();
        double timerSeconds = *seconds;
        if (fixedDeadline) {
            std::optional<double> remaining;
            try {
                remaining = fixedDeadline->remaining(io_.now(), io_.uptime());
            } catch (...) {
                lastPowerError_ = std::string(kPowerDeadlineExpired);
                stopOwnedSession(false);
                return;
            }
            if (remaining) timerSeconds = *remaining;
        }
        expiryTimer_ = io_.timer(timerSeconds, expiryAction(sessionGeneration_));
    } else {
        setEnds();
        core::log("Caffeine", "Indefinite session — no timer");
    }

    startOwnerMonitoring(sessionGeneration_);
    notifyState();
}

// ---- update ----

void KeepAwakeSession::updateSession(bool allowClamshell, bool preventDisplaySleep) {
    if (!admitManualChange()) return;
    if (!isActive()) return;
    humanPowerSettingsRevision_ = core::uuidUpper();
    core::log("Caffeine", std::string("Updating active session: clamshell=") + flag(allowClamshell) +
                              ", preventDisplaySleep=" + flag(preventDisplaySleep));
    if (!preventDisplaySleep && displaySleep_.held) {
        releaseAssertion(Assertion::displaySleep);
        sessionPreventDisplaySleep_ = false;
    } else if (preventDisplaySleep && !displaySleep_.held) {
        sessionPreventDisplaySleep_ = true;
        createOrFail(Assertion::displaySleep);
    }
    if (stopping_) {
        stopOwnedSession(false);
        return;
    }
    sessionClamshellRequested_ = allowClamshell;
    if (!allowClamshell || !io_.laptop() || !io_.sudoers()) {
        sessionClamshellEffective_ = false;
        disablePmsetDisableSleep(std::nullopt);
    } else if (!pmsetDisableSleepActive_) {
        sessionClamshellEffective_ = false;
        enablePmsetDisableSleep();
    }
    if (onStateChange)
        onStateChange(true, sessionClamshellRequested_, sessionClamshellEffective_, sessionExpiresAt_);
}

// ---- stop ----

void KeepAwakeSession::stopOwnedSession(bool isRestarting) {
    const std::string owner = pmsetSession_ ? pmsetSession_->owner() : sessionGeneration_;
    sessionGeneration_ = core::uuidUpper();
    stopping_ = !isRestarting;
    if (ownerTimer_) ownerTimer_->invalidate();
    ownerTimer_.reset();
    if (!isRestarting && humanOwner_ && humanOwner_->holdsHandle()) humanOwner_->invalidateHandle();
    core::log("Caffeine", "Stopping session");
    if (!isRestarting && onKeepAwakeWillStop) onKeepAwakeWillStop();
    if (expiryTimer_) expiryTimer_->invalidate();
    expiryTimer_.reset();
    releaseAssertion(Assertion::displaySleep);
    sessionPreventDisplaySleep_ = false;
    releaseAssertion(Assertion::idleSleep);
    releaseAssertion(Assertion::systemSleep);
    if (anyHeld()) {
        stopping_ = true;
        powerRecoveryRequired_ = true;
    }
    disablePmsetDisableSleep(owner);
    sessionStartedAt_.reset();
    sessionStartedUptime_.reset();
    sessionExpiresAt_.reset();
    sessionDeadlineUptime_.reset();
    sessionClamshellRequested_ = false;
    sessionClamshellEffective_ = false;
    if (!suppressCallbacks_ && onStateChange) onStateChange(false, false, false, std::nullopt);
}

// ---- status ----

protocol::KeepAwakeStatusResult KeepAwakeSession::getStatus() {
    if (externalStatus) {
        if (auto external = externalStatus()) {
            external->powerRecoveryRequired = external->powerRecoveryRequired.value_or(false) ||
                                              powerRecoveryRequired_ || externalRecoveryRequired();
            return std::move(*external);
        }
    }
    protocol::KeepAwakeStatusResult status;
    const bool active = isActive();
    status.active = active;
    status.startedAt = isoText(sessionStartedAt_);
    status.expiresAt = isoText(sessionExpiresAt_);
    if (sessionExpiresAt_) {
        double remaining = *sessionExpiresAt_ - io_.now();
        if (sessionDeadlineUptime_) remaining = std::min(remaining, *sessionDeadlineUptime_ - io_.uptime());
        if (!std::isfinite(remaining)) remaining = 0;
        remaining = std::clamp(remaining, 0.0, kMaxRemaining);
        status.remainingSeconds = static_cast<std::int64_t>(std::trunc(remaining));
    }
    status.clamshellRequested = sessionClamshellRequested_;
    status.clamshellEffective = sessionClamshellEffective_;
    status.pmsetSupported = io_.sudoers();
    if (!active) {
        status.mode = "inactive";
    } else if (sessionClamshellEffective_) {
        status.mode = "clamshell_enabled";
    } else if (systemSleep_.held) {
        status.mode = "idle_plus_system";
    } else {
        status.mode = "idle_only";
    }
    status.preventDisplaySleep = displaySleep_.held;
    status.powerTransitionPending = powerTransitionPending_ || (humanOwner_ && humanOwner_->hasPendingAction());
    status.powerRecoveryRequired = powerRecoveryRequired_ || externalRecoveryRequired();
    return status;
}

// ---- assertions ----

void KeepAwakeSession::createOrFail(Assertion assertion) {
    try {
        createAssertion(assertion);
    } catch (...) {
        lastPowerError_ = std::string(kPowerStartFailed);
        powerRecoveryRequired_ = true;
        stopping_ = true;
    }
}

void KeepAwakeSession::createAssertion(Assertion assertion) {
    // An earlier step of the same change failed: nothing more is attempted.
    if (stopping_) return;
    const double now = io_.now();
    const double uptime = io_.uptime();
    if (!std::isfinite(uptime) || !sessionStartedAt_ || *sessionStartedAt_ > now || !sessionStartedUptime_ ||
        *sessionStartedUptime_ > uptime)
        stale();
    double remaining = kAssertionTimeoutBound;
    if (sessionExpiresAt_) {
        const double deadline = sessionDeadlineUptime_.value_or(uptime);
        remaining = std::min(deadline - uptime, *sessionExpiresAt_ - now);
    }
    const double timeout = std::min(remaining, kAssertionTimeoutBound);
    if (!std::isfinite(timeout) || !(timeout > 0)) stale();
    if (stopping_ || !canChangeSession() || (humanActionContext && !humanActionContext())) stale();
    withHumanEffect([&] { makeAssertion(assertion, timeout); });
}

void KeepAwakeSession::makeAssertion(Assertion assertion, double timeout) {
    const std::string label(labelOf(assertion));
    const std::string type(typeOf(assertion));
    std::string name;
    if (humanOwner_) {
        const auto owner = humanOwner_->resourceOwner();
        if (!owner || owner->kind != authority::NativePowerResourceOwner::Kind::human) stale();
        name = owner->assertionName(label, core::uuidUpper());
    } else {
        name = "Vantorel:human:" + sessionGeneration_ + ":" + core::uuidUpper() + ":" + label;
    }
    std::uint32_t id = 0;
    const std::int32_t status =
        io_.createBounded ? io_.createBounded(type, name, timeout, id) : io_.create(type, name, id);
    if (status != 0) effectFailed();
    // Recorded before any check, so that the stop that follows a failed check releases it.
    Slot& s = slot(assertion);
    s.id = id;
    s.held = true;
    ownedAssertions_[id] = OwnedAssertion{name, type};
    if (!io_.properties) return;
    const auto properties = io_.properties(id);
    if (!properties) effectFailed();
    const auto* readName = textProperty(*properties, platform::kAssertNameKey);
    const auto* readType = textProperty(*properties, platform::kAssertTypeKey);
    const auto readTimeout = numberProperty(*properties, platform::kTimeoutSecondsKey);
    const auto* readAction = textProperty(*properties, platform::kTimeoutActionKey);
    if (!readName || *readName != name || !readType || *readType != type || !readTimeout ||
        !(*readTimeout > 0) || *readTimeout > timeout || !readAction || *readAction != platform::kTimeoutActionRelease)
        effectFailed();
}

void KeepAwakeSession::releaseAssertion(Assertion assertion) {
    Slot& s = slot(assertion);
    if (!s.held) return;
    const auto owned = ownedAssertions_.find(s.id);
    if (io_.properties && owned != ownedAssertions_.end()) {
        const auto properties = io_.properties(s.id);
        const std::string* name = properties ? textProperty(*properties, platform::kAssertNameKey) : nullptr;
        const std::string* type = properties ? textProperty(*properties, platform::kAssertTypeKey) : nullptr;
        if (!name || *name != owned->second.name || !type || *type != owned->second.type) {
            // The id no longer names our assertion (it timed out): never release someone else's.
            s.held = false;
            ownedAssertions_.erase(owned);
            return;
        }
    }
    if (io_.release(s.id) == 0) {
        s.held = false;
        ownedAssertions_.erase(s.id);
        return;
    }
    powerRecoveryRequired_ = true;
    stopping_ = true;
}

}  // namespace vantorel::power::keepawake
