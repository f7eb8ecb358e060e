// Process entry of the agent.
#include <QCoreApplication>

#include "app/configuration.h"
#include "app/startup_report.h"
#include "config/agent_capabilities.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/termination.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vantorel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("glenmarsh.com"));
    vantorel::core::markMainThread();

    const auto configuration = vantorel::app::loadConfiguration();
    vantorel::app::logStartupReport(configuration, vantorel::config::AgentCapabilities::resolve());

    vantorel::core::handleTerminationSignals([](int signal) {
        vantorel::core::log("App", signal == 2 ? "Interrupted; quitting" : "Terminated; quitting");
        QCoreApplication::quit();
    });
    const int status = app.exec();
    vantorel::core::log("App", "Stopped");
    return status;
}
