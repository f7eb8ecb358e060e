// Process entry of the agent.
#include <QGuiApplication>

#include "app/agent_application.h"
#include "app/composition_root.h"
#include "app/configuration.h"
#include "app/startup_report.h"
#include "config/agent_capabilities.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/termination.h"
#include "power/intents/native_power_guardian.h"
#include "power/keepawake/sudoers_setup.h"

int main(int argc, char** argv) {
    // A guardian run ends here, before the application or anything else exists.
    if (const auto status = vantorel::power::NativePowerGuardian::runIfRequested(argc, argv)) return *status;
    auto environment = vantorel::app::processEnvironment();
    // So does the administrator step that pkexec runs as root for lid-closed mode.
    const auto invoker = environment.find("PKEXEC_UID");
    if (const auto status = vantorel::power::keepawake::SudoersHelper::runIfRequested(
            argc, argv, invoker == environment.end() ? nullptr : invoker->second.c_str()))
        return *status;

    // A GUI application for the X clipboard. Without a display, or when the display cannot be
    // reached, Qt's offscreen platform stands in: the clipboard reads empty and refuses writes.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        const auto display = environment.find("DISPLAY");
        qputenv("QT_QPA_PLATFORM", display == environment.end() || display->second.empty() ? "offscreen"
                                                                                           : "xcb;offscreen");
    }
    QGuiApplication app(argc, argv);
    // The agent lives in the tray: closing a window (the folder chooser) never ends it.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName(QStringLiteral("Vantorel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("glenmarsh.com"));
    vantorel::core::markMainThread();

    auto root = vantorel::app::CompositionRoot::build(
        {std::move(environment), vantorel::app::readInformationFile()});
    if (!root) {
        vantorel::core::log("App", "Cannot start: " + root.error());
        return 1;
    }
    vantorel::app::logStartupReport((*root)->config(),
                                    vantorel::config::AgentCapabilities::resolve((*root)->facilities()));

    vantorel::app::AgentApplication agent(**root);
    agent.start();

    vantorel::core::handleTerminationSignals([](int signal) {
        vantorel::core::log("App", signal == 2 ? "Interrupted; quitting" : "Terminated; quitting");
        QCoreApplication::quit();
    });
    const int status = app.exec();
    // The termination steps run before anything is torn down.
    agent.shutdown();
    vantorel::core::log("App", "Stopped");
    return status;
}
