#include "power/keepawake/keep_awake_power_io.h"

#include <map>

#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "power/intents/sleep_switch_journal.h"

namespace vantorel::power::keepawake {

namespace {

// Wake actions by token; each wake queues every one on the main thread.
struct WakeActions {
    std::map<KeepAwakePowerIO::WakeToken, std::function<void()>> actions;
    KeepAwakePowerIO::WakeToken next = 1;
};

}  // namespace

KeepAwakePowerIO KeepAwakePowerIO::system(SystemParts parts) {
    core::Scheduler& scheduler = *parts.scheduler;
    const core::Clock& clock = scheduler.clock();
    // The same registry calls the cloud side's assertions use.
    const auto calls = NativeIOPowerAssertions::Calls::system(parts.registry);

    KeepAwakePowerIO io;
    // Every real assertion is bounded: the unbounded form is refused.
    io.create = [](const std::string&, const std::string&, std::uint32_t&) { return kAssertionUnsupported; };
    io.release = calls.release;
    io.alive = [properties = calls.properties](std::uint32_t id) { return properties(id).has_value(); };
    io.laptop = [sources = parts.powerSources] { return sources && sources->hasPowerSource(); };
    if (parts.sudoers) {
        io.sudoers = parts.sudoers;
    } else {
        io.sudoers = [right = std::make_shared<SleepSwitchSudoersRight>()] { return (*right)(); };
    }
    io.legacyDirty = [defaults = parts.defaults] {
        return defaults && defaults->boolValue(kLegacySleepSwitchFlag).value_or(false);
    };
    io.clearLegacyDirty = [defaults = parts.defaults] {
        if (defaults) defaults->set(kLegacySleepSwitchFlag, false);
    };
    io.now = [&clock] { return static_cast<double>(clock.wallMillis()) / 1000.0; };
    io.uptime = [&clock] { return static_cast<double>(clock.uptimeMillis()) / 1000.0; };
    io.timer = [&scheduler](double seconds, std::function<void()> action) -> std::shared_ptr<KeepAwakeTimer> {
        return NativePowerSystemTimer::seconds(scheduler, seconds, std::move(action));
    };

    auto wakes = std::make_shared<WakeActions>();
    if (parts.wake) {
        // logind's PrepareForSleep(false): the machine woke.
        parts.wake->setHandler([wakes, &scheduler](bool goingToSleep) {
            if (goingToSleep) return;
            for (const auto& [token, action] : wakes->actions) scheduler.post(action);
        });
    }
    io.observeWake = [wakes, wake = parts.wake](std::function<void()> action) -> std::optional<WakeToken> {
        if (!wake) return std::nullopt;
        const WakeToken token = wakes->next++;
        wakes->actions.emplace(token, std::move(action));
        return token;
    };
    io.removeWake = [wakes](WakeToken token) { wakes->actions.erase(token); };

    io.createBounded = [create = calls.create](const std::string& type, const std::string& name, double timeout,
                                               std::uint32_t& id) {
        const platform::PowerAssertionProperties properties{
            {std::string(platform::kAssertTypeKey), type},
            {std::string(platform::kAssertNameKey), name},
            {std::string(platform::kAssertLevelKey), std::int64_t{255}},
            {std::string(platform::kTimeoutSecondsKey), timeout},
            {std::string(platform::kTimeoutActionKey), std::string(platform::kTimeoutActionRelease)},
        };
        return create(properties, id);
    };
    io.properties = calls.properties;
    io.supported = [registry = parts.registry] { return !registry || registry->available(); };
    return io;
}

}  // namespace vantorel::power::keepawake
