// Process entry of the agent.
#include <QApplication>
#include <malloc.h>
#include <memory>
#include <stdexcept>

#include "app/agent_application.h"
#include "app/app_delegate.h"
#include "app/composition_root.h"
#include "app/configuration.h"
#include "app/shell_bindings.h"
#include "coordinator/agent_coordinator.h"
#include "app/single_instance.h"
#include "app/startup_report.h"
#include "config/agent_capabilities.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/paths.h"
#include "core/termination.h"
#include "platform/updater.h"
#include "power/intents/native_power_guardian.h"
#include "power/keepawake/sudoers_setup.h"
#include "state/agent_state.h"
#include "ui/shell_interface.h"
#include "ui/window_drawing.h"

namespace {

bool hasEntry(const std::map<std::string, std::string>& environment, const char* name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
}

// Where the single-instance lock and socket live: the user's runtime folder, else the data folder.
std::filesystem::path instanceFolder(const std::map<std::string, std::string>& environment) {
    if (hasEntry(environment, "XDG_RUNTIME_DIR")) return environment.at("XDG_RUNTIME_DIR");
    return vantorel::core::FolderRules::fromEnvironment(environment).data();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantorel;
    // Blocks of a megabyte or more (frames, the encoder's reference pictures, images) are mapped
    // on their own and unmapped when freed, and a free heap top above a megabyte goes back. Left
    // alone, glibc raises both thresholds to the largest block freed so far (8 and 16 MiB seen
    // here), and a thread arena's top below them is never returned, not even by malloc_trim: the
    // stream's encoder frames stayed resident long after the last viewer.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    // A guardian run ends here, before the application or anything else exists.
    if (const auto status = power::NativePowerGuardian::runIfRequested(argc, argv)) return *status;
    auto environment = app::processEnvironment();
    // So does the administrator step that pkexec runs as root for lid-closed mode.
    const auto invoker = environment.find("PKEXEC_UID");
    if (const auto status = power::keepawake::SudoersHelper::runIfRequested(
            argc, argv, invoker == environment.end() ? nullptr : invoker->second.c_str()))
        return *status;

    // Without a display the interface is drawn offscreen and the agent works on.
    // With an X display that cannot be reached, Qt's offscreen platform stands in as well: the
    // clipboard then reads empty and refuses writes.
    if (!hasEntry(environment, "QT_QPA_PLATFORM")) {
        if (hasEntry(environment, "DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
        else if (!hasEntry(environment, "WAYLAND_DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ui::chooseWindowDrawing();
    QApplication app(argc, argv);
    // Before anything can ask the accessibility bridge about the application.
    ui::exposeMenuWindowsToAccessibility();
    QApplication::setApplicationName(QStringLiteral("Vantorel"));
    QApplication::setOrganizationDomain(QStringLiteral("glenmarsh.com"));
    // Closing the last window leaves the agent running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    core::markMainThread();
    // Before anything that can block (the keyring may wait for its unlock prompt): a signal that
    // comes while the agent starts ends it once it has started, or cuts such a wait short.
    core::handleTerminationSignals([](int signal) {
        core::log("App", signal == 2 ? "Interrupted; quitting" : "Terminated; quitting");
        QCoreApplication::quit();
    });

    bool heldElsewhere = false;
    auto instance = app::SingleInstance::claim(instanceFolder(environment), heldElsewhere);
    if (heldElsewhere) {
        const bool shown = app::SingleInstance::askRunningToReopen(instanceFolder(environment));
        core::log("App", shown ? "Already running; asked it to show its window" : "Already running");
        return 0;
    }

    auto root = app::CompositionRoot::build({std::move(environment), app::readInformationFile()});
    if (!root) {
        core::log("App", "Cannot start: " + root.error());
        return 1;
    }
    app::logStartupReport((*root)->config(), config::AgentCapabilities::resolve((*root)->facilities()));

    // A wiring fault (an inbound message type without a handler) is named here, and nothing starts.
    std::unique_ptr<app::AgentApplication> built;
    try {
        built = std::make_unique<app::AgentApplication>(**root);
    } catch (const std::logic_error& fault) {
        core::log("App", std::string("Cannot start: ") + fault.what());
        return 1;
    }
    app::AgentApplication& agent = *built;
    ui::ShellNotices notices;
    // The menu's clear-data action empties the clipboard's thumbnails, supervision and the local
    // database; cancelling a reminder from the view waits for the job view.
    app::LaterServices later;
    later.clearLocalData = [&agent] { agent.coordinator().clearLocalData(); };
    app::AgentShellPort port(agent, std::move(later));
    app::AgentIntegrationBindings integrationBindings(agent);
    ui::ShellInterface shell(
        {agent.state(), port, notices, (*root)->scheduler(), ui::NamedImages(), nullptr, &integrationBindings});
    app::AgentDelegateServices services(agent);
    app::MessageBoxQuitAlert alert;
    app::AppDelegate delegate({(*root)->scheduler(), agent.state(), services, shell, notices, alert,
                               [] { return std::make_unique<app::TrayStatusItem>(); },
                               [] { return std::make_shared<platform::LoggingUpdater>(); }, ui::NamedImages(),
                               [] { QCoreApplication::quit(); }});
    port.setTerminate([&delegate] { delegate.terminate(); });
    if (instance) {
        QObject::connect(instance.get(), &app::SingleInstance::reopenRequested, &delegate,
                         [&delegate] {
                             core::log("App", "A later start asked to be shown");
                             delegate.applicationShouldHandleReopen(delegate.hasVisibleWindows());
                         });
    }

    // Asked to quit while it was being built: nothing is launched and the loop is not entered
    // (a quit asked for before the loop runs can be lost).
    const bool interrupted = core::terminationRequested();
    if (interrupted) core::log("App", "Asked to quit while starting; quitting");
    else delegate.applicationDidFinishLaunching();
    const int status = interrupted ? 0 : app.exec();
    // A signal ended the loop: the termination steps, with a bounded release of power first.
    if (!delegate.terminated()) {
        if (const auto& dim = agent.state().dimWhenIdleService()) dim->forceRestore();
        agent.shutdown();
    }
    core::log("App", "Stopped");
    return status;
}
