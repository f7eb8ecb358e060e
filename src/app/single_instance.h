#pragma once
// One agent per user: the first start holds a lock file and listens on a local socket in the
// user's runtime folder ($XDG_RUNTIME_DIR; the data folder without one). A second start finds the
// lock held, asks the first to show its main window through the socket and exits.

#include <QObject>
#include <filesystem>
#include <memory>

#include "core/unique_fd.h"

class QLocalServer;

namespace vantorel::app {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kLockName = "com.glenmarsh.vantorel.lock";
    static constexpr const char* kSocketName = "com.glenmarsh.vantorel.socket";

    // The lock and the listening socket, or null when another start holds the lock (or the
    // folder cannot be used, which is logged and lets this start run alone).
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder, bool& heldElsewhere);
    // Asks the running agent to reopen; true when it answered.
    static bool askRunningToReopen(const std::filesystem::path& folder, int timeoutMs = 3000);

    ~SingleInstance() override;

signals:
    // A later start asked to be shown.
    void reopenRequested();

private:
    SingleInstance(core::UniqueFd lock, std::unique_ptr<QLocalServer> server);
    core::UniqueFd lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace vantorel::app
