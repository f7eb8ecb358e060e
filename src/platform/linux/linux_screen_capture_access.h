#pragma once

#include "platform/screen_capture_access.h"

namespace vantorel::platform {

// Grabs one pixel of the root window through MIT-SHM, the way real capture reads the screen.
// False without $DISPLAY, without the extension, or when the server cannot share memory with us.
class LinuxScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    bool preflight() override;
};

}  // namespace vantorel::platform
