// The popover, opened from the tray: from asking the window to show to its first frame on screen,
// for the first open and the later ones (median of N), beside an empty QQuickWindow shown the same
// way in the same run (what any Qt Quick window costs here). The software renderer, on an Xvfb of
// its own, with a signed-in, connected state so the control surface and its QR code are drawn.
//   bench_popover_open [opens=20]
// Prints one JSON report.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "quiet_shell_port.h"
#include "app/popover_window.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "state/agent_state.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"
#include "ui/window_drawing.h"

namespace {

using namespace vantorel;
using Json = nlohmann::json;

// Milliseconds from show() to the first frame the window swapped.
double showToFirstFrame(QQuickWindow& window, const std::function<void()>& show) {
    bool swapped = false;
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { swapped = true; },
                                             Qt::QueuedConnection);
    QElapsedTimer timer;
    timer.start();
    show();
    vantorel::testing::waitUntil([&] { return swapped; }, 10'000);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    QObject::disconnect(connection);
    window.hide();
    vantorel::testing::waitUntil([] { return false; }, 30);
    return swapped ? ms : -1;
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
    const int opens = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;

    state::AgentState state(state::AgentState::Dependencies{config::Config::fromMap({{"APP_ENV", "production"}}),
                                                            "dev-1", "Studio", {}, nullptr, {}, {}, false, {}});
    state.setIsSignedIn(true);
    state.updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::granted,
                            protocol::PermissionState::missing);
    state.setConnectionStatus(state::ConnectionStatus::connected);
    state.updateSession(std::string("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"));
    core::ManualScheduler scheduler;
    bench::QuietShellPort port({"/home/owner/Projects"}, false);
    ui::ShellNotices notices;
    ui::ShellInterface shell({state, port, notices, scheduler, ui::NamedImages()});

    // As at launch: the popover and its root exist before the first click.
    app::PopoverWindow popover;
    popover.setRoot(shell.createPopoverRoot(false));
    const QRect icon(1880, 0, 22, 22);
    std::vector<double> popoverMs, emptyMs;
    // The empty window goes first, so it, not the popover, pays what the process's first Qt Quick
    // window costs (in the agent, the main window shown at launch pays it).
    QQuickWindow empty;
    empty.resize(320, 480);
    for (int i = 0; i < opens; ++i) emptyMs.push_back(showToFirstFrame(empty, [&] { empty.show(); }));
    for (int i = 0; i < opens; ++i) popoverMs.push_back(showToFirstFrame(popover, [&] { popover.showAt(icon); }));

    const std::vector<double> laterPopover(popoverMs.begin() + 1, popoverMs.end());
    const std::vector<double> laterEmpty(emptyMs.begin() + 1, emptyMs.end());
    const Json report{
        {"popoverSize", {popover.width(), popover.height()}},
        {"firstOpenMs", {{"popover", popoverMs.front()}, {"emptyWindow", emptyMs.front()},
                         {"ratio", popoverMs.front() / emptyMs.front()}}},
        {"laterOpensMedianMs", {{"popover", bench::median(laterPopover)}, {"emptyWindow", bench::median(laterEmpty)},
                                {"ratio", bench::median(laterPopover) / bench::median(laterEmpty)}}},
        {"opens", opens},
        {"goals", {{"firstRatio", 4.0}, {"laterRatio", 1.5}}},
    };
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}
