#pragma once

#include <memory>

#include "platform/screen_capture_access.h"

namespace vantorel::platform {

class XDisplay;

// Grabs one pixel of the root window through MIT-SHM, the way real capture reads the screen.
// False without a reachable display, without the extension, or when the server cannot share
// memory with us.
class LinuxScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    explicit LinuxScreenCaptureAccess(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}
    bool preflight() override;

private:
    std::shared_ptr<XDisplay> display_;
};

}  // namespace vantorel::platform
