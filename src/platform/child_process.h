#pragma once
// Child processes started with an exact argument list and environment (never through a shell),
// their standard streams wired to given descriptors or the null device.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/unique_fd.h"

class QSocketNotifier;

namespace vantorel::platform {

struct SpawnSpec {
    std::string executable;               // absolute path, also argument 0
    std::vector<std::string> arguments;   // after argument 0
    std::vector<std::string> environment;  // "NAME=value", nothing else is inherited
    int standardInput = -1;               // a descriptor to become 0; -1 for the null device
    int standardOutput = -1;              // a descriptor to become 1; -1 for the null device
    int standardError = -1;               // a descriptor to become 2; -1 for the null device
    // Signal dispositions the child starts with: the defaults, whatever the parent ignores.
};

// The exit code of a wait status: the status of a normal exit, 128 + n (at most 255) for a signal.
int exitCodeOf(int waitStatus);

// Starts the child; the errno of the failure otherwise.
core::Expected<pid_t, int> spawnProcess(const SpawnSpec& spec);

// Blocks until the child ends (retrying interrupted waits) and gives its exit code.
int waitForExitCode(pid_t pid);

// A started child watched from the Qt main thread: onExit runs there once with its exit code.
class WatchedProcess final {
public:
    // Starts the child and watches it through a process descriptor; the errno of the failure.
    static core::Expected<std::unique_ptr<WatchedProcess>, int> start(const SpawnSpec& spec,
                                                                     std::function<void(int exitCode)> onExit);
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    WatchedProcess(pid_t pid, core::UniqueFd pidfd, std::function<void(int)> onExit);
    void reap();

    pid_t pid_;
    core::UniqueFd pidfd_;
    std::function<void(int)> onExit_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool reaped_ = false;
};

struct CommandResult {
    int exitCode = 0;
    std::string output;  // standard output, at most the given limit
};

// Runs a short command to its end, blocking, and reads its standard output. None when it cannot
// be started, writes more than outputLimit bytes, or outlives the time limit (it is killed).
std::optional<CommandResult> runCommand(const SpawnSpec& spec, std::chrono::milliseconds limit,
                                        std::size_t outputLimit = 4096);

}  // namespace vantorel::platform
