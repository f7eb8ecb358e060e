#pragma once
// The real agent in a mount and process namespace of its own, so that what it reaches through the
// system's fixed paths is the test's:
// - the password database names a private home as the account's home, so the authority folder
//   (power lock, lease store, power journals) is private too;
// - /sys/class holds one display panel (backlight "panel0") and one battery;
// - /etc/sudoers.d holds the lid-closed rule, /usr/bin/sudo and /usr/bin/systemctl are stand-ins
//   (sudo never asks and runs the command; systemctl masks the sleep targets in the runtime unit
//   folder; both laid over /usr/bin, so the real ones need not exist), and that folder,
//   /run/systemd/system, is the test's;
// - /proc shows only the agent and its own children, so no other copy of the agent elsewhere on
//   the machine is taken for one of its own.
// Everything the namespaces see lives in one folder that outlives every agent run.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace vantorel::e2e {

class AgentJail {
public:
    // `home`: what the password database says is this account's home.
    explicit AgentJail(std::filesystem::path home);

    // The program and arguments that run `agent` inside the namespaces (unshare, then a shell that
    // makes the mounts and becomes the agent), with the starter's environment or with none.
    QString program() const;
    QStringList arguments(const QString& agent, bool emptyEnvironment = false) const;

    std::filesystem::path authorityFolder() const;
    // The panel's brightness as the agent left it; none when unreadable.
    std::optional<int> panelBrightness() const;
    static constexpr int kPanelMaximum = 100;
    static constexpr int kPanelStart = 80;
    // How many of the four sleep targets are masked now.
    int maskedTargets() const;
    // The stand-ins' calls, one line each.
    std::string toolCalls() const;

private:
    testing::TempDir dir_;
    std::filesystem::path home_;
};

// The pid of the one child a process has (the agent that unshare forked); none until it exists.
std::optional<qint64> onlyChildOf(qint64 pid);

}  // namespace vantorel::e2e
