#include "platform/display_list.h"
#include "platform/machine_architecture.h"

namespace vantorel::platform {

bool isBuiltInOutputName(std::string_view name) {
    for (std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

bool isArmMachine(std::string_view machine) {
    return machine.starts_with("arm") || machine == "aarch64";
}

}  // namespace vantorel::platform
