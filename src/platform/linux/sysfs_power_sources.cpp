#include <fstream>
#include <string>
#include <system_error>

#include "platform/power_sources.h"

namespace vantorel::platform {

bool SysfsPowerSources::hasPowerSource() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "class" / "power_supply", error)) {
        std::ifstream typeFile(entry.path() / "type");
        std::string type;
        if (std::getline(typeFile, type) && type == "Battery") return true;
    }
    return false;
}

}  // namespace vantorel::platform
