#include "power/intents/native_power_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "authority/native_power_intent_error.h"
#include "authority/native_power_reservation.h"
#include "core/paths.h"
#include "core/private_files.h"
#include "core/unique_fd.h"
#include "platform/child_process.h"
#include "power/native_power_failures.h"

namespace vantorel::power::NativePowerGuardian {

namespace fs = std::filesystem;

namespace {


bool privateOf(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// sudo's words, in the C locale the switch runs in, when -n finds that a password is needed.
constexpr std::string_view kPasswordRequiredText = "a password is required";
// Only the start of what the switch says is looked at.
constexpr std::size_t kErrorTextLimit = 4096;

}  // namespace

Setup Setup::system() { return Setup{core::authorityFolder(), platform::SleepSettingPaths{}}; }

std::optional<int> runIfRequested(int argc, const char* const* argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--vantorel-power-guardian") return std::nullopt;
    return runIfRequested(std::vector<std::string>(argv, argv + argc), Setup::system());
}

std::optional<int> runIfRequested(const std::vector<std::string>& arguments, const Setup& setup) {
    if (arguments.size() < 2 || arguments[1] != "--vantorel-power-guardian") return std::nullopt;
    if (arguments.size() != 3) return kUsage;
    const std::string& mode = arguments[2];
    if (mode != "enable" && mode != "disable") return kUsage;
    if (setup.directory.empty()) return kUsage;

    try {
        validateInheritedFence(setup.directory);
    } catch (const std::exception&) {
        return kSoftware;
    }
    try {
        return supervise(platform::sleepSwitchCommand(setup.paths, mode == "enable"));
    } catch (const std::system_error&) {
        return kSoftware;
    }
}

void validateInheritedFence(const fs::path& directory) {
    using authority::NativePowerIntentError;
    const fs::path standard = directory.lexically_normal();
    std::error_code error;
    const fs::path resolved = fs::canonical(directory, error);
    if (error || resolved.lexically_normal() != standard) fail(NativePowerIntentError::invalid);

    struct stat folder {};
    if (::lstat(standard.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !privateOf(folder))
        fail(NativePowerIntentError::invalid);

    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode) || !privateOf(input) || input.st_nlink != 1)
        fail(NativePowerIntentError::invalid);

    const fs::path lockPath = standard / authority::NativePowerReservation::kFileName;
    struct stat named {};
    if (::lstat(lockPath.c_str(), &named) != 0 || named.st_dev != input.st_dev || named.st_ino != input.st_ino)
        fail(NativePowerIntentError::invalid);

    // The inherited open file holds the lock, so taking it again through it succeeds...
    if (::flock(STDIN_FILENO, LOCK_EX | LOCK_NB) != 0) fail(NativePowerIntentError::invalid);
    // ...while a fresh open of the same file must find it held (a FIFO swapped in meanwhile is refused,
    // not waited on).
    core::UniqueFd folderFd(::open(standard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) fail(NativePowerIntentError::storage);
    auto probe = core::openPrivateFile(folderFd.get(), authority::NativePowerReservation::kFileName);
    if (!probe) fail(NativePowerIntentError::storage);
    if (::flock(probe->get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) fail(NativePowerIntentError::invalid);
}

int supervise(const std::vector<std::string>& command) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);

    platform::SpawnSpec spec;
    spec.executable = command.at(0);
    spec.arguments.assign(command.begin() + 1, command.end());
    spec.environment = platform::sleepSwitchEnvironment();
    // sudo says on its error stream why it refused; without a pipe the reason is simply not known.
    int ends[2] = {-1, -1};
    core::UniqueFd readEnd, writeEnd;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        readEnd = core::UniqueFd(ends[0]);
        writeEnd = core::UniqueFd(ends[1]);
        spec.standardError = writeEnd.get();
    }
    auto pid = platform::spawnProcess(spec);
    writeEnd = core::UniqueFd();
    if (!pid) throw std::system_error(pid.error(), std::generic_category(), "cannot start the sleep switch");
    std::string said;
    if (readEnd) {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (said.size() < kErrorTextLimit) said.append(buffer, std::min<std::size_t>(n, kErrorTextLimit - said.size()));
        }
    }
    const int code = platform::waitForExitCode(*pid);
    if (code != 0 && said.find(kPasswordRequiredText) != std::string::npos) return kPasswordRequired;
    return code;
}

}  // namespace vantorel::power::NativePowerGuardian
