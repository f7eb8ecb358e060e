#pragma once

#include <string>

namespace vantorel::app {

// One line with the configuration in use. Secrets are reported only as set or empty.
std::string configurationLine();
// Logs the configuration and the capability snapshot.
void logStartupReport();

}  // namespace vantorel::app
