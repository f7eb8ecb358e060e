#include "power/intents/sleep_switch_sudoers_right.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/child_process.h"

namespace vantorel::power {

SleepSwitchSudoersRight::SleepSwitchSudoersRight(std::filesystem::path rule, platform::SleepSettingPaths paths,
                                                 Runner runner)
    : rule_(std::move(rule)), paths_(std::move(paths)), runner_(std::move(runner)) {
    if (!runner_) {
        runner_ = [](const platform::SpawnSpec& spec, std::chrono::milliseconds limit) {
            return platform::runCommand(spec, limit);
        };
    }
}

std::optional<platform::SpawnSpec> SleepSwitchSudoersRight::listCommand(const platform::SleepSettingPaths& paths,
                                                                        bool disableSleep) {
    const auto command = platform::sleepSwitchCommand(paths, disableSleep);
    const auto separator = std::find(command.begin(), command.end(), "--");
    if (command.empty() || separator == command.end()) return std::nullopt;
    platform::SpawnSpec spec;
    spec.executable = paths.sudo.string();
    // -n: never prompt; -l with a command: exit 0 only when that exact command line is allowed.
    spec.arguments = {"-n", "-l"};
    spec.arguments.insert(spec.arguments.end(), separator, command.end());
    spec.environment = platform::sleepSwitchEnvironment();
    return spec;
}

std::optional<SleepSwitchSudoersRight::Stamp> SleepSwitchSudoersRight::stampOf() const {
    struct stat info {};
    if (::stat(rule_.c_str(), &info) != 0) return std::nullopt;
    Stamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return stamp;
}

bool SleepSwitchSudoersRight::ask() {
    for (const bool disableSleep : {true, false}) {
        const auto spec = listCommand(paths_, disableSleep);
        if (!spec) return false;
        const auto result = runner_(*spec, kLimit);
        if (!result || result->exitCode != 0) return false;
    }
    return true;
}

bool SleepSwitchSudoersRight::operator()() {
    const auto stamp = stampOf();
    if (!stamp) {
        stamp_.reset();
        answer_ = false;
        return false;
    }
    if (stamp_ && *stamp_ == *stamp) return answer_;
    answer_ = ask();
    stamp_ = stamp;
    return answer_;
}

void SleepSwitchSudoersRight::passwordRequired() {
    stamp_ = stampOf();
    answer_ = false;
}

}  // namespace vantorel::power
