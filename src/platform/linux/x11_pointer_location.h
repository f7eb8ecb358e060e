#pragma once

#include <memory>
#include <utility>

#include "platform/pointer_location.h"

namespace vantorel::platform {

class XDisplay;
class XcbConnection;

// The pointer as the X server reports it on the default screen's root window.
class X11PointerLocation final : public PointerLocation {
public:
    explicit X11PointerLocation(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}
    std::optional<PointerPosition> position() override;

private:
    std::shared_ptr<XDisplay> display_;
};

// One pointer query on an open connection; none when the server does not answer.
std::optional<PointerPosition> queryPointer(const XcbConnection& connection);

}  // namespace vantorel::platform
