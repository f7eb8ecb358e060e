#pragma once
// The operations the human power commands are given: the application state's functions, and
// those of the keep-awake session and of the power controller, so that the commands include
// neither and fakes can replace every probe.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "power/ownership/native_human_power_models.h"

namespace vantorel::power {

class NativeHumanPowerOwner;

// The dim-when-idle setting in force; idle is -1 when the threshold is not a whole count of seconds.
struct NativeHumanPowerRuntimeDim {
    bool enabled = false;
    int64_t idle = -1;
};

// What the commands read of the keep-awake session's own status.
struct NativeHumanPowerSessionStatus {
    bool active = false;
    bool preventDisplaySleep = false;
    bool clamshellEffective = false;
};

struct NativeHumanPowerCommandIO {
    // ---- The application state ----
    std::function<std::string()> deviceId;
    std::function<NativeHumanPowerPreferences()> preferences;
    std::function<NativeHumanPowerRuntimeDim()> runtimeDim;
    // Stores one changed preference and returns the preferences after it (new revision); throws.
    std::function<NativeHumanPowerPreferences(const NativeHumanPowerPreferences&, const NativeHumanPowerPreferenceChange&)>
        persist;
    std::function<void(const NativeHumanPowerSettings&)> applyDim;
    // Runs the body while the state marks a human power action as executing; throws.
    std::function<void(const std::function<void()>& body)> performSessionChange;
    std::function<void()> restoreDim;
    std::function<bool()> dimCleanupPending;
    std::function<bool()> recoveryInProgress;
    std::function<bool()> recoveryRequired;
    std::function<void()> project;

    // ---- The keep-awake session ----
    struct Session {
        // Null without a human owner; the owner lives as long as the session.
        std::function<NativeHumanPowerOwner*()> humanOwner;
        std::function<NativeHumanPowerSessionSnapshot()> snapshot;
        std::function<NativeHumanPowerSessionStatus()> status;
        // The session's own review version; only whether one comes back is used.
        std::function<std::optional<std::string>(const NativeHumanPowerPreferences&, bool observeActiveDimSession)>
            reviewVersion;
        std::function<bool()> hasOwnedPowerResources;
        std::function<bool()> hasLocalPowerResources;
        std::function<bool()> powerRecoveryRequired;
        std::function<std::optional<std::string>()> lastPowerError;
        // Sets lastPowerError to the code and marks power recovery as required.
        std::function<void(const std::string& code)> reportPowerFailure;
        // The test that tells the session a human power action runs.
        std::function<void(std::function<bool()>)> setHumanActionContext;
        std::function<void()> stopOwnedSession;  // not restarting
        // Throws NativeHumanPowerCommandFailure (busy, the deadline's failure, effectFailed).
        std::function<void(const NativeHumanPowerDeadline&, const NativeHumanPowerSettings&)> startHumanCommandSession;
        std::function<void(bool allowClamshell, bool preventDisplaySleep)> updateSession;
        std::function<bool(const std::string& token, bool cancelled)> finishHumanPowerChange;
        // The id of the pending lid-closed work, none when nothing is pending; and a wait for it.
        std::function<std::optional<std::string>()> lidClosedWorkId;
        std::function<QCoro::Task<void>()> awaitLidClosedWork;
        std::function<bool()> laptop;
        std::function<bool()> sudoers;
        std::function<double()> wallSeconds;    // seconds since 1970
        std::function<double()> uptimeSeconds;  // uptime clock
    } session;

    // ---- The power controller (cloud intents and the human hand-off) ----
    struct Controller {
        std::function<NativeMCPPowerCommandSnapshot()> snapshot;
        // Whether the controller's status reports an active session.
        std::function<bool()> statusActive;
        std::function<void(const std::string& token, bool stopExisting)> beginHumanHandoff;
        std::function<bool(const std::string& token)> isCurrentHumanHandoff;
        std::function<QCoro::Task<bool>()> awaitCleanup;
        std::function<void(const std::string& token)> finishHumanHandoff;
    } controller;
};

}  // namespace vantorel::power
