#include "platform/linux/xcb_connection.h"

#include <cstdlib>

namespace vantorel::platform {

XcbConnection::XcbConnection() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    int screenNumber = 0;
    connection_ = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(connection_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber) {
            screen_ = it.data;
            break;
        }
    }
}

XcbConnection::~XcbConnection() {
    // xcb_connect hands back an object even when it fails; it must still be released.
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

bool XcbConnection::hasExtension(xcb_extension_t* extension) const {
    if (!isOpen()) return false;
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
    return reply != nullptr && reply->present;
}

}  // namespace vantorel::platform
