#pragma once
// Guardian mode of the executable: "<exe> --vantorel-power-guardian enable|disable" with the held
// power lock as standard input. It proves the inherited lock is the power lock of the user's
// authority folder, then runs the privileged sleep switch, ignoring hang-up, termination and
// interrupt so that the change completes under the lock even when the application stops.
// The process entry consults it before anything else exists.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sleep_setting.h"

namespace vantorel::power::NativePowerGuardian {

inline constexpr int kUsage = 64;     // a bad command line, or no authority folder
inline constexpr int kSoftware = 70;  // the lock fails its proof, or the switch cannot start
// sudo refused the switch because it wanted a password: the sudoers rule does not (or no longer)
// let this user run it without one, whatever "sudo -n -l" said.
inline constexpr int kPasswordRequired = 77;

struct Setup {
    std::filesystem::path directory;  // the authority folder; empty when the account has none
    platform::SleepSettingPaths paths;

    // The account's authority folder and the system's tools.
    static Setup system();
};

// None when this is not a guardian run (fewer than two arguments, or argument 1 is not the
// flag); otherwise the exit status the process must end with at once.
std::optional<int> runIfRequested(int argc, const char* const* argv);
// The same with another folder and other tools (tests).
std::optional<int> runIfRequested(const std::vector<std::string>& arguments, const Setup& setup);

// Throws authority::NativePowerIntentFailure: invalid (a link in the path, the folder or the
// lock not private to us, standard input not the locked power.lock), storage (power.lock cannot
// be opened again to prove the lock).
void validateInheritedFence(const std::filesystem::path& directory);

// Runs the command (argument 0 is the executable) with the fixed environment, the null device as
// its input and output and a pipe as its error stream, ignoring SIGHUP, SIGTERM and SIGINT
// meanwhile, and waits without a limit. Its exit code (128 + n for signal n, at most 255), or
// kPasswordRequired when it failed saying that a password is required; std::system_error when it
// cannot start.
int supervise(const std::vector<std::string>& command);

}  // namespace vantorel::power::NativePowerGuardian
