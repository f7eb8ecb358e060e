#pragma once

#include <string>

namespace vantorel::config {
class Config;
struct AgentCapabilities;
}  // namespace vantorel::config

namespace vantorel::app {

// One line with the configuration in use. Secrets are reported only as set or empty.
std::string configurationLine(const config::Config& config);
// Logs the configuration and the capability snapshot.
void logStartupReport(const config::Config& config, const config::AgentCapabilities& capabilities);

}  // namespace vantorel::app
