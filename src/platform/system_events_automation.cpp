#include "platform/system_events_automation.h"

namespace vantorel::platform {

std::filesystem::path StandInSystemEventsAutomation::standInFile(const std::filesystem::path& dataFolder) {
    return dataFolder / "permissions" / "system-events-automation";
}

bool StandInSystemEventsAutomation::isPermitted() {
    std::error_code ec;
    return std::filesystem::symlink_status(file_, ec).type() == std::filesystem::file_type::regular;
}

}  // namespace vantorel::platform
