#include "power/intents/native_power_controller_io.h"

#include <cmath>
#include <map>
#include <system_error>

#include "authority/native_power_reservation.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "platform/activity_readings.h"
#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/native_brightness_journal.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/intents/sleep_switch_session.h"
#include "power/intents/sleep_switch_sudoers_right.h"
#include "power/ownership/native_power_owner_session.h"

namespace vantorel::power {

std::shared_ptr<NativePowerSystemTimer> NativePowerSystemTimer::seconds(core::Scheduler& scheduler, double interval,
                                                                        std::function<void()> fire) {
    const double ms = std::isfinite(interval) && interval > 0 ? std::ceil(interval * 1000.0) : 0.0;
    auto handle = scheduler.callAfter(std::chrono::milliseconds(static_cast<std::int64_t>(ms)), std::move(fire));
    return std::shared_ptr<NativePowerSystemTimer>(new NativePowerSystemTimer(std::move(handle)));
}

namespace {

// Wake callbacks by token; the monitor's handler queues each on the main thread.
struct WakeObservers {
    std::map<NativePowerControllerIO::WakeToken, std::function<void()>> callbacks;
    NativePowerControllerIO::WakeToken next = 1;
};

}  // namespace

NativePowerControllerIO NativePowerControllerIO::system(std::function<bool()> legacyIdle, SystemParts parts) {
    core::Scheduler& scheduler = *parts.scheduler;
    const std::string runtime = core::uuidUpper();
    const std::filesystem::path directory =
        parts.directory.empty() ? authority::NativePowerReservation::defaultDirectory() : parts.directory;
    auto reserveFor = [directory](const std::string& deviceId) {
        return authority::NativePowerReservation::make(directory, deviceId);
    };

    NativePowerControllerIO io;
    const core::Clock& clock = scheduler.clock();
    io.wall = [&clock] { return clock.wallMillis(); };
    io.uptime = [&clock] { return static_cast<double>(clock.uptimeMillis()) / 1000.0; };
    io.reserve = reserveFor;
    io.makeOwnership = [&clock](const std::string& intentId, const std::string& run, const std::string& deviceId,
                                authority::NativePowerReservation& reservation) {
        return std::shared_ptr<NativePowerOwnerSession>(
            NativePowerOwnerSession::make(intentId, run, deviceId, reservation, clock));
    };
    io.assertions = std::make_shared<NativeIOPowerAssertions>(NativeIOPowerAssertions::Calls::system(parts.registry));
    io.makePmset = [runtime, reserveFor, pmset = parts.pmset, &scheduler](
                       const std::string& intentId, const std::string& deviceId,
                       authority::NativePowerReservation& reservation) {
        std::shared_ptr<SleepSwitchJournal> journal =
            SleepSwitchJournal::open(reservation.directory(), reservation, deviceId);
        return std::make_shared<SleepSwitchSession>(
            intentId, runtime, deviceId, pmset, std::move(journal),
            [reserveFor, deviceId] { return reserveFor(deviceId); }, scheduler);
    };
    io.makeBrightness = [runtime, reserveFor, brightness = parts.brightness](
                            const std::string& intentId, const std::string& deviceId,
                            authority::NativePowerReservation& reservation) {
        std::shared_ptr<NativeBrightnessJournal> journal =
            NativeBrightnessJournal::open(reservation.directory(), reservation, deviceId);
        return std::make_shared<NativeBrightnessSession>(NativeBrightnessSession::Parts{
            .runtime = runtime,
            .deviceId = deviceId,
            .backend = brightness,
            .journal = std::move(journal),
            .reserve = [reserveFor, deviceId] { return reserveFor(deviceId); },
            .authorize = [] {},
            .nativeIntentId = intentId,
        });
    };
    io.pmsetSupported = parts.sudoers;
    if (!io.pmsetSupported) {
        io.pmsetSupported = [right = std::make_shared<SleepSwitchSudoersRight>(
                                 parts.sleepSwitchRule, platform::SleepSettingPaths{}, parts.sudoRunner)] {
            return (*right)();
        };
    }
    io.laptop = [sources = parts.powerSources] { return sources && sources->hasPowerSource(); };
    io.observePmset = [pmset = parts.pmset]() -> std::optional<bool> {
        if (!pmset) return std::nullopt;
        return pmset->observe();
    };
    io.legacyIdle = std::move(legacyIdle);
    io.idleSeconds = [idle = parts.idle]() -> std::optional<double> {
        if (!idle) return std::nullopt;
        const auto seconds = idle->idleSeconds();
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
        return seconds;
    };
    io.audioRunning = [audio = parts.audio]() -> std::optional<bool> {
        if (!audio) return std::nullopt;
        return audio->isRunning();
    };
    io.timer = [&scheduler](double seconds, std::function<void()> fire) -> std::shared_ptr<NativePowerTimer> {
        return NativePowerSystemTimer::seconds(scheduler, seconds, std::move(fire));
    };

    auto observers = std::make_shared<WakeObservers>();
    if (parts.wake) {
        // logind's PrepareForSleep(false): the machine woke.
        parts.wake->setHandler([observers, &scheduler](bool start) {
            if (start) return;
            for (const auto& [token, callback] : observers->callbacks) scheduler.post(callback);
        });
    }
    io.observeWake = [observers, wake = parts.wake](std::function<void()> onWake) -> std::optional<WakeToken> {
        if (!wake) return std::nullopt;
        const WakeToken token = observers->next++;
        observers->callbacks.emplace(token, std::move(onWake));
        return token;
    };
    io.removeWake = [observers](WakeToken token) { observers->callbacks.erase(token); };
    return io;
}

}  // namespace vantorel::power
