#include "app/startup_report.h"

#include "config/agent_capabilities.h"
#include "config/config.h"
#include "core/log.h"

namespace vantorel::app {

using config::Config;

std::string configurationLine() {
    return "APP_ENV=" + Config::appEnv() + " SESSION_BASE_URL=" + Config::sessionBaseURL() +
           " SIGNALING_URL=" + Config::signalingURL() + " CONTROL_PLANE_URL=" + Config::controlPlaneURL() +
           " TURN_ENABLED=" + (Config::turnEnabled() ? "true" : "false") +
           " FIREBASE_PROJECT_ID=" + Config::firebaseProjectId() +
           " FIREBASE_API_KEY=" + (Config::firebaseApiKey().empty() ? "(empty)" : "(set)");
}

void logStartupReport() {
    core::log("App", "Configuration: " + configurationLine());
    core::log("App", "Capabilities: " + config::AgentCapabilities::resolve().summary());
}

}  // namespace vantorel::app
