#pragma once
// The one-time administrator setup of lid-closed mode: a sudoers rule that lets the logged-in user
// run exactly the guardian's sleep switch command lines without a password.
//
// The agent asks for consent through pkexec, which runs a fixed helper (a mode of the agent's own
// executable) with fixed arguments: "<exe> --vantorel-sudoers-install <user>". The helper, as root,
// writes the rule to a temporary file beside the entry, has visudo check it, makes it root 0440
// and renames it into place. Nothing goes through a shell.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "platform/sleep_setting.h"
#include "power/intents/sleep_switch_sudoers_right.h"

namespace vantorel::platform {
struct SpawnSpec;
}

namespace vantorel::power::keepawake {

inline constexpr std::string_view kSudoersHelperFlag = "--vantorel-sudoers-install";

// A short name the rule may carry: non-empty, ASCII letters, digits, ".", "_" and "-" only, not
// beginning with "-".
bool isAcceptableUserName(std::string_view name);

// The logged-in user's short name from the password database; none when it has no entry.
std::optional<std::string> currentUserShortName();

// The rule for the user: one line allowing, as root and without a password, exactly the two
// command lines the guardian runs through sudo. None when the name or a word of those command
// lines is not one a sudoers line can carry unescaped.
std::optional<std::string> sudoersRule(std::string_view userName, const platform::SleepSettingPaths& paths);

// ---- The agent's side ----

struct PrivilegedRun {
    int exitCode = 0;
    std::string output;  // what the run wrote (its standard output)
};

// Runs the command to its end, blocking; the errno when it cannot be started.
using PrivilegedRunner = std::function<core::Expected<PrivilegedRun, int>(const platform::SpawnSpec&)>;

struct SudoersInstall {
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path helper;  // the agent's executable
    PrivilegedRunner run;

    // pkexec, this process's executable and a runner that waits for the prompt to be answered.
    static SudoersInstall system();
};

// The command the install runs for the user (argument 0 of the spec is pkexec).
platform::SpawnSpec sudoersInstallCommand(std::string_view userName, const SudoersInstall& install);

// True when the entry was written. A name that fails the check gives false with nothing run or
// logged. Blocks until the administrator prompt is answered: never on the main thread.
bool installSudoersEntry(std::string_view userName, const SudoersInstall& install);
// For the logged-in user, through pkexec.
bool installSudoersEntry();

// ---- The helper's side (runs as root under pkexec) ----

namespace SudoersHelper {

inline constexpr int kUsage = 64;     // bad command line, or the name is not the invoking account's
inline constexpr int kSoftware = 70;  // the rule could not be written, checked or moved into place

struct Setup {
    std::filesystem::path directory = std::filesystem::path(kSleepSwitchSudoersRule).parent_path();
    std::string name = std::filesystem::path(kSleepSwitchSudoersRule).filename().string();
    std::filesystem::path visudo = "/usr/sbin/visudo";
    platform::SleepSettingPaths paths;  // the guardian's tools, whose command lines the rule allows
    uid_t owner = 0;
    gid_t group = 0;
    // The short name of the account that asked; none refuses every run.
    std::optional<std::string> invoker;

    // The system's folder, tools and root; the invoker is the account of pkexecUid (the value of
    // PKEXEC_UID, which the process entry reads; null when unset).
    static Setup system(const char* pkexecUid);
};

// None when this is not a helper run (argument 1 is not the flag); otherwise the exit status the
// process must end with at once. Explains a failure on standard output.
std::optional<int> runIfRequested(int argc, const char* const* argv, const char* pkexecUid);
std::optional<int> runIfRequested(const std::vector<std::string>& arguments, const Setup& setup);

}  // namespace SudoersHelper

}  // namespace vantorel::power::keepawake
