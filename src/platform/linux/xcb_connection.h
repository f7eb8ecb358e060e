#pragma once
// A short-lived connection to the X display named by $DISPLAY, closed on destruction.

#include <xcb/xcb.h>

namespace vantorel::platform {

class XcbConnection {
public:
    // Not open when $DISPLAY is unset or the display cannot be reached.
    XcbConnection();
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    bool isOpen() const { return screen_ != nullptr; }
    xcb_connection_t* get() const { return connection_; }
    // The default screen; null when not open.
    xcb_screen_t* screen() const { return screen_; }
    bool hasExtension(xcb_extension_t* extension) const;

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

}  // namespace vantorel::platform
