#include "platform/linux/linux_machine_architecture.h"

#include <sys/utsname.h>

namespace vantorel::platform {

std::string LinuxMachineArchitecture::machine() {
    struct utsname name {};
    if (uname(&name) != 0) return {};
    return name.machine;
}

}  // namespace vantorel::platform
