#include "platform/facilities.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/linux_full_disk_access.h"
#include "platform/linux/linux_machine_architecture.h"
#include "platform/linux/linux_screen_capture_access.h"

namespace vantorel::platform {

Facilities linuxFacilities() {
    return Facilities{
        std::make_shared<LinuxScreenCaptureAccess>(),
        std::make_shared<LinuxAccessibilityTrust>(),
        std::make_shared<LinuxFullDiskAccess>(),
        std::make_shared<LinuxDisplayList>(),
        std::make_shared<LinuxMachineArchitecture>(),
    };
}

}  // namespace vantorel::platform
