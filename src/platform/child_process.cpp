#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

namespace vantorel::platform {

namespace {

// The argument and environment arrays posix_spawn takes; they point into the spec.
struct Vectors {
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit Vectors(const SpawnSpec& spec) {
        argv.push_back(const_cast<char*>(spec.executable.c_str()));
        for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(const SpawnSpec& spec) {
        int rc = stream(spec.standardInput, 0, O_RDONLY);
        if (rc == 0) rc = stream(spec.standardOutput, 1, O_WRONLY);
        if (rc == 0) rc = stream(spec.standardError, 2, O_WRONLY);
        if (rc != 0) return rc;
        // The child starts with default dispositions and an empty mask, whatever the parent set.
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        sigset_t empty;
        sigemptyset(&empty);
        rc = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes_, &empty);
        if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        return rc;
    }

    int spawn(const SpawnSpec& spec, pid_t& pid) {
        Vectors vectors(spec);
        return ::posix_spawn(&pid, spec.executable.c_str(), &actions_, &attributes_, vectors.argv.data(),
                             vectors.envp.data());
    }

private:
    // dup2 clears close-on-exec on the target, so a descriptor marked close-on-exec in the parent
    // still reaches the child as this stream.
    int stream(int source, int target, int nullMode) {
        if (source < 0) return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", nullMode, 0);
        return ::posix_spawn_file_actions_adddup2(&actions_, source, target);
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

int exitCodeOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return std::min(128 + WTERMSIG(waitStatus), 255);
    return 255;
}

core::Expected<pid_t, int> spawnProcess(const SpawnSpec& spec) {
    if (spec.executable.empty() || spec.executable.front() != '/') return core::unexpected(ENOENT);
    SpawnSetup setup;
    if (int rc = setup.prepare(spec); rc != 0) return core::unexpected(rc);
    pid_t pid = -1;
    if (int rc = setup.spawn(spec, pid); rc != 0) return core::unexpected(rc);
    return pid;
}

int waitForExitCode(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 255;
    }
    return exitCodeOf(status);
}

// ---- Watched process ----

core::Expected<std::unique_ptr<WatchedProcess>, int> WatchedProcess::start(const SpawnSpec& spec,
                                                                          std::function<void(int)> onExit) {
    auto pid = spawnProcess(spec);
    if (!pid) return core::unexpected(pid.error());
    core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!pidfd) {
        const int error = errno;
        // Without a process descriptor the child could not be awaited: end it rather than lose it.
        ::kill(*pid, SIGKILL);
        waitForExitCode(*pid);
        return core::unexpected(error);
    }
    return std::unique_ptr<WatchedProcess>(new WatchedProcess(*pid, std::move(pidfd), std::move(onExit)));
}

WatchedProcess::WatchedProcess(pid_t pid, core::UniqueFd pidfd, std::function<void(int)> onExit)
    : pid_(pid), pidfd_(std::move(pidfd)), onExit_(std::move(onExit)) {
    notifier_ = std::make_unique<QSocketNotifier>(pidfd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { reap(); });
}

WatchedProcess::~WatchedProcess() {
    // This may run inside the notifier's own signal (the exit handler dropped its owner).
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
    // A child still running goes on (a guardian must finish under its lock); it is reaped when it
    // ends if this process is still waiting, else by the system.
    if (!reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, WNOHANG);
    }
}

void WatchedProcess::reap() {
    if (reaped_) return;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return;
    reaped_ = true;
    notifier_->setEnabled(false);
    const int code = done == pid_ ? exitCodeOf(status) : 255;
    if (auto onExit = std::move(onExit_)) onExit(code);
}

// ---- Short commands ----

std::optional<CommandResult> runCommand(const SpawnSpec& spec, std::chrono::milliseconds limit,
                                        std::size_t outputLimit) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    core::UniqueFd readEnd(pipeFds[0]);
    core::UniqueFd writeEnd(pipeFds[1]);

    SpawnSpec withPipe = spec;
    withPipe.standardOutput = writeEnd.get();
    auto pid = spawnProcess(withPipe);
    writeEnd = core::UniqueFd();
    if (!pid) return std::nullopt;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    CommandResult result;
    bool ok = true;
    char buffer[1024];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ok = false;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.output.size() + static_cast<std::size_t>(n) > outputLimit) {
            ok = false;
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    if (!ok) ::kill(*pid, SIGKILL);
    result.exitCode = waitForExitCode(*pid);
    if (!ok) return std::nullopt;
    return result;
}

}  // namespace vantorel::platform
