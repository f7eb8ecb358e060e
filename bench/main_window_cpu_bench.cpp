// The main window at rest with a running keep-awake countdown and five reminders ticking each
// second: processor time over a stretch of wall time, beside an empty QQuickWindow of the same
// size whose 1 s timer asks it to update (what the process pays for waking once a second to
// render), and beside that empty window holding one 60x16 square whose colour that timer flips
// (what the process pays for drawing the smallest change once a second: the least any window
// showing a countdown can cost). All run in this process, on one Xvfb of its own, drawn as the
// agent draws its windows, one window shown at a time. The machine is shared and its load drifts,
// so the stretch is cut into slices taken in the order empty, main, square, square, main, empty…;
// each slice builds its side afresh and settles before it is measured, so nothing of one side runs
// during another's.
//   bench_main_window_cpu [seconds=90] [slices=9]
// Prints one JSON report; the goal is a ratio of about 2.5, what the painted countdowns reach. It is
// printed beside the ratio, not checked.
//   bench_main_window_cpu <seconds> main|empty|square
// Shows only that side for `seconds` and prints its processor time: a quiet stretch to attach a
// profiler to (perf record -g -p PID).
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRectangleNode>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>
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
#include "ui/window_drawing.h"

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

// One side of the comparison, built at the start of its slice and gone at its end.
class Side {
public:
    virtual ~Side() = default;
    virtual QQuickWindow& window() = 0;
};

// A square whose colour changes when asked.
class ChangingSquare final : public QQuickItem {
public:
    explicit ChangingSquare(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }
    void change() {
        blue_ = !blue_;
        update();
    }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        auto* node = static_cast<QSGRectangleNode*>(old);
        if (!node) node = window()->createRectangleNode();
        node->setRect(boundingRect());
        node->setColor(blue_ ? Qt::blue : Qt::red);
        return node;
    }

private:
    bool blue_ = false;
};

// The empty window: each second its timer asks it to update or, when it holds the small square,
// changes the square's colour.
class EmptyWindowSide final : public Side {
public:
    EmptyWindowSide(QSize size, bool withSquare) {
        window_.resize(size);
        if (withSquare) {
            square_ = std::make_unique<ChangingSquare>(window_.contentItem());
            square_->setPosition(QPointF(130, 440));
            square_->setSize(QSizeF(60, 16));
        }
        window_.show();
        QObject::connect(&tick_, &QTimer::timeout, &window_, [this] {
            if (square_) square_->change();
            else window_.update();
        });
        tick_.start(1000);
    }
    QQuickWindow& window() override { return window_; }

private:
    QQuickWindow window_;
    std::unique_ptr<ChangingSquare> square_;
    QTimer tick_;
};

class MainWindowSide final : public Side {
public:
    MainWindowSide(core::Clock& clock, core::Scheduler& scheduler) {
        auto keepAwake = std::make_shared<state::fakes::FakeKeepAwake>();
        keepAwake->status.active = true;
        keepAwake->status.expiresAt = core::formatIso8601Seconds(clock.wallMillis() + 2 * 3600 * 1000);
        state::AgentState::PowerServices power;
        power.scheduler = &scheduler;
        power.keepAwake = keepAwake;
        state_ = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
            config::Config::fromMap({{"APP_ENV", "production"}}), "dev-1", "Studio", {}, nullptr, {}, {}, false,
            std::move(power)});
        auto& state = *state_;
        state.setIsSignedIn(true);
        state.updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::granted,
                                protocol::PermissionState::missing);
        state.setConnectionStatus(state::ConnectionStatus::connected);
        state.updateSession(std::string("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"));
        state.projectPowerState();
        std::vector<supervision::ScheduledTask> tasks;
        for (int i = 0; i < kReminders; ++i) {
            supervision::ScheduledTask task;
            task.taskId = "5F0C6D2E-0000-4000-8000-00000000000" + std::to_string(i);
            task.firesAt = clock.wallMillis() + (10 + 10 * i) * 60'000;
            task.hint = "Reminder " + std::to_string(i + 1);
            task.appName = "Terminal";
            tasks.push_back(task);
        }
        state.setScheduledTasks(tasks);
        shell_ = std::make_unique<ui::ShellInterface>(
            ui::ShellServices{state, port_, notices_, scheduler, ui::NamedImages()});
        window_ = std::make_unique<QQuickWindow>();
        root_ = shell_->createPopoverRoot(true);
        if (!root_) return;
        root_->setParentItem(window_->contentItem());
        root_->setProperty("visibleHeight", 1040);
        window_->resize(320, std::max(1, int(root_->implicitHeight())));
        window_->show();
    }
    ~MainWindowSide() override {
        window_.reset();  // takes the root with it before the engine goes
        shell_.reset();
    }
    static constexpr int kReminders = 5;
    bool loaded() const { return root_ != nullptr; }
    QQuickWindow& window() override { return *window_; }
    state::AgentState& state() { return *state_; }

private:
    std::unique_ptr<state::AgentState> state_;
    bench::QuietShellPort port_{{"/home/owner/Projects"}, true};
    ui::ShellNotices notices_;
    std::unique_ptr<ui::ShellInterface> shell_;
    std::unique_ptr<QQuickWindow> window_;
    QQuickItem* root_ = nullptr;
};

// Shows the side's window, lets it settle, then measures it for `seconds`.
Spent measure(Side& side, int seconds) {
    vantorel::testing::waitUntil([&] { return side.window().isExposed(); }, 5000);
    vantorel::testing::waitUntil([] { return false; }, 1500);
    return spentWhileRunning(side.window(), seconds);
}

}  // namespace

int main(int argc, char** argv) {
    vantorel::testing::OwnXServer desk("1920x1080x24", {});
    if (desk.display().empty()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    qputenv("DISPLAY", QByteArray::fromStdString(desk.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    ui::chooseWindowDrawing();
    QGuiApplication app(argc, argv);
    core::markMainThread();
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 90;
    const std::string_view only = argc > 2 && (argv[2] == std::string_view("main") || argv[2] == std::string_view("empty") ||
                                                  argv[2] == std::string_view("square"))
                                      ? argv[2]
                                      : "";
    const int slices = argc > 2 && only.empty() ? std::max(3, std::atoi(argv[2]) / 3 * 3) : 9;
    const int sliceSeconds = std::max(1, seconds / slices);

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    QSize size;
    std::string countdownBefore, countdownAfter;
    bool countdownRunning = true;
    {
        MainWindowSide probe(clock, scheduler);
        if (!probe.loaded()) return std::fprintf(stderr, "the main window's root did not load\n"), 1;
        size = probe.window().size();
    }

    if (!only.empty()) {
        std::unique_ptr<Side> side;
        if (only == "main") side = std::make_unique<MainWindowSide>(clock, scheduler);
        else if (only == "square") side = std::make_unique<EmptyWindowSide>(size, true);
        else side = std::make_unique<EmptyWindowSide>(size, false);
        const Spent spent = measure(*side, seconds);
        std::printf("%s\n", Json{{"side", only},
                                 {"seconds", seconds},
                                 {"cpuMsPerMinute", spent.cpuPerMinute},
                                 {"framesPerSecond", spent.framesPerSecond}}
                                 .dump(2)
                                 .c_str());
        return 0;
    }

    // Processor milliseconds and wall seconds per side, summed over its slices.
    Spent mainSum, emptySum, squareSum;
    Json perSlice = Json::array();
    const auto add = [](Spent& sum, const Spent& spent) {
        sum.cpuPerMinute += spent.cpuPerMinute;
        sum.framesPerSecond += spent.framesPerSecond;
    };
    for (int i = 0; i < slices; ++i) {
        // empty, main, square, then the other way round, and again.
        const int place = (i / 3) % 2 == 0 ? i % 3 : 2 - i % 3;
        Spent spent;
        if (place == 0) {
            EmptyWindowSide side(size, false);
            spent = measure(side, sliceSeconds);
            add(emptySum, spent);
        } else if (place == 1) {
            MainWindowSide side(clock, scheduler);
            if (countdownBefore.empty()) countdownBefore = side.state().caffeineCountdownString();
            spent = measure(side, sliceSeconds);
            countdownAfter = side.state().caffeineCountdownString();
            countdownRunning = countdownRunning && side.state().caffeineCountdownRunning();
            add(mainSum, spent);
        } else {
            EmptyWindowSide side(size, true);
            spent = measure(side, sliceSeconds);
            add(squareSum, spent);
        }
        perSlice.push_back(
            {{"side", place == 0 ? "empty" : place == 1 ? "main" : "square"}, {"cpuMsPerMinute", spent.cpuPerMinute}});
    }
    const double perSide = slices / 3.0;
    const Spent main{mainSum.cpuPerMinute / perSide, mainSum.framesPerSecond / perSide};
    const Spent bare{emptySum.cpuPerMinute / perSide, emptySum.framesPerSecond / perSide};
    const Spent square{squareSum.cpuPerMinute / perSide, squareSum.framesPerSecond / perSide};

    const Json report{
        {"seconds", sliceSeconds * slices / 3},
        {"slices", perSlice},
        {"windowSize", {size.width(), size.height()}},
        {"cpuMsPerMinute",
         {{"mainWindow", main.cpuPerMinute},
          {"emptyWindowWith1sTimer", bare.cpuPerMinute},
          {"ratio", main.cpuPerMinute / bare.cpuPerMinute},
          {"emptyWindowWithChangingSquare", square.cpuPerMinute},
          {"squareRatio", square.cpuPerMinute / bare.cpuPerMinute}}},
        {"framesPerSecond",
         {{"mainWindow", main.framesPerSecond},
          {"emptyWindowWith1sTimer", bare.framesPerSecond},
          {"emptyWindowWithChangingSquare", square.framesPerSecond}}},
        {"countdownRunning", countdownRunning},
        {"countdown", {{"before", countdownBefore}, {"after", countdownAfter}}},
        {"reminders", MainWindowSide::kReminders},
        {"goals", {{"ratio", 2.5}}},
    };
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}
