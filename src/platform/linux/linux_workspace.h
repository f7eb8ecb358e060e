#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/async.h"
#include "platform/workspace.h"

class QProcess;

namespace vantorel::platform {

// Opens addresses with an opener program (xdg-open), started by absolute path with an argument
// list (no shell) and a fixed environment. openURL answers whether the opener started; an opener
// that fails, or that has not finished when its time limit passes (it is then killed), is logged as
// a failure.
class LinuxWorkspace final : public Workspace {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{10'000};
    // What the opener runs with instead of the agent's own PATH: system folders only root can write.
    static constexpr const char* kOpenerPath = "/usr/bin:/bin";

    // `opener`: an absolute path (xdgOpen() in the agent). `environment`: the agent's environment,
    // of which only the session variables in openerEnvironment() are passed on. The time limit is
    // measured on `scheduler`, whose thread (the main thread) must run a Qt event loop.
    LinuxWorkspace(core::Scheduler& scheduler, std::filesystem::path opener,
                   const std::map<std::string, std::string>& environment,
                   std::chrono::milliseconds timeLimit = kTimeLimit);
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    bool openURL(const std::string& address) override;
    bool openClientLink(const std::string& address) override;

    // The absolute path of xdg-open in the system folders, if installed.
    static std::optional<std::filesystem::path> xdgOpen();
    // The opener's whole environment for an agent environment: PATH fixed to kOpenerPath, and of
    // the rest only what reaching the desktop session and the owner's browser needs.
    static std::map<std::string, std::string> openerEnvironment(const std::map<std::string, std::string>& environment);

    // Openers started and not yet finished.
    size_t runningCount() const { return running_.size(); }

private:
    struct Run {
        QProcess* process = nullptr;
        core::TimerHandle limit;
        bool stopped = false;
    };
    bool startOpener(const std::string& address);
    void finished(uint64_t id, int exitCode, bool crashed);
    void stop(uint64_t id);

    core::Scheduler& scheduler_;
    std::filesystem::path opener_;
    std::map<std::string, std::string> environment_;
    std::chrono::milliseconds timeLimit_;
    std::map<uint64_t, Run> running_;
    uint64_t nextId_ = 0;
    core::Liveness liveness_;
};

}  // namespace vantorel::platform
