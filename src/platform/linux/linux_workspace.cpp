#include "platform/linux/linux_workspace.h"

#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "core/log.h"
#include "core/scheduler.h"

namespace vantorel::platform {

namespace {

// What a desktop session hands to the programs it starts, and the opener needs to reach it:
// the display server (X or Wayland), the session bus (the desktop's own opener and a running browser
// take the address over D-Bus), the runtime folder (Wayland and bus sockets), the home folder (the
// owner's default-application choices), which desktop this is (xdg-open picks the desktop's opener
// by it), where .desktop files live (browsers installed as snap or flatpak add folders), the
// language, and the owner's own browser ($BROWSER, which xdg-open uses where no desktop handler is
// found). Nothing else of ours (tokens, loader variables) reaches the browser.
constexpr const char* kSessionVariables[] = {
    "DISPLAY",      "WAYLAND_DISPLAY",     "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "HOME",         "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",            "LANG",
    "BROWSER",
};

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

LinuxWorkspace::LinuxWorkspace(core::Scheduler& scheduler, std::filesystem::path opener,
                               const std::map<std::string, std::string>& environment,
                               std::chrono::milliseconds timeLimit)
    : scheduler_(scheduler),
      opener_(std::move(opener)),
      environment_(openerEnvironment(environment)),
      timeLimit_(timeLimit) {}

LinuxWorkspace::~LinuxWorkspace() {
    for (auto& [id, run] : running_) {
        run.limit.cancel();
        // Deleting a running QProcess kills it and waits; nothing is reported any more.
        run.process->disconnect();
        delete run.process;
    }
}

std::optional<std::filesystem::path> LinuxWorkspace::xdgOpen() {
    // Fixed system folders only: a PATH lookup could pick up a program planted elsewhere.
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(folder) / "xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::map<std::string, std::string> LinuxWorkspace::openerEnvironment(
    const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> result;
    for (const char* name : kSessionVariables) {
        if (auto it = environment.find(name); it != environment.end() && !it->second.empty()) {
            result.emplace(name, it->second);
        }
    }
    result["PATH"] = kOpenerPath;
    return result;
}

bool LinuxWorkspace::openURL(const std::string& address) {
    if (!isWebAddress(address)) {
        core::log("Workspace", "refused to open an address that is not http or https");
        return false;
    }
    return startOpener(address);
}

bool LinuxWorkspace::openClientLink(const std::string& address) {
    if (!isClientLink(address)) {
        core::log("Workspace", "refused to open a link that is not a client install link");
        return false;
    }
    return startOpener(address);
}

bool LinuxWorkspace::startOpener(const std::string& address) {
    if (!opener_.is_absolute()) {
        core::log("Workspace", "xdg-open is not installed");
        return false;
    }
    auto* process = new QProcess();
    process->setProgram(text(opener_.string()));
    process->setArguments(QStringList{text(address)});
    QProcessEnvironment environment;
    for (const auto& [name, value] : environment_) environment.insert(text(name), text(value));
    process->setProcessEnvironment(environment);
    // Nothing is read from the opener; pipes nobody drains could stall it (and the browser it starts).
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted()) {
        delete process;
        core::log("Workspace", "xdg-open could not be started");
        return false;
    }

    const uint64_t id = ++nextId_;
    Run& run = running_[id];
    run.process = process;
    QObject::connect(process, &QProcess::finished, process, [this, id](int exitCode, QProcess::ExitStatus status) {
        finished(id, exitCode, status == QProcess::CrashExit);
    });
    run.limit = scheduler_.callAfter(timeLimit_, [this, id, alive = liveness_.token()] {
        if (alive) stop(id);
    });
    return true;
}

void LinuxWorkspace::stop(uint64_t id) {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    it->second.stopped = true;
    // The opener alone: a browser it already started keeps running.
    it->second.process->kill();
}

void LinuxWorkspace::finished(uint64_t id, int exitCode, bool crashed) {
    auto it = running_.find(id);
    if (it == running_.end()) return;
    Run run = it->second;
    running_.erase(it);
    run.limit.cancel();
    if (run.stopped) {
        core::log("Workspace", "xdg-open did not finish within " + std::to_string(timeLimit_.count()) +
                                   " ms and was stopped");
    } else if (crashed) {
        core::log("Workspace", "xdg-open ended abnormally");
    } else if (exitCode != 0) {
        core::log("Workspace", "xdg-open failed with status " + std::to_string(exitCode));
    }
    // Not from inside its own signal.
    run.process->deleteLater();
}

}  // namespace vantorel::platform
