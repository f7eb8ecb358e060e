#include "agent_jail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sleep_setting.h"

namespace vantorel::e2e {

namespace fs = std::filesystem;

namespace {

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

void executable(const fs::path& path, const std::string& body) {
    testing::writeText(path, body);
    ::chmod(path.c_str(), 0755);
}

// The password database with this account's home replaced.
std::string passwdWithHome(const fs::path& home) {
    std::ifstream in("/etc/passwd");
    std::ostringstream out;
    const std::string uid = std::to_string(::getuid());
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
        if (fields.size() >= 7 && fields[2] == uid) fields[5] = home.string();
        for (std::size_t i = 0; i < fields.size(); ++i) out << (i ? ":" : "") << fields[i];
        out << "\n";
    }
    return out.str();
}

}  // namespace

AgentJail::AgentJail(fs::path home) : home_(std::move(home)) {
    const fs::path j = dir_.path();
    testing::writeText(j / "passwd", passwdWithHome(home_));
    ::chmod((j / "passwd").c_str(), 0644);
    // The rule the administrator step writes; its content is sudo's business, not the agent's.
    testing::writeText(j / "sudoers.d" / "vadorozi-pmset", "# stand-in\n");
    const fs::path panel = j / "class" / "backlight" / "panel0";
    testing::writeText(panel / "max_brightness", std::to_string(kPanelMaximum) + "\n");
    testing::writeText(panel / "brightness", std::to_string(kPanelStart) + "\n");
    testing::writeText(panel / "type", "raw\n");
    const fs::path battery = j / "class" / "power_supply" / "BAT0";
    testing::writeText(battery / "type", "Battery\n");
    testing::writeText(battery / "status", "Discharging\n");
    testing::writeText(battery / "capacity", "90\n");
    fs::create_directories(j / "units");

    const std::string log = (j / "calls.log").string();
    // sudo that never asks: "-n -l -- command" answers yes, "-n -- command" runs it.
    executable(j / "tools" / "sudo", "#!/bin/sh\n"
                           "echo \"sudo $*\" >> '" + log + "'\n"
                           "[ \"$1\" = -n ] || exit 2\n"
                           "shift\n"
                           "[ \"$1\" = -l ] && exit 0\n"
                           "[ \"$1\" = -- ] || exit 2\n"
                           "shift\n"
                           "exec \"$@\"\n");
    // systemctl's runtime masks and load states of the units named.
    executable(j / "tools" / "systemctl", "#!/bin/sh\n"
                                "echo \"systemctl $*\" >> '" + log + "'\n"
                                "units=/run/systemd/system\n"
                                "case \"$1\" in\n"
                                "mask|unmask)\n"
                                "  action=$1; shift; [ \"$1\" = --runtime ] || exit 1; shift\n"
                                "  for t in \"$@\"; do\n"
                                "    rm -f \"$units/$t\"\n"
                                "    if [ \"$action\" = mask ]; then ln -s /dev/null \"$units/$t\"; fi\n"
                                "  done\n"
                                "  exit 0;;\n"
                                "show)\n"
                                "  shift 3\n"
                                "  for t in \"$@\"; do\n"
                                "    if [ -L \"$units/$t\" ]; then echo masked; else echo loaded; fi\n"
                                "  done\n"
                                "  exit 0;;\n"
                                "esac\n"
                                "exit 1\n");
    // Runs as the namespaces' first process, makes the mounts and becomes the agent (with no
    // environment at all after "--empty-environment").
    executable(j / "enter", "#!/bin/sh\n"
                            "set -e\n"
                            "J='" + j.string() + "'\n"
                            "/usr/bin/mount --bind \"$J/passwd\" /etc/passwd\n"
                            "/usr/bin/mount --bind \"$J/sudoers.d\" /etc/sudoers.d\n"
                            "/usr/bin/mount --bind \"$J/class\" /sys/class\n"
                            "if [ -d /run/systemd ]; then /usr/bin/mount -t tmpfs tmpfs /run/systemd;\n"
                            "else /usr/bin/mount -t tmpfs tmpfs /run; /usr/bin/mkdir /run/systemd; fi\n"
                            "/usr/bin/mkdir /run/systemd/system\n"
                            "/usr/bin/mount --bind \"$J/units\" /run/systemd/system\n"
                            // The stand-ins over /usr/bin, also where the real tools are missing.
                            "if ! /usr/bin/mount -t overlay overlay -o \"lowerdir=$J/tools:/usr/bin\" /usr/bin; then\n"
                            "  /usr/bin/mount --bind \"$J/tools/sudo\" /usr/bin/sudo\n"
                            "  /usr/bin/mount --bind \"$J/tools/systemctl\" /usr/bin/systemctl\n"
                            "fi\n"
                            "if [ \"$1\" = --empty-environment ]; then shift; exec /usr/bin/env -i \"$@\"; fi\n"
                            "exec \"$@\"\n");
}

QString AgentJail::program() const { return QStringLiteral("/usr/bin/unshare"); }

QStringList AgentJail::arguments(const QString& agent, bool emptyEnvironment) const {
    // The forked child is the namespace's first process; it dies with unshare, however that ends.
    QStringList arguments = {QStringLiteral("--mount"),      QStringLiteral("--propagation"),
                             QStringLiteral("private"),      QStringLiteral("--pid"),
                             QStringLiteral("--fork"),       QStringLiteral("--kill-child"),
                             QStringLiteral("--mount-proc"), QStringLiteral("--"),
                             text(dir_.path() / "enter")};
    if (emptyEnvironment) arguments << QStringLiteral("--empty-environment");
    arguments << agent;
    return arguments;
}

fs::path AgentJail::authorityFolder() const {
    return home_ / ".local" / "share" / "com.glenmarsh.vantorel" / "authority";
}

std::optional<int> AgentJail::panelBrightness() const {
    const std::string value = testing::readText(dir_.path() / "class" / "backlight" / "panel0" / "brightness");
    try {
        return std::stoi(value);
    } catch (...) {
        return std::nullopt;
    }
}

int AgentJail::maskedTargets() const {
    int masked = 0;
    for (const auto& target : platform::sleepTargets()) masked += fs::is_symlink(dir_.path() / "units" / target) ? 1 : 0;
    return masked;
}

std::string AgentJail::toolCalls() const { return testing::readText(dir_.path() / "calls.log"); }

std::optional<qint64> onlyChildOf(qint64 pid) {
    const std::string children =
        testing::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream in(children);
    qint64 first = 0;
    if (!(in >> first)) return std::nullopt;
    qint64 second = 0;
    if (in >> second) return std::nullopt;
    return first;
}

}  // namespace vantorel::e2e
