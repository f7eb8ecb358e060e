#include "platform/linux/systemd_sleep_setting.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/child_process.h"

namespace vantorel::platform {

namespace {

constexpr auto kShowLimit = std::chrono::seconds(1);

// A runtime mask is a link to the null device.
bool masked(const std::filesystem::path& link) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char target[64];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n == 9 && std::string_view(target, 9) == "/dev/null";
}

std::optional<bool> allOrNone(int count, int total) {
    if (count == 0) return false;
    if (count == total) return true;
    return std::nullopt;
}

}  // namespace

const std::vector<std::string>& sleepTargets() {
    static const std::vector<std::string> targets = {"sleep.target", "suspend.target", "hibernate.target",
                                                     "hybrid-sleep.target"};
    return targets;
}

const std::vector<std::string>& sleepSwitchEnvironment() {
    static const std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"};
    return environment;
}

std::vector<std::string> sleepSwitchCommand(const SleepSettingPaths& paths, bool disableSleep) {
    std::vector<std::string> command = {paths.sudo.string(), "-n", "--", paths.systemctl.string(),
                                        disableSleep ? "mask" : "unmask", "--runtime"};
    for (const auto& target : sleepTargets()) command.push_back(target);
    return command;
}

std::optional<bool> SystemdSleepSetting::storedValue() {
    int count = 0;
    for (const auto& target : sleepTargets()) count += masked(paths_.runtimeUnits / target) ? 1 : 0;
    return allOrNone(count, static_cast<int>(sleepTargets().size()));
}

std::optional<bool> SystemdSleepSetting::effectiveValue() {
    SpawnSpec spec;
    spec.executable = paths_.systemctl.string();
    spec.arguments = {"show", "--property=LoadState", "--value"};
    for (const auto& target : sleepTargets()) spec.arguments.push_back(target);
    spec.environment = sleepSwitchEnvironment();
    const auto result = runCommand(spec, kShowLimit);
    if (!result || result->exitCode != 0) return std::nullopt;
    const auto lines = core::splitNonEmpty(result->output, '\n');
    if (lines.size() != sleepTargets().size()) return std::nullopt;
    int count = 0;
    for (const auto& line : lines) count += line == "masked" ? 1 : 0;
    return allOrNone(count, static_cast<int>(lines.size()));
}

}  // namespace vantorel::platform
