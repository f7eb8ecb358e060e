// The main window at rest with a running keep-awake countdown and five reminders ticking each
// second: processor time over a stretch of wall time, beside an empty QQuickWindow redrawn by a
// 1 s timer for the same stretch in the same run (what one redraw a second costs here). The
// software renderer, on an Xvfb of its own, with real-time scheduling.
//   bench_main_window_cpu [seconds=60]
// Prints one JSON report; the goal is a ratio of at most 2.
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "quiet_shell_port.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "state/agent_state.h"
#include "state/power_fakes.h"
#include "supervision/scheduled_task_service.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"

namespace {

using namespace vantorel;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

double cpuMillis() {
    struct timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

struct Spent {
    double cpuPerMinute = 0;
    double framesPerSecond = 0;
};

// Runs the event loop for `seconds`; processor milliseconds per minute spent meanwhile and the
// frames `window` drew per second.
Spent spentWhileRunning(QQuickWindow& window, int seconds) {
    int frames = 0;
    const auto counting = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    const double cpu = cpuMillis();
    const auto wall = SteadyClock::now();
    loop.exec();
    const double wallMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - wall).count();
    const double spent = cpuMillis() - cpu;
    QObject::disconnect(counting);
    return {spent * 60'000.0 / wallMs, frames * 1000.0 / wallMs};
}

}  // namespace

int main(int argc, char** argv) {
    vantorel::testing::OwnXServer desk("1920x1080x24", {});
    if (desk.display().empty()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    qputenv("DISPLAY", QByteArray::fromStdString(desk.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    core::markMainThread();
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;

    // The baseline first: an empty window redrawn once a second.
    Spent bare;
    {
        QQuickWindow empty;
        empty.resize(320, 600);
        empty.show();
        vantorel::testing::waitUntil([&] { return empty.isExposed(); }, 5000);
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &empty, [&] { empty.update(); });
        tick.start(1000);
        vantorel::testing::waitUntil([] { return false; }, 500);
        bare = spentWhileRunning(empty, seconds);
    }

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    auto keepAwake = std::make_shared<state::fakes::FakeKeepAwake>();
    keepAwake->status.active = true;
    keepAwake->status.expiresAt = core::formatIso8601Seconds(clock.wallMillis() + 2 * 3600 * 1000);
    state::AgentState::PowerServices power;
    power.scheduler = &scheduler;
    power.keepAwake = keepAwake;
    state::AgentState state(state::AgentState::Dependencies{config::Config::fromMap({{"APP_ENV", "production"}}),
                                                            "dev-1", "Studio", {}, nullptr, {}, {}, false,
                                                            std::move(power)});
    state.setIsSignedIn(true);
    state.updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::granted,
                            protocol::PermissionState::missing);
    state.setConnectionStatus(state::ConnectionStatus::connected);
    state.updateSession(std::string("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"));
    state.projectPowerState();
    std::vector<supervision::ScheduledTask> tasks;
    for (int i = 0; i < 5; ++i) {
        supervision::ScheduledTask task;
        task.taskId = "5F0C6D2E-0000-4000-8000-00000000000" + std::to_string(i);
        task.firesAt = clock.wallMillis() + (10 + 10 * i) * 60'000;
        task.hint = "Reminder " + std::to_string(i + 1);
        task.appName = "Terminal";
        tasks.push_back(task);
    }
    state.setScheduledTasks(tasks);

    bench::QuietShellPort port({"/home/owner/Projects"}, true);
    ui::ShellNotices notices;
    ui::ShellInterface shell({state, port, notices, scheduler, ui::NamedImages()});
    QQuickWindow window;
    auto* root = shell.createPopoverRoot(true);
    if (!root) return std::fprintf(stderr, "the main window's root did not load\n"), 1;
    root->setParentItem(window.contentItem());
    root->setProperty("visibleHeight", 1040);
    window.resize(320, std::max(1, int(root->implicitHeight())));
    window.show();
    vantorel::testing::waitUntil([&] { return window.isExposed(); }, 5000);
    vantorel::testing::waitUntil([] { return false; }, 1500);
    const std::string countdownBefore = state.caffeineCountdownString();
    const Spent main = spentWhileRunning(window, seconds);

    const Json report{
        {"seconds", seconds},
        {"cpuMsPerMinute",
         {{"mainWindow", main.cpuPerMinute},
          {"emptyWindowWith1sTimer", bare.cpuPerMinute},
          {"ratio", main.cpuPerMinute / bare.cpuPerMinute}}},
        {"framesPerSecond", {{"mainWindow", main.framesPerSecond}, {"emptyWindowWith1sTimer", bare.framesPerSecond}}},
        {"countdownRunning", state.caffeineCountdownRunning()},
        {"countdown", {{"before", countdownBefore}, {"after", state.caffeineCountdownString()}}},
        {"reminders", tasks.size()},
        {"goals", {{"ratio", 2.0}}},
    };
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}
