#include "platform/updater.h"

#include "core/log.h"

namespace vantorel::platform {

void LoggingUpdater::startUpdater() {
    core::log("Updater", "Started; updates come with the system's packages, nothing is checked here");
}

void LoggingUpdater::checkForUpdates() {
    core::log("Updater", "Check for updates asked; updates come with the system's packages");
}

}  // namespace vantorel::platform
