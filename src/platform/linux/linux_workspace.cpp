#include "platform/linux/linux_workspace.h"

#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include "core/log.h"

namespace vantorel::platform {

std::optional<std::filesystem::path> LinuxWorkspace::xdgOpen() {
    // Fixed system folders only: a PATH lookup could pick up a program planted elsewhere.
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(folder) / "xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool LinuxWorkspace::openURL(const std::string& address) {
    if (!isWebAddress(address)) {
        core::log("Workspace", "refused to open an address that is not http or https");
        return false;
    }
    const auto program = xdgOpen();
    if (!program) {
        core::log("Workspace", "xdg-open is not installed");
        return false;
    }
    const bool started = QProcess::startDetached(QString::fromStdString(program->string()),
                                                 QStringList{QString::fromStdString(address)});
    if (!started) core::log("Workspace", "xdg-open could not be started");
    return started;
}

}  // namespace vantorel::platform
