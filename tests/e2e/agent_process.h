#pragma once
// The real `vantorel` binary as a child process, for the product end-to-end test and the start-up
// benchmark: a private home and runtime folder, a private session bus with an unlocked keyring (the
// Secret Service the agent keeps its sign-in in), a browser that only records the addresses it is
// given, and the agent's environment as scripts/run gives it, pointed at one devplane.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/devplane_process.h"
#include "support/temp_home.h"

namespace vantorel::e2e {

// One agent's private world; it outlives every agent run that uses it, so a later run finds the
// sign-in an earlier one stored.
class AgentSandbox {
public:
    AgentSandbox();
    ~AgentSandbox();
    AgentSandbox(const AgentSandbox&) = delete;
    AgentSandbox& operator=(const AgentSandbox&) = delete;

    // The bus and the keyring are up.
    bool ok() const { return !busAddress_.isEmpty(); }
    // What went wrong while setting up, for the failure message.
    const std::string& problem() const { return problem_; }

    // The agent's whole environment (nothing of the test process leaks in).
    QProcessEnvironment agentEnvironment(const testing::DevplaneProcess& devplane, const QString& display,
                                         const QString& project) const;
    // The addresses the agent asked the browser to open, oldest first.
    std::vector<std::string> openedAddresses() const;
    // The agent's home folder (HOME), private to this sandbox.
    const std::filesystem::path& home() const { return home_; }

private:
    bool startBus();
    bool startKeyring();

    testing::TempDir dir_;
    std::filesystem::path home_, runtime_, recorder_, opened_, dataDirs_;
    std::unique_ptr<QProcess> bus_, keyring_;
    QString busAddress_;
    std::string problem_;
};

// One run of the agent binary. It ends with the test process at the latest.
class AgentProcess {
public:
    explicit AgentProcess(const QProcessEnvironment& environment);
    // The agent started through a program that forks it as its only child (unshare --fork).
    AgentProcess(const QProcessEnvironment& environment, const QString& program, const QStringList& arguments);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return started_; }
    // The agent's own process (-1 while a forking starter has not made it yet).
    qint64 pid() const;
    // SIGKILL to the agent, then waits for the run to end; false when it did not end in time.
    bool kill(int timeoutMs = 10'000);
    // Everything the agent logged so far (its log goes to standard error).
    QString output();
    // Waits (running the event loop) until the output contains text.
    bool waitForOutput(const QString& text, int timeoutMs = 15'000);
    // Ctrl-C: SIGINT, then the exit code (-1 when it did not end normally within the time).
    int interrupt(int timeoutMs = 15'000);
    // A session's end: SIGTERM, then the exit code as above.
    int terminate(int timeoutMs = 15'000);
    // Waits for the agent to end by itself: its exit code (-1 when it did not end normally in time).
    int waitForExit(int timeoutMs = 15'000);
    // How the process ended ("exit 0", "signal 11", "still running"), for failure messages.
    std::string ending() const;

private:
    void start(const QProcessEnvironment& environment, const QString& program, const QStringList& arguments);

    QProcess process_;
    QString output_;
    bool started_ = false;
    bool forked_ = false;
};

// The agent binary of this build.
QString agentBinary();

// The accessibility bus of the sandbox's session (the registry starts on it on demand), so the
// agent's interface can be read and pressed as assistive technology does. The agent joins it with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its environment.
class AccessibilityBus {
public:
    explicit AccessibilityBus(const QProcessEnvironment& environment);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;
    bool ready() const { return ready_; }

private:
    QProcess launcher_;
    bool ready_ = false;
};

// Waits (up to 20 s) for an object named `want` in the agent's interface and, with `press`, presses
// the button of that name through its "Press" action: tests/e2e/atspi_probe.py's JSON line
// ({"found", "pressed", "names"}), or none when the probe failed.
std::optional<QString> probeInterface(const QProcessEnvironment& environment, const QString& want,
                                      const QString& press = {});

// The owner's first sign-in on a fresh sandbox, as the benches make it (the sandbox's accessibility
// bus running): an agent run on it, "Continue with Google" pressed through AT-SPI, and the page the agent opens
// followed by hand as a browser would, until the agent connects; the run then ends with Ctrl-C and
// later runs find the sign-in stored. Empty on success, else what went wrong (with the agent's log).
std::string signInThroughInterface(const AgentSandbox& sandbox, const QProcessEnvironment& environment);

}  // namespace vantorel::e2e
