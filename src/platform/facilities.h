#pragma once
// Every operating-system facility the agent reaches, wired in one place.

#include <memory>

#include "platform/accessibility_trust.h"
#include "platform/display_list.h"
#include "platform/full_disk_access.h"
#include "platform/machine_architecture.h"
#include "platform/screen_capture_access.h"

namespace vantorel::platform {

// A null member means the facility is missing; its readers answer as if it said no.
struct Facilities {
    std::shared_ptr<ScreenCaptureAccess> screenCapture;
    std::shared_ptr<AccessibilityTrust> accessibility;
    std::shared_ptr<FullDiskAccess> fullDiskAccess;
    std::shared_ptr<DisplayList> displays;
    std::shared_ptr<MachineArchitecture> machineArchitecture;
};

// The real facilities of this machine (X11 through $DISPLAY, files under the data folder).
Facilities linuxFacilities();

}  // namespace vantorel::platform
