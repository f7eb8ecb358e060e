// The real agent binary, already signed in, against devplane on loopback:
//   - start to connected: from starting the process to devplane recording its signalling session,
//     median of N runs (goal: at most 1.0 s), beside the start of /bin/true measured the same way in
//     the same run (what starting any process costs here);
//   - resident memory (VmRSS from /proc) of a connected agent after S seconds idle, with its tray popover
//     opened once through trayer (goal: at most 120 MB), and its processor time over those S seconds,
//     its own beside that of the children it started (dimming off, audio unchanged: the children's
//     at most the agent's own).
// The agent has a private home, keyring bus and Xvfb of its own (tests/e2e/agent_process.h); the one
// sign-in before the runs is pressed through AT-SPI ("Continue with Google") and follows devplane's
// page by hand, as a browser would.
//   bench_agent_start [runs=10] [idle seconds=60]
// Prints one JSON report.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_process.h"
#include "tray_desk.h"
#include "core/main_thread.h"
#include "helper_paths.h"
#include "process_cpu.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"

namespace {

using namespace vantorel;
using Json = nlohmann::json;

constexpr const char* kProject = "demo-start-bench";
const QString kConnected = QStringLiteral("[AgentState] Connection status → Connected");
const QString kSessionCreated = QStringLiteral("signalling session created for device");

Json summary(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2.0;
    return Json{{"runs", n}, {"medianSeconds", median / 1000.0}, {"minSeconds", ms.front() / 1000.0},
                {"maxSeconds", ms.back() / 1000.0}};
}

// Times one start of /bin/true to its end, as the agent's start is timed (the same event loop polling).
double baselineStartMs() {
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("/bin/true"), {});
    vantorel::testing::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000);
    return double(timer.nsecsElapsed()) / 1e6;
}

int measure(int runs, int idleSeconds) {
    vantorel::testing::DevplaneOptions options;
    options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kProject));
    vantorel::testing::DevplaneProcess devplane(options);
    if (!devplane.ok()) return std::fprintf(stderr, "devplane did not start\n"), 1;
    vantorel::testing::OwnXServer desk("1920x1080x24", {"+extension", "MIT-SHM", "+extension", "XTEST"});
    if (desk.display().empty()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    e2e::AgentSandbox sandbox;
    if (!sandbox.ok()) return std::fprintf(stderr, "%s\n", sandbox.problem().c_str()), 1;
    const auto environment =
        sandbox.agentEnvironment(devplane, QString::fromStdString(desk.display()), QString::fromLatin1(kProject));
    // The one sign-in: the owner presses "Continue with Google" (through AT-SPI); the page the agent
    // then opens answers with the way back to the agent.
    e2e::AccessibilityBus accessibility(environment);
    if (!accessibility.ready()) return std::fprintf(stderr, "the accessibility bus did not start\n"), 1;
    if (const auto problem = e2e::signInThroughInterface(sandbox, environment); !problem.empty()) {
        return std::fprintf(stderr, "%s\n", problem.c_str()), 1;
    }

    std::vector<double> startMs, baselineMs;
    for (int i = 0; i < runs; ++i) {
        baselineMs.push_back(baselineStartMs());
        const auto before = devplane.output().count(kSessionCreated);
        QElapsedTimer timer;
        timer.start();
        e2e::AgentProcess agent(environment);
        if (!vantorel::testing::waitUntil([&] { return devplane.output().count(kSessionCreated) > before; }, 30'000)) {
            return std::fprintf(stderr, "run %d did not connect\n%s\n", i, agent.output().toUtf8().constData()), 1;
        }
        startMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (sandbox.openedAddresses().size() != 1) return std::fprintf(stderr, "a signed-in run asked to sign in\n"), 1;
        agent.interrupt();
    }

    e2e::AgentProcess idle(environment);
    if (!idle.waitForOutput(kConnected, 30'000)) return std::fprintf(stderr, "the idle run did not connect\n"), 1;
    const long connectedKb = bench::statusKilobytes(idle.pid(), "VmRSS");
    // The owner opens the popover once from the tray (trayer docks the icon), then closes it.
    QProcess trayer;
    e2e::startTrayer(trayer, environment);
    bool popoverOpened = false;
    {
        e2e::Desk hand(desk.display());
        std::optional<QRect> panel;
        if (vantorel::testing::waitUntil([&] { return (panel = hand.trayPanel()).has_value(); }, 15'000)) {
            vantorel::testing::waitUntil([] { return false; }, 500);
            hand.click(panel->center(), 1);
            vantorel::testing::waitUntil([] { return false; }, 1000);
            hand.click(panel->center(), 1);
            popoverOpened = true;
        }
    }
    if (!popoverOpened) std::fprintf(stderr, "the icon never docked; measuring without the popover\n");
    const QString statPath = QStringLiteral("/proc/%1/stat").arg(idle.pid());
    // The children's share counts the ended ones (reaped into the agent's figures) and the running
    // ones (a long-lived watcher is never reaped while it runs).
    const auto withLiveChildren = [&](std::optional<bench::ProcStat> stat) {
        if (!stat) return stat;
        const QDir proc(QStringLiteral("/proc"));
        for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            entry.toLongLong(&number);
            if (!number) continue;
            const auto child = bench::readProcStat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (child && child->parent == idle.pid()) stat->childrenCpuSeconds += child->cpuSeconds;
        }
        return stat;
    };
    const auto idleFrom = withLiveChildren(bench::readProcStat(statPath));
    vantorel::testing::waitUntil([] { return false; }, idleSeconds * 1000);
    const auto idleTo = withLiveChildren(bench::readProcStat(statPath));
    const double span = std::max(1, idleSeconds);
    const double ownPercent = idleFrom && idleTo ? 100.0 * (idleTo->cpuSeconds - idleFrom->cpuSeconds) / span : -1;
    const double childrenPercent =
        idleFrom && idleTo ? 100.0 * (idleTo->childrenCpuSeconds - idleFrom->childrenCpuSeconds) / span : -1;
    const long idleKb = bench::statusKilobytes(idle.pid(), "VmRSS");
    idle.interrupt();
    trayer.terminate();
    trayer.waitForFinished(3000);

    const Json report{
        {"startToConnected", summary(startMs)},
        {"baselineProcessStart", summary(baselineMs)},
        {"residentMemory",
         {{"idleSeconds", idleSeconds},
          {"atConnectedMB", double(connectedKb) / 1024.0},
          {"popoverOpenedOnce", popoverOpened},
          {"afterIdleMB", double(idleKb) / 1024.0}}},
        {"idleProcessorPercentOfACore", {{"agent", ownPercent}, {"itsChildren", childrenPercent}}},
        {"goals", {{"startToConnectedMedianSeconds", 1.0}, {"residentMemoryMB", 120}}},
    };
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    core::markMainThread();
    bench::pointHelpersAtThisBuild();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int idleSeconds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 60;
    return measure(runs, idleSeconds);
}
