#pragma once
// The keep-awake session's one seam to the operating system: a value of replaceable operations.
// A test replaces any of them; system() binds them to this machine (the process's assertion
// registry with its sleep inhibitor, the battery list, the typed defaults store, the uptime
// clock, logind's wake signal). Every operation is called on the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/power_assertion_registry.h"
#include "platform/sleep_setting.h"
#include "power/intents/sleep_switch_sudoers_right.h"
#include "power/intents/native_power_controller_io.h"

namespace vantorel::core {
class Scheduler;
class UserDefaults;
}  // namespace vantorel::core

namespace vantorel::platform {
class PowerSources;
class SleepWakeMonitor;
struct CommandResult;
struct SpawnSpec;
}  // namespace vantorel::platform

namespace vantorel::power::keepawake {

// The assertion service's "unsupported" status (what the system table's plain create answers).
inline constexpr std::int32_t kAssertionUnsupported = -536870201;

using KeepAwakeTimer = NativePowerTimer;

struct KeepAwakePowerIO {
    using WakeToken = std::uint64_t;
    using Properties = platform::PowerAssertionProperties;

    std::function<std::int32_t(const std::string& type, const std::string& name, std::uint32_t& id)> create;
    std::function<std::int32_t(std::uint32_t id)> release;
    std::function<bool(std::uint32_t id)> alive;
    std::function<bool()> laptop;
    std::function<bool()> sudoers;
    std::function<bool()> legacyDirty;
    std::function<void()> clearLegacyDirty;
    // Wall-clock seconds since 1970.
    std::function<double()> now;
    // Seconds of the uptime clock (it stops while the machine sleeps).
    std::function<double()> uptime;
    std::function<std::shared_ptr<KeepAwakeTimer>(double seconds, std::function<void()> action)> timer;
    std::function<std::optional<WakeToken>(std::function<void()> action)> observeWake;
    std::function<void(WakeToken token)> removeWake;
    // Optional (empty: absent).
    std::function<std::int32_t(const std::string& type, const std::string& name, double timeoutSeconds,
                               std::uint32_t& id)>
        createBounded;
    std::function<std::optional<Properties>(std::uint32_t id)> properties;
    // Optional (empty: always): whether assertions can be made at all now.
    std::function<bool()> supported;

    struct SystemParts {
        core::Scheduler* scheduler = nullptr;
        std::shared_ptr<platform::PowerAssertionRegistry> registry;
        std::shared_ptr<platform::PowerSources> powerSources;
        std::shared_ptr<core::UserDefaults> defaults;
        // A monitor of this table's own: its handler is taken over.
        std::shared_ptr<platform::SleepWakeMonitor> wake;
        // Whether this user may run the guardian's switch without a password; empty: a
        // SleepSwitchSudoersRight on the system's rule and tools.
        std::function<bool()> sudoers;
    };
    // The scheduler, registry and defaults must outlive the table.
    static KeepAwakePowerIO system(SystemParts parts);
};

}  // namespace vantorel::power::keepawake
