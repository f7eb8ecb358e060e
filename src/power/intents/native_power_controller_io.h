#pragma once
// Everything the cloud power controller reaches outside itself, as one value of functions that a
// test may replace one by one; system() binds them to this machine (the scheduler it is given must
// outlive the value). Called on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "power/intents/sleep_switch_sudoers_right.h"
#include "power/intents/native_power_assertions.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {
class AudioOutputState;
class Backlight;
class InputIdleTime;
class PowerSources;
class SleepWakeMonitor;
}  // namespace vantorel::platform

namespace vantorel::power {

class NativeBrightnessSession;
class NativeBrightnessHardware;
class SleepSwitchHardware;
class SleepSwitchSession;
class NativePowerOwnerSession;

// A one-shot timer; invalidated, it never fires.
class NativePowerTimer {
public:
    virtual ~NativePowerTimer() = default;
    virtual void invalidate() = 0;
};

// The live timer, on the scheduler; dropping it invalidates it too.
class NativePowerSystemTimer final : public NativePowerTimer {
public:
    static std::shared_ptr<NativePowerSystemTimer> seconds(core::Scheduler& scheduler, double interval,
                                                           std::function<void()> fire);
    ~NativePowerSystemTimer() override { invalidate(); }
    void invalidate() override { handle_.cancel(); }

private:
    explicit NativePowerSystemTimer(core::TimerHandle handle) : handle_(std::move(handle)) {}
    core::TimerHandle handle_;
};

struct NativePowerControllerIO {
    using WakeToken = std::uint64_t;

    std::function<std::int64_t()> wall;
    std::function<double()> uptime;
    std::function<std::shared_ptr<authority::NativePowerReservation>(const std::string& deviceId)> reserve;
    std::function<std::shared_ptr<NativePowerOwnerSession>(const std::string& intentId, const std::string& runtime,
                                                           const std::string& deviceId,
                                                           authority::NativePowerReservation& reservation)>
        makeOwnership;
    std::shared_ptr<NativePowerAssertionBackend> assertions;
    std::function<std::shared_ptr<SleepSwitchSession>(const std::string& intentId, const std::string& deviceId,
                                                      authority::NativePowerReservation& reservation)>
        makePmset;
    std::function<std::shared_ptr<NativeBrightnessSession>(const std::string& intentId, const std::string& deviceId,
                                                           authority::NativePowerReservation& reservation)>
        makeBrightness;
    std::function<bool()> pmsetSupported;
    std::function<bool()> laptop;
    std::function<std::optional<bool>()> observePmset;
    std::function<bool()> legacyIdle;
    std::function<std::optional<double>()> idleSeconds;
    std::function<std::optional<bool>()> audioRunning;
    std::function<std::shared_ptr<NativePowerTimer>(double seconds, std::function<void()> fire)> timer;
    std::function<std::optional<WakeToken>(std::function<void()> onWake)> observeWake;
    std::function<void(WakeToken token)> removeWake;

    // What the live bindings are built from; the composition root makes each once.
    struct SystemParts {
        core::Scheduler* scheduler = nullptr;
        std::shared_ptr<platform::PowerAssertionRegistry> registry;
        std::shared_ptr<SleepSwitchHardware> pmset;
        std::shared_ptr<NativeBrightnessHardware> brightness;
        std::shared_ptr<platform::PowerSources> powerSources;
        std::shared_ptr<platform::InputIdleTime> idle;
        std::shared_ptr<platform::AudioOutputState> audio;
        // The controller's own monitor: its handler is taken over here.
        std::shared_ptr<platform::SleepWakeMonitor> wake;
        // Whether this user may run the lid-closed switch; empty: a SleepSwitchSudoersRight on sleepSwitchRule
        // that runs sudo through sudoRunner (empty: the real sudo).
        std::function<bool()> sudoers;
        std::filesystem::path sleepSwitchRule = kSleepSwitchSudoersRule;
        SleepSwitchSudoersRight::Runner sudoRunner;
        // The authority folder; empty: NativePowerReservation::defaultDirectory().
        std::filesystem::path directory;
    };
    static NativePowerControllerIO system(std::function<bool()> legacyIdle, SystemParts parts);
};

}  // namespace vantorel::power
