#pragma once
// The live operations of power recovery: power assertions with the product prefix (from every
// process that holds one), the other running copies of the agent, the current boot, and the
// factory that binds every field of NativePowerRecoveryIO to them. On Linux an assertion listing
// is this process's own assertion registry plus logind's inhibitors where a bus exists; copies are
// found in /proc (own user only); the boot is /proc/sys/kernel/random/boot_id.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/agent_copies.h"
#include "platform/power_assertion_registry.h"
#include "power/recovery/native_power_recovery.h"

namespace vantorel::core {
class Clock;
class UserDefaults;
}  // namespace vantorel::core

namespace vantorel::power {

// The assertions of one process, each as the property map the registry keeps.
struct NativePowerAssertionProcess {
    int64_t processId = 0;
    std::vector<platform::PowerAssertionProperties> assertions;
};
// The whole system's listing; none when it could not be taken.
using NativePowerAssertionListing = std::optional<std::vector<NativePowerAssertionProcess>>;

namespace NativePowerRecoverySystem {

inline constexpr std::size_t kMaxProcesses = 16'384;
inline constexpr std::size_t kMaxAssertionsPerProcess = 4'096;
inline constexpr std::size_t kMaxNameBytes = 1'024;
inline constexpr std::size_t kMaxKept = 256;
inline constexpr std::size_t kMaxInstances = platform::kMaxAgentCopies;
inline constexpr std::size_t kMaxBootBytes = 128;
inline constexpr const char* kPrefix = "vantorel";
inline constexpr const char* kExecutableName = platform::kAgentExecutableName;
inline constexpr const char* kGuardianFlag = platform::kAgentGuardianArgument;

// The prefixed assertions in force, sorted; throws NativePowerRecoveryFailure(unavailable) for a
// missing listing or any broken limit or property, never giving a partial list.
std::vector<NativePowerRecoveryAssertion> assertions(const NativePowerAssertionListing& listing);

// Other running copies of the agent under procRoot that share the authority folder `authority`
// (platform::otherAgentCopies); unavailable when procRoot cannot be listed or more than 64 are found.
std::vector<int32_t> otherInstances(const std::filesystem::path& procRoot, int32_t self, uint32_t uid,
                                    const std::filesystem::path& authority);

// The current boot's identifier in upper case; none when it cannot be read.
std::optional<std::string> boot(const std::filesystem::path& procRoot);

// logind's inhibitors on the system bus as a listing (one assertion per inhibitor: name = why,
// type = what, level 255); empty without a bus or without logind on it; none when logind answers
// with an error or not within 2 s. busAddress empty: the system bus.
NativePowerAssertionListing logindListing(const std::string& busAddress = {});

}  // namespace NativePowerRecoverySystem

// What the live record is made of; the composition root supplies each part.
struct NativePowerRecoverySystemParts {
    // The application state's device check (holds the state weakly).
    std::function<bool(const std::string& deviceId)> contextIsCurrent;
    const core::Clock* clock = nullptr;
    std::shared_ptr<core::UserDefaults> defaults;
    std::shared_ptr<SleepSwitchBackend> pmset;
    std::shared_ptr<NativeBrightnessBackend> brightness;
    // The whole system's assertion listing, taken afresh on every call.
    std::function<NativePowerAssertionListing()> assertionListing;
    // The authority folder; empty for NativePowerReservation::defaultDirectory().
    std::filesystem::path authorityDirectory;
    std::filesystem::path procRoot = "/proc";
};

// The live NativePowerRecoveryIO; reads the boot identifier once, now.
NativePowerRecoveryIO nativePowerRecoverySystemIO(NativePowerRecoverySystemParts parts);

// This process's own registry as a listing for the given process identifier; to be combined with
// another process's view (for example logind's, without this process's entries). None when either
// listing is none.
NativePowerAssertionListing combinedListing(const NativePowerAssertionListing& own, int64_t self,
                                            const NativePowerAssertionListing& others);

}  // namespace vantorel::power
