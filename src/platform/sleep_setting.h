#pragma once
// The system's sleep-disabled setting ("lid-closed mode": the computer does not sleep at all).
// It is read from two independent places; a reader trusts it only when both agree. On Linux the
// setting is the sleep targets masked for this boot (systemctl mask --runtime): one reading is
// the runtime unit links, the other the units' load state as the service manager reports it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

class SleepSetting {
public:
    virtual ~SleepSetting() = default;
    // The stored setting: no trace of it counts as false; none when it is only partly there.
    virtual std::optional<bool> storedValue() = 0;
    // The value in force, as the system reports it; none when it cannot be read.
    virtual std::optional<bool> effectiveValue() = 0;
};

// Where the Linux setting lives and which tools change it. The defaults are fixed paths of the
// system; only tests construct other ones.
struct SleepSettingPaths {
    std::filesystem::path sudo = "/usr/bin/sudo";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path runtimeUnits = "/run/systemd/system";
};

// The targets whose masking switches system sleep off, in the order commands name them.
const std::vector<std::string>& sleepTargets();

// The privileged command that switches sleep off (disableSleep) or back on: sudo, never
// prompting, running systemctl with an exact argument list. Argument 0 is the executable.
std::vector<std::string> sleepSwitchCommand(const SleepSettingPaths& paths, bool disableSleep);

// The environment every tool of the switch runs with; nothing is inherited.
const std::vector<std::string>& sleepSwitchEnvironment();

}  // namespace vantorel::platform
