#pragma once

#include "platform/display_list.h"

namespace vantorel::platform {

// Connected RandR outputs that drive a CRTC, one display per CRTC (mirrored outputs count once).
// The main display is the RandR primary output, else the first. X has no per-display scale: 1.0.
// Empty without $DISPLAY or without RandR 1.3.
class LinuxDisplayList final : public DisplayList {
public:
    std::vector<DisplayInfo> displays() override;
};

}  // namespace vantorel::platform
