#include "app/startup_report.h"

#include "config/agent_capabilities.h"
#include "config/config.h"
#include "core/log.h"

namespace vantorel::app {

std::string configurationLine(const config::Config& c) {
    return "APP_ENV=" + c.appEnv() + " SESSION_BASE_URL=" + c.sessionBaseURL() + " SIGNALING_URL=" + c.signalingURL() +
           " CONTROL_PLANE_URL=" + c.controlPlaneURL() + " TURN_ENABLED=" + (c.turnEnabled() ? "true" : "false") +
           " FIREBASE_PROJECT_ID=" + c.firebaseProjectId() +
           " FIREBASE_API_KEY=" + (c.firebaseApiKey().empty() ? "(empty)" : "(set)");
}

void logStartupReport(const config::Config& config, const config::AgentCapabilities& capabilities) {
    core::log("App", "Configuration: " + configurationLine(config));
    core::log("App", "Capabilities: " + capabilities.summary());
}

}  // namespace vantorel::app
