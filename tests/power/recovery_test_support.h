#pragma once
// Shared bench of the recovery tests: the three real journals in a private authority folder,
// recording sleep-setting and brightness backends on virtual time, probes the test sets, and the
// NativePowerRecoveryIO built from all of them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/native_power_intent.h"
#include "authority/native_power_reservation.h"
#include "core/scheduler.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/sleep_switch_session.h"
#include "power/recovery/native_power_recovery.h"
#include "support/temp_home.h"

namespace vantorel::power {
class NativePowerOwnerSession;
}

namespace vantorel::power::recovery_testing {

inline const std::string kDevice = "device-R";
inline const std::string kBoot = "6F0E3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
inline const std::string kOldBoot = "11111111-2222-4333-8444-555555555555";

NativeBrightnessTarget displayTarget(const std::string& boot = kBoot);
NativeBrightnessTarget keyboardTarget(const std::string& boot = kBoot);

// A guardian run that takes 50 ms of virtual time; on status 0 the setting becomes what it set.
class FakeRecoverySleepSwitch final : public SleepSwitchBackend {
public:
    explicit FakeRecoverySleepSwitch(core::ManualScheduler& scheduler) : scheduler_(scheduler) {}
    std::shared_ptr<SleepSwitchPending> launch(bool enabled, authority::NativePowerReservation& reservation,
                                               const std::string& deviceId) override;
    std::optional<bool> observe() override {
        ++observations;
        return setting;
    }

    std::optional<bool> setting = false;  // sleep disabled now
    std::vector<bool> launches;
    bool heldAtLaunch = false;
    // Runs inside each launch, before the guardian is started (what the journals hold by then).
    std::function<void()> onLaunch;
    int exitStatus = 0;
    int observations = 0;

private:
    core::ManualScheduler& scheduler_;
};

class FakeRecoveryBrightness final : public NativeBrightnessBackend {
public:
    std::vector<NativeBrightnessTarget> targets() override;
    std::optional<float> read(const NativeBrightnessTarget& target) override;
    void write(const NativeBrightnessTarget& target, float value) override;

    std::map<NativeBrightnessTarget, std::optional<float>> values;
    std::vector<std::pair<NativeBrightnessTarget, float>> writes;
    std::vector<NativeBrightnessTarget> reads;
    // A write that is accepted but lands elsewhere (the read-back then disagrees).
    std::optional<float> writeLandsAt;
};

class RecoveryBench {
public:
    RecoveryBench();
    ~RecoveryBench();

    NativePowerRecoveryIO io();
    std::unique_ptr<NativePowerRecoveryController> controller();

    // ---- Seeding the journals (each under a reservation given back at once) ----
    // An active human owner of the ownership journal, as the physical owner effects carry.
    authority::NativePowerResourceOwner acquireOwner();
    // The same for a cloud intent's owner of another run (runtime and intent ids of its own).
    authority::NativePowerResourceOwner acquireCloudOwner();
    // Releases the owner of the last acquireOwner(), as its session would after cleaning up.
    void releaseOwner();
    SleepSwitchRecord seedSleep(bool before, SleepSwitchRecord::Phase phase,
                                const std::optional<authority::NativePowerResourceOwner>& owner);
    // One entry per (target, before); all entries then moved to `phase` with written 0.
    NativeBrightnessRecord seedBrightness(const std::vector<std::pair<NativeBrightnessTarget, float>>& before,
                                          const std::vector<NativeBrightnessRecord::Phase>& phases,
                                          const std::optional<authority::NativePowerResourceOwner>& owner);

    // ---- Reading the journals back ----
    NativePowerOwnershipSnapshot ownership();
    std::optional<SleepSwitchRecord> sleepHead();
    std::optional<NativeBrightnessRecord> brightnessHead();

    // Runs progress() to its end on virtual time.
    void run(NativePowerRecoveryController& controller);
    // A reservation of the folder held until dropped (a guardian still running, say).
    std::shared_ptr<authority::NativePowerReservation> holdLock();

    testing::TempDir temp;
    std::filesystem::path folder;
    core::ManualScheduler scheduler;
    std::shared_ptr<FakeRecoverySleepSwitch> pmset;
    std::shared_ptr<FakeRecoveryBrightness> brightness;
    std::vector<NativePowerRecoveryAssertion> assertions;
    std::vector<int32_t> instances;
    bool assertionsFail = false;
    bool instancesFail = false;
    std::optional<std::string> boot = kBoot;
    bool legacy = false;
    bool legacyClears = true;
    std::string currentDevice = kDevice;
    int reservations = 0;
    // Called at the start of every probe of assertions (to change the world mid-run).
    std::function<void()> onAssertions;

private:
    template <typename F>
    auto underLock(F&& body);
    std::unique_ptr<NativePowerOwnershipJournal> ownerJournal_;
    std::shared_ptr<NativePowerOwnerHandle> ownerHandle_;
    std::unique_ptr<NativePowerOwnerSession> cloudOwner_;
    std::string seedOwner_;
    std::string seedRuntime_;
};

}  // namespace vantorel::power::recovery_testing
