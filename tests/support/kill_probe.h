#pragma once
// Crash tests: start a probe process, wait for the line it prints once it reached the point to
// crash at, and kill it there with SIGKILL.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "platform/child_process.h"

namespace vantorel::testing {

// The probe's first line of standard output ("" when it ended first) and, when that line is
// `expected`, its exit code after SIGKILL (else -1, and the probe is still ended).
struct KilledProbe {
    std::string said;
    int exitCode = -1;
};

inline KilledProbe killAfterLine(const std::string& executable, const std::vector<std::string>& arguments,
                                 const std::string& expected) {
    KilledProbe result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    core::UniqueFd readEnd(pipeFds[0]);
    core::UniqueFd writeEnd(pipeFds[1]);
    platform::SpawnSpec spec;
    spec.executable = executable;
    spec.arguments = arguments;
    spec.standardOutput = writeEnd.get();
    const auto pid = platform::spawnProcess(spec);
    writeEnd = core::UniqueFd();
    if (!pid) return result;
    char c = 0;
    while (result.said.find('\n') == std::string::npos && ::read(readEnd.get(), &c, 1) == 1) result.said += c;
    ::kill(*pid, SIGKILL);
    const int code = platform::waitForExitCode(*pid);
    if (result.said == expected + "\n") result.exitCode = code;
    return result;
}

}  // namespace vantorel::testing
