#pragma once
// The active displays as the window system reports them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

struct DisplayInfo {
    uint32_t id = 0;        // stable for as long as the display stays attached
    std::string name;       // the window system's name for it ("eDP-1", "HDMI-1", ...)
    bool isMain = false;
    bool isBuiltIn = false;
    // Frame in the global display space, top-left origin.
    int32_t originX = 0;
    int32_t originY = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double scale = 1.0;     // pixels per point
};

class DisplayList {
public:
    virtual ~DisplayList() = default;
    // In the window system's order; empty when no display can be reached.
    virtual std::vector<DisplayInfo> displays() = 0;
};

// Panel connectors of laptops and tablets: "eDP", "LVDS" and "DSI" at the start of the name.
bool isBuiltInOutputName(std::string_view name);

}  // namespace vantorel::platform
