#include "agent_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QStringList>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent_jail.h"
#include "config/config.h"
#include "support/event_loop.h"

namespace vantorel::e2e {

namespace fs = std::filesystem;

namespace {

QString text(const fs::path& path) { return QString::fromStdString(path.string()); }

// Every child of the test goes with it, however the test ends.
void endWithParent(QProcess& process) {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// A session bus of our own: one socket in the runtime folder and no service activation, so no
// second (locked) keyring can be started behind the test's back.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

QString agentBinary() { return qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/src/app/vantorel"); }

AgentSandbox::AgentSandbox()
    : home_(dir_.path() / "home"),
      runtime_(dir_.path() / "runtime"),
      recorder_(dir_.path() / "browser"),
      opened_(dir_.path() / "opened"),
      dataDirs_(dir_.path() / "share") {
    for (const auto& folder : {home_ / ".config", home_ / ".local/share", home_ / ".cache", runtime_, dataDirs_}) {
        fs::create_directories(folder);
    }
    ::chmod(runtime_.c_str(), 0700);
    // The browser: writes the address it was given, nothing else.
    std::ofstream(recorder_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    ::chmod(recorder_.c_str(), 0700);
    if (startBus()) startKeyring();
}

AgentSandbox::~AgentSandbox() {
    for (auto* process : {keyring_.get(), bus_.get()}) {
        if (process == nullptr || process->state() == QProcess::NotRunning) continue;
        process->terminate();
        if (!process->waitForFinished(3000)) process->kill();
        process->waitForFinished(3000);
    }
}

bool AgentSandbox::startBus() {
    const fs::path config = dir_.path() / "bus.conf";
    const fs::path socket = runtime_ / "bus";
    std::string body = kBusConfig;
    body.replace(body.find("@SOCKET@"), 8, socket.string());
    std::ofstream(config) << body;
    bus_ = std::make_unique<QProcess>();
    endWithParent(*bus_);
    bus_->setProcessChannelMode(QProcess::SeparateChannels);
    bus_->start(QStringLiteral("/usr/bin/dbus-daemon"),
                {QStringLiteral("--config-file=") + text(config), QStringLiteral("--nofork"),
                 QStringLiteral("--print-address")});
    QByteArray printed;
    testing::waitUntil(
        [&] {
            printed += bus_->readAllStandardOutput();
            return printed.contains('\n') || bus_->state() == QProcess::NotRunning;
        },
        10'000);
    if (!printed.contains('\n')) {
        problem_ = "dbus-daemon did not start: " + bus_->readAllStandardError().toStdString();
        return false;
    }
    busAddress_ = QString::fromUtf8(printed.left(printed.indexOf('\n'))).trimmed();
    return true;
}

bool AgentSandbox::startKeyring() {
    keyring_ = std::make_unique<QProcess>();
    endWithParent(*keyring_);
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), text(home_));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), text(home_ / ".local/share"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), text(runtime_));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    keyring_->setProcessEnvironment(environment);
    keyring_->setProcessChannelMode(QProcess::MergedChannels);
    keyring_->start(QStringLiteral("/usr/bin/gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                     QStringLiteral("--components=secrets")});
    if (!keyring_->waitForStarted(5000)) {
        busAddress_.clear();
        problem_ = "gnome-keyring-daemon could not be started";
        return false;
    }
    // The login keyring's password; the keyring is created unlocked with it.
    keyring_->write("test");
    keyring_->closeWriteChannel();
    // Ready once it owns the Secret Service name on our bus.
    const QString probe = QStringLiteral("vt-keyring-probe");
    bool owned = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(busAddress_, probe);
        owned = testing::waitUntil(
            [&] {
                return keyring_->state() == QProcess::NotRunning ||
                       bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
            },
            10'000) &&
                keyring_->state() == QProcess::Running;
    }
    QDBusConnection::disconnectFromBus(probe);
    if (!owned) {
        problem_ = "the keyring did not come up: " + keyring_->readAll().toStdString();
        busAddress_.clear();
    }
    return owned;
}

QProcessEnvironment AgentSandbox::agentEnvironment(const testing::DevplaneProcess& devplane, const QString& display,
                                                   const QString& project) const {
    QProcessEnvironment e;
    e.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    e.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    e.insert(QStringLiteral("HOME"), text(home_));
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), text(home_ / ".config"));
    e.insert(QStringLiteral("XDG_DATA_HOME"), text(home_ / ".local/share"));
    e.insert(QStringLiteral("XDG_CACHE_HOME"), text(home_ / ".cache"));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), text(runtime_));
    e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    e.insert(QStringLiteral("DISPLAY"), display);
    // No desktop here names a handler for web addresses (the system's .desktop files are out of
    // sight), so xdg-open hands the address to $BROWSER: the recorder.
    e.insert(QStringLiteral("XDG_DATA_DIRS"), text(dataDirs_));
    e.insert(QStringLiteral("BROWSER"), text(recorder_));
    // What scripts/run exports, with devplane's ports of this run.
    const QString control = devplane.controlURL();
    e.insert(QString::fromLatin1(config::Config::kAppEnv), QStringLiteral("local"));
    e.insert(QString::fromLatin1(config::Config::kSignalingURL), devplane.signalingURL());
    e.insert(QString::fromLatin1(config::Config::kSessionBaseURL), devplane.webURL());
    e.insert(QString::fromLatin1(config::Config::kControlPlaneURL), control);
    e.insert(QString::fromLatin1(config::Config::kIdentityServiceURL), control);
    e.insert(QString::fromLatin1(config::Config::kSecureTokenURL), control);
    e.insert(QString::fromLatin1(config::Config::kDocumentServiceURL), control);
    e.insert(QString::fromLatin1(config::Config::kAnalyticsURL), control);
    e.insert(QString::fromLatin1(config::Config::kFirebaseProjectId), project);
    return e;
}

std::vector<std::string> AgentSandbox::openedAddresses() const {
    std::vector<std::string> out;
    std::istringstream lines(testing::readText(opened_));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

AgentProcess::AgentProcess(const QProcessEnvironment& environment) { start(environment, agentBinary(), {}); }

AgentProcess::AgentProcess(const QProcessEnvironment& environment, const QString& program,
                           const QStringList& arguments)
    : forked_(true) {
    start(environment, program, arguments);
    // Started once the forked agent exists.
    started_ = started_ && testing::waitUntil([&] { return pid() > 0; }, 5000);
}

void AgentProcess::start(const QProcessEnvironment& environment, const QString& program,
                         const QStringList& arguments) {
    endWithParent(process_);
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardInputFile(QProcess::nullDevice());
    QObject::connect(&process_, &QProcess::readyRead, &process_,
                     [this] { output_ += QString::fromUtf8(process_.readAll()); });
    process_.start(program, arguments);
    started_ = process_.waitForStarted(5000);
}

qint64 AgentProcess::pid() const {
    if (process_.state() == QProcess::NotRunning) return -1;
    if (!forked_) return process_.processId();
    return onlyChildOf(process_.processId()).value_or(-1);
}

bool AgentProcess::kill(int timeoutMs) {
    const qint64 agent = pid();
    if (agent > 0) ::kill(pid_t(agent), SIGKILL);
    testing::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
    output();
    return process_.state() == QProcess::NotRunning;
}

AgentProcess::~AgentProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
}

QString AgentProcess::output() {
    output_ += QString::fromUtf8(process_.readAll());
    return output_;
}

bool AgentProcess::waitForOutput(const QString& wanted, int timeoutMs) {
    return testing::waitUntil([&] { return output().contains(wanted); }, timeoutMs);
}

int AgentProcess::interrupt(int timeoutMs) {
    if (process_.state() == QProcess::NotRunning) return -1;
    ::kill(pid_t(pid()), SIGINT);
    return waitForExit(timeoutMs);
}

int AgentProcess::terminate(int timeoutMs) {
    if (process_.state() == QProcess::NotRunning) return -1;
    ::kill(pid_t(pid()), SIGTERM);
    return waitForExit(timeoutMs);
}

int AgentProcess::waitForExit(int timeoutMs) {
    testing::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
    output();
    if (process_.state() != QProcess::NotRunning) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

std::string AgentProcess::ending() const {
    if (process_.state() != QProcess::NotRunning) return "still running";
    if (process_.exitStatus() == QProcess::NormalExit) return "exit " + std::to_string(process_.exitCode());
    // QProcess does not keep the signal; the crash is all it says.
    return "crashed";
}

AccessibilityBus::AccessibilityBus(const QProcessEnvironment& environment) {
    // The launcher reads the desktop's settings schemas, which the agent's data folders leave out.
    auto own = environment;
    own.insert(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share"));
    launcher_.setProcessEnvironment(own);
    launcher_.setProcessChannelMode(QProcess::MergedChannels);
    launcher_.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
    launcher_.waitForStarted(5000);
    // Ready once it owns its name on the session bus (the agent asks for it at start).
    const QString probe = QStringLiteral("vt-a11y-probe");
    {
        QDBusConnection bus =
            QDBusConnection::connectToBus(environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), probe);
        ready_ = testing::waitUntil(
            [&] {
                return launcher_.state() == QProcess::NotRunning ||
                       bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")).value();
            },
            10'000) &&
                 launcher_.state() == QProcess::Running;
    }
    QDBusConnection::disconnectFromBus(probe);
    if (!ready_)
        std::cout << "[AT-SPI] the bus launcher did not come up (state " << int(launcher_.state()) << ", exit "
                  << launcher_.exitCode() << "): " << launcher_.readAll().toStdString() << "\n";
}

AccessibilityBus::~AccessibilityBus() {
    launcher_.terminate();
    if (!launcher_.waitForFinished(3000)) launcher_.kill();
    launcher_.waitForFinished(3000);
}

std::optional<QString> probeInterface(const QProcessEnvironment& environment, const QString& want,
                                      const QString& press) {
    auto own = environment;
    own.insert(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share"));
    // The probe beside this file in the source tree (benchmarks run without VT_SOURCE_DIR).
    const QString source = qEnvironmentVariable("VT_SOURCE_DIR", QStringLiteral(VT_E2E_SOURCE_DIR));
    QStringList arguments{source + QStringLiteral("/tests/e2e/atspi_probe.py"), want};
    if (!press.isEmpty()) arguments << press;
    QProcess probe;
    probe.setProcessEnvironment(own);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!testing::waitUntil([&] { return probe.state() == QProcess::NotRunning; }, 30'000)) {
        probe.kill();
        probe.waitForFinished(3000);
        return std::nullopt;
    }
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

std::string signInThroughInterface(const AgentSandbox& sandbox, const QProcessEnvironment& environment) {
    // Only the sign-in run joins the accessibility bus; later runs do not pay for it.
    auto signInEnvironment = environment;
    signInEnvironment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    AgentProcess agent(signInEnvironment);
    const QString google = QStringLiteral("Continue with Google");
    const auto pressed = probeInterface(signInEnvironment, google, google);
    if (!pressed || !pressed->contains(QStringLiteral("\"pressed\": true"))) {
        return "the sign-in button was not pressed: " + pressed.value_or(QStringLiteral("no probe")).toStdString() +
               "\n" + agent.output().toStdString();
    }
    if (!testing::waitUntil([&] { return !sandbox.openedAddresses().empty(); }, 30'000)) {
        return "the agent opened no sign-in page\n" + agent.output().toStdString();
    }
    const auto page = testing::httpRequest("GET", QString::fromStdString(sandbox.openedAddresses().front()));
    testing::httpRequest("GET", QString::fromUtf8(page.location));
    if (!agent.waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 30'000)) {
        return "the first run did not connect\n" + agent.output().toStdString();
    }
    agent.interrupt();
    return {};
}

}  // namespace vantorel::e2e
