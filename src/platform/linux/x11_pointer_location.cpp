#include "platform/linux/x11_pointer_location.h"

#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

std::optional<PointerPosition> queryPointer(const XcbConnection& connection) {
    const XcbReply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
        connection.get(), xcb_query_pointer(connection.get(), connection.screen()->root), nullptr));
    if (!reply) return std::nullopt;
    return PointerPosition{reply->root_x, reply->root_y};
}

std::optional<PointerPosition> X11PointerLocation::position() {
    const auto connection = display_ ? display_->connection() : nullptr;
    if (!connection || !connection->isUsable()) return std::nullopt;
    return queryPointer(*connection);
}

}  // namespace vantorel::platform
