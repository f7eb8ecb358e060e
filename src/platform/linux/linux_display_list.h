#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/display_list.h"

namespace vantorel::platform {

class XDisplay;
class XcbConnection;

// With RandR 1.5: the RandR monitors, identified by their name atoms. With RandR 1.3 or 1.4: the
// connected outputs that drive a CRTC, one display per CRTC (mirrored outputs count once), identified
// by their output. The main display is the primary one, else the first. X has no per-display scale:
// 1.0. Empty without a reachable display or without RandR 1.3.
//
// The list is read once and kept: a connection of the list's own hears the RandR notifies (screen,
// CRTC, output and resource changes) and the list is read again at the first call after one came,
// or after that connection broke. A call in between costs no round trip to the X server. Monitors
// set by hand (`xrandr --setmonitor`) send no notify: they are seen with the next change that does.
class LinuxDisplayList final : public DisplayList {
public:
    explicit LinuxDisplayList(std::shared_ptr<XDisplay> display);
    ~LinuxDisplayList() override;
    std::vector<DisplayInfo> displays() override;

    // One reading now over the display's shared connection, nothing kept (a one-off look).
    static std::vector<DisplayInfo> read(const std::shared_ptr<XDisplay>& display);
    // One reading over this connection.
    static std::vector<DisplayInfo> read(const XcbConnection& connection);

private:
    // Whether a RandR notify came since the last call (reading what the server sent so far).
    bool changed();

    std::shared_ptr<XDisplay> display_;
    std::mutex mutex_;
    std::unique_ptr<XcbConnection> watch_;
    std::optional<std::vector<DisplayInfo>> kept_;
};

}  // namespace vantorel::platform
