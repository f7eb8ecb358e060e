// The agent-hooks window as the menu opens it: the first open builds what the application builds
// (the window and its content on the picker, for a signed-in, registered owner, local evidence read
// from a fixture home with Codex's hooks installed) up to its first frame on screen; later opens
// show the kept window again. Beside it an empty QQuickWindow built, then shown again, the same way
// in the same run. The software renderer, on an Xvfb of its own.
//   bench_agent_hooks_open [opens=15]
// Prints one JSON report.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "quiet_shell_port.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "integrations/integration_fakes.h"
#include "state/agent_state.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"
#include "support/temp_home.h"
#include "ui/agent_integration_sheet.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"
#include "ui/window_drawing.h"

namespace {

using namespace vantorel;
using Json = nlohmann::json;

// Local evidence only: the control plane answers "unavailable" at once.
class LocalServices final : public ui::AgentIntegrationServices {
public:
    explicit LocalServices(std::filesystem::path home) : home_(std::move(home)) {}
    account::AuthService* authService() override { return &auth_; }
    integrations::AgentHookConfiguration configuration() override { return {home_, {}}; }
    integrations::AntigravityPlugin antigravityPlugin() override {
        integrations::AntigravityPlugin plugin;
        plugin.home = home_;
        return plugin;
    }
    QCoro::Task<core::Expected<States, RefreshError>> refresh(account::AuthService&, std::string, std::string,
                                                              std::function<bool()>,
                                                              std::shared_ptr<core::Cancellation>) override {
        co_return core::unexpected(RefreshError::unavailable);
    }
    bool launchApplication(const std::string&) override { return false; }
    void openLink(const std::string&) override {}

private:
    std::filesystem::path home_;
    vantorel::testing::TokenAuth auth_{"owner-1"};
};

// Milliseconds from `show` (which makes or shows the window it returns) to that window's next frame.
double toFirstFrame(const std::function<QQuickWindow*()>& show) {
    bool swapped = false;
    QElapsedTimer timer;
    timer.start();
    QQuickWindow* window = show();
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { swapped = true; },
                                             Qt::QueuedConnection);
    vantorel::testing::waitUntil([&] { return swapped; }, 10'000);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    QObject::disconnect(connection);
    return swapped ? ms : -1;
}

// The first open, then `opens - 1` hides and shows of the same window.
std::vector<double> openings(int opens, const std::function<QQuickWindow*()>& build) {
    std::vector<double> ms;
    QQuickWindow* window = nullptr;
    ms.push_back(toFirstFrame([&] {
        window = build();
        window->show();
        return window;
    }));
    for (int i = 1; i < opens; ++i) {
        window->hide();
        vantorel::testing::waitUntil([] { return false; }, 30);
        ms.push_back(toFirstFrame([&] {
            window->show();
            return window;
        }));
    }
    delete window;
    vantorel::testing::waitUntil([] { return false; }, 30);
    return ms;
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
    const int opens = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;

    vantorel::testing::TempDir home;
    integrations::AgentHookConfiguration{home.path(), {}}.install(
        integrations::AgentHookConfiguration::Client::codex, "dev-1", "vantorel");
    state::AgentState state(state::AgentState::Dependencies{config::Config::fromMap({{"APP_ENV", "production"}}),
                                                            "dev-1", "Studio", {}, nullptr, {}, {}, false, {}});
    state.setIsSignedIn(true);
    state.setIsDeviceRegistered(true);
    core::ManualScheduler scheduler;
    bench::QuietShellPort port({}, false);
    ui::ShellNotices notices;
    LocalServices services(home.path());
    ui::ShellInterface shell({state, port, notices, scheduler, ui::NamedImages(), nullptr, &services});

    // As at launch: the popover's root exists before the menu can open the window, so the process
    // has already laid out text once (its font database is read then, not at this window's first open).
    const std::unique_ptr<QQuickItem> popoverRoot(shell.createPopoverRoot(false));
    if (!popoverRoot) return std::fprintf(stderr, "the popover's root did not load\n"), 1;
    const auto sized = [](QQuickWindow* window) {
        window->resize(565, 530);
        return window;
    };
    // The empty window goes first, so it pays what the process's first Qt Quick window costs.
    const std::vector<double> emptyMs = openings(opens, [&] { return sized(new QQuickWindow()); });
    // As the application builds it on the first use.
    const std::vector<double> sheetMs = openings(opens, [&] {
        auto* window = sized(new QQuickWindow());
        window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint);
        window->setTitle(QStringLiteral("Monitor agents"));
        window->setColor(QColor(19, 19, 19));
        window->setMinimumSize(QSize(480, 360));
        if (auto* root = shell.createAgentHooksRoot()) {
            root->setParent(window);
            root->setParentItem(window->contentItem());
            root->setSize(window->size());
        }
        return window;
    });
    const std::vector<double> laterSheet(sheetMs.begin() + 1, sheetMs.end());
    const std::vector<double> laterEmpty(emptyMs.begin() + 1, emptyMs.end());
    const Json report{
        {"firstOpenMs", {{"agentHooks", sheetMs.front()}, {"emptyWindow", emptyMs.front()},
                         {"ratio", sheetMs.front() / emptyMs.front()}}},
        {"laterOpensMedianMs", {{"agentHooks", bench::median(laterSheet)}, {"emptyWindow", bench::median(laterEmpty)},
                                {"ratio", bench::median(laterSheet) / bench::median(laterEmpty)}}},
        {"opens", opens},
        {"goalRatio", 4},
    };
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}
