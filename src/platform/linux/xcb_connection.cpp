#include "platform/linux/xcb_connection.h"

#include <poll.h>

#include <cstdlib>

namespace vantorel::platform {

XcbConnection::XcbConnection(const std::string& displayName) {
    if (displayName.empty()) return;
    int screenNumber = 0;
    connection_ = xcb_connect(displayName.c_str(), &screenNumber);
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

bool XcbConnection::isUsable() const { return isOpen() && xcb_connection_has_error(connection_) == 0; }

bool XcbConnection::isAlive() const {
    if (!isUsable()) return false;
    pollfd socket{xcb_get_file_descriptor(connection_), POLLIN, 0};
    if (poll(&socket, 1, 0) <= 0) return true;  // nothing to read: nothing has changed
    // Something came (or the socket closed): let xcb read it; end of file marks the connection.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    return isUsable();
}

bool XcbConnection::hasExtension(xcb_extension_t* extension) const {
    if (!isUsable()) return false;
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
    return reply != nullptr && reply->present;
}

XDisplay::XDisplay(std::optional<std::string> name) : name_(std::move(name)) {}

std::shared_ptr<const XcbConnection> XDisplay::connection() {
    if (!name_ || name_->empty()) return nullptr;
    std::lock_guard lock(mutex_);
    if (!current_ || !current_->isAlive()) {
        // A probe still holding the broken one keeps it alive until it is done.
        auto fresh = std::make_shared<const XcbConnection>(*name_);
        current_ = fresh->isOpen() ? std::move(fresh) : nullptr;
    }
    return current_;
}

}  // namespace vantorel::platform
