#pragma once
// The active displays with their geometry and flags, and the display a window lies on. Stateless:
// every call reads the window system afresh. Geometry is in the global display space (origin at
// the top left of the main display, y downwards), the same space window bounds use. Main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/app_payloads.h"

namespace vantorel::platform {
class DisplayList;
}

namespace vantorel::desktop {

struct WindowRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

// One window of the window system's list: its number and, when complete, its bounds.
struct WindowGeometry {
    std::int64_t number = 0;
    std::optional<WindowRect> bounds;
};

class DisplayService {
public:
    // Every window in the window system's order; none when the list cannot be read.
    using WindowListSource = std::function<std::optional<std::vector<WindowGeometry>>()>;

    static constexpr std::size_t kMaxDisplays = 16;

    explicit DisplayService(platform::DisplayList& displays, WindowListSource windows = {});

    // Main display first, then by ascending originX (ties keep the window system's order); logs one line.
    std::vector<protocol::DisplayEntryInfo> getActiveDisplays();
    // The display holding the rectangle's centre; the main display when none does (0 without any display).
    std::uint32_t displayForWindowBounds(const WindowRect& bounds);
    // The display of the window whose number, written in decimal, is exactly `windowId`.
    std::optional<std::uint32_t> displayForWindow(std::string_view windowId);

private:
    platform::DisplayList& displays_;
    WindowListSource windows_;
};

}  // namespace vantorel::desktop
