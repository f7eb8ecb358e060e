#pragma once
// Whether this user may run the guardian's sleep switch through sudo without a password: what
// lid-closed mode needs, asked by the keep-awake session and the cloud power controller alike.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/sleep_setting.h"

namespace vantorel::platform {
struct CommandResult;
struct SpawnSpec;
}  // namespace vantorel::platform

namespace vantorel::power {

// The sudoers rule the administrator setup installs for the lid-closed switch. No dot in the
// name: sudo skips included files whose names contain one (the setup's temporaries do).
inline constexpr const char* kSleepSwitchSudoersRule = "/etc/sudoers.d/vadorozi-pmset";

// Whether the logged-in user may really run the guardian's two sleep switch command lines
// through sudo without a password: the rule file must exist and "sudo -n -l <command>" must
// succeed for both (a rule written for another account does not count), and no guardian run may
// have been refused for want of a password since. The answer is kept until the rule file
// changes, so a status read does not start sudo every time.
class SleepSwitchSudoersRight {
public:
    using Runner = std::function<std::optional<platform::CommandResult>(const platform::SpawnSpec& spec,
                                                                        std::chrono::milliseconds limit)>;
    static constexpr std::chrono::milliseconds kLimit{5000};

    SleepSwitchSudoersRight(std::filesystem::path rule = kSleepSwitchSudoersRule,
                            platform::SleepSettingPaths paths = {}, Runner runner = {});
    bool operator()();
    // The guardian's sudo asked for a password although the listing allowed the switch (a later
    // rule without NOPASSWD, "Defaults listpw=always"): the answer is false until the rule file
    // changes.
    void passwordRequired();

    // The listing command for one switch direction; none when the guardian's command has no
    // "--" after sudo's own options.
    static std::optional<platform::SpawnSpec> listCommand(const platform::SleepSettingPaths& paths, bool disableSleep);

private:
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t changedNs = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> stampOf() const;
    bool ask();

    std::filesystem::path rule_;
    platform::SleepSettingPaths paths_;
    Runner runner_;
    std::optional<Stamp> stamp_;
    bool answer_ = false;
};

}  // namespace vantorel::power
