#pragma once
// The window chosen to be shown in the live stream or captured as an image, and the errors of
// showing an application. The desktop services choose and raise the window; the capture service
// follows and captures it; both compare windows by all five fields.

#include <cstdint>
#include <string_view>

namespace vantorel::protocol {

// A rectangle in the global display space, points (origin top-left of the main display, y down).
struct ScreenRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const ScreenRect&) const = default;
};

struct ShowAppWindow {
    std::uint32_t windowID = 0;  // the window system's number of the window
    std::int32_t pid = 0;        // the owning process
    std::uint32_t displayID = 0;
    ScreenRect bounds;           // compared exactly
    bool isHelper = false;       // its title is a helper window's
    bool operator==(const ShowAppWindow&) const = default;
};

enum class ShowAppError : std::uint8_t {
    missingApp,
    missingWindow,
    notVisible,
    windowNotCapturable,
    displayChanged,
    captureFailed,
    streamChanged,
};

// The user-facing description a reply carries.
std::string_view description(ShowAppError error);
// The case's name ("missingApp", ...), for logs.
std::string_view toString(ShowAppError error);

}  // namespace vantorel::protocol
