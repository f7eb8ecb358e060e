#pragma once

#include <memory>

#include "platform/display_list.h"

namespace vantorel::platform {

class XDisplay;

// With RandR 1.5: the RandR monitors, identified by their name atoms. With RandR 1.3 or 1.4: the
// connected outputs that drive a CRTC, one display per CRTC (mirrored outputs count once), identified
// by their output. The main display is the primary one, else the first. X has no per-display scale:
// 1.0. Empty without a reachable display or without RandR 1.3.
class LinuxDisplayList final : public DisplayList {
public:
    explicit LinuxDisplayList(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}
    std::vector<DisplayInfo> displays() override;

private:
    std::shared_ptr<XDisplay> display_;
};

}  // namespace vantorel::platform
