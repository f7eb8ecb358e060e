#pragma once
// Where the pointer is on the desktop.

#include <cstdint>
#include <optional>

namespace vantorel::platform {

// A point of the global display space, in whole pixels.
struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PointerPosition&) const = default;
};

class PointerLocation {
public:
    virtual ~PointerLocation() = default;
    // Where the pointer is now, top-left origin; none when that cannot be read (no display).
    virtual std::optional<PointerPosition> position() = 0;
};

}  // namespace vantorel::platform
