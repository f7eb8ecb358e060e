// Re-validation after wake and once a second while a human owner exists.
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"

namespace vantorel::power::keepawake {

namespace {

// A session this check ends says why, once: nothing else on screen does.
void endingBecause(const std::string& reason) { core::log("Caffeine", "Ending the session: " + reason); }

std::string failureText() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

void KeepAwakeSession::revalidateAfterWake(bool reschedule) {
    if (!isActive()) return;
    if (humanOwner_) {
        try {
            humanOwner_->observeCurrent();
        } catch (...) {
            const std::string error = failureText();
            std::string why;
            try {
                why = humanOwner_->whyNotCurrent();
            } catch (...) {
            }
            endingBecause("the local owner's claim on the power resource no longer holds (" +
                          (why.empty() ? error : why + "; " + error) + ")");
            stopOwnedSession(false);
            return;
        }
    }
    const double now = io_.now();
    const double uptime = io_.uptime();
    const char* clockReason = nullptr;
    if (sessionStartedAt_ && now < *sessionStartedAt_) clockReason = "the wall clock was set back";
    else if (sessionStartedUptime_ && (!std::isfinite(uptime) || uptime < *sessionStartedUptime_))
        clockReason = "the uptime went back";
    else if (sessionExpiresAt_ && !(*sessionExpiresAt_ > now)) clockReason = "its end has passed";
    else if (sessionDeadlineUptime_ && uptime >= *sessionDeadlineUptime_) clockReason = "its deadline has passed";
    if (clockReason) {
        endingBecause(clockReason);
        stopOwnedSession(false);
        return;
    }
    // The resource is someone else's now, or a lid-closed change is under way: checks only.
    if (!canChangeSession() || powerTransitionPending_) return;

    const std::string generation = sessionGeneration_;
    if (reschedule) core::log("Caffeine", "☀️ System woke — re-validating assertions...");

    // All checked before any is re-created.
    const bool idleAlive = verifyAssertionAlive(idleSleep_.id);
    const bool systemAlive = verifyAssertionAlive(systemSleep_.id);
    const bool displayAlive = !sessionPreventDisplaySleep_ || verifyAssertionAlive(displaySleep_.id);
    if (!idleAlive) {
        core::log("Caffeine", "⚠️ IdleSleep assertion was released by kernel — re-creating");
        idleSleep_.held = false;
        createOrFail(Assertion::idleSleep);
    }
    if (!systemAlive) {
        core::log("Caffeine", "⚠️ SystemSleep assertion was released by kernel — re-creating");
        systemSleep_.held = false;
        createOrFail(Assertion::systemSleep);
    }
    if (!displayAlive) {
        core::log("Caffeine", "⚠️ DisplaySleep assertion was released by kernel — re-creating");
        displaySleep_.held = false;
        createOrFail(Assertion::displaySleep);
    }
    if (stopping_ || !idleSleep_.held) {
        endingBecause("a released assertion could not be made again");
        stopOwnedSession(false);
        return;
    }

    if (sessionClamshellRequested_) {
        const auto disabled = pmsetProvider_ ? pmsetProvider_->observe() : std::nullopt;
        if (!disabled) {
            sessionClamshellEffective_ = false;
            pmsetDisableSleepActive_ = false;
            powerRecoveryRequired_ = true;
        } else {
            sessionClamshellEffective_ = *disabled;
            pmsetDisableSleepActive_ = *disabled;
            if (!*disabled) powerRecoveryRequired_ = true;
        }
    }

    if (!reschedule) return;
    if (sessionExpiresAt_) {
        double remaining = *sessionExpiresAt_ - io_.now();
        const double byUptime = sessionDeadlineUptime_ ? *sessionDeadlineUptime_ - io_.uptime()
                                                       : std::numeric_limits<double>::infinity();
        remaining = std::min(remaining, byUptime);
        if (expiryTimer_) expiryTimer_->invalidate();
        if (!(remaining > 0)) {
            core::log("Caffeine", "⏰ Session already expired during sleep — stopping");
            stopOwnedSession(false);
        } else {
            core::log("Caffeine", "⏰ Recalculated timer: " + core::fixedDecimal(remaining, 0) + "s remaining");
            expiryTimer_ = io_.timer(remaining, expiryAction(generation));
        }
    }
    core::log("Caffeine", "☀️ Wake re-validation complete");
}

bool KeepAwakeSession::verifyAssertionAlive(std::uint32_t id) {
    if (id == 0) return false;
    const auto owned = ownedAssertions_.find(id);
    if (io_.properties && owned != ownedAssertions_.end()) {
        const auto properties = io_.properties(id);
        bool alive = false;
        if (properties) {
            const auto name = properties->find(platform::kAssertNameKey);
            const auto type = properties->find(platform::kAssertTypeKey);
            const auto* nameText = name != properties->end() ? std::get_if<std::string>(&name->second) : nullptr;
            const auto* typeText = type != properties->end() ? std::get_if<std::string>(&type->second) : nullptr;
            alive = nameText && *nameText == owned->second.name && typeText && *typeText == owned->second.type;
        }
        if (!alive) ownedAssertions_.erase(owned);
        return alive;
    }
    const bool alive = io_.alive(id);
    if (!alive) ownedAssertions_.erase(id);
    return alive;
}

void KeepAwakeSession::startOwnerMonitoring(const std::string& expected) {
    if (!humanOwner_ || !isActive()) return;
    if (ownerTimer_) ownerTimer_->invalidate();
    ownerTimer_ = io_.timer(kOwnerMonitoringInterval, [this, alive = liveness_.token(), expected] {
        if (!alive) return;
        if (sessionGeneration_ == expected && isActive()) revalidateAfterWake(false);
        if (sessionGeneration_ == expected && isActive()) startOwnerMonitoring(expected);
    });
}

}  // namespace vantorel::power::keepawake
