// An X client that owns the CLIPBOARD selection with the targets and bytes a test gives it:
//   vt_x_selection_owner TARGET=FILE ...
// Each target answers with the bytes of its file (large ones through the INCR protocol); TARGETS
// and TIMESTAMP are answered as ICCCM says. Prints "owned" once it holds the selection and exits
// when another client takes it, or on SIGTERM.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    const std::string* data;
    std::size_t sent = 0;
    bool done = false;
};

}  // namespace

int main(int argc, char** argv) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;

    std::map<xcb_atom_t, std::string> targets;
    std::vector<xcb_atom_t> order;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto atom = intern(c, arg.substr(0, eq));
        targets[atom] = std::move(bytes);
        order.push_back(atom);
    }
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targetsAtom = intern(c, "TARGETS");
    const xcb_atom_t timestampAtom = intern(c, "TIMESTAMP");
    const xcb_atom_t incr = intern(c, "INCR");

    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // A real timestamp for the ownership: the server time of a property change on our window.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(c);
    xcb_timestamp_t when = XCB_CURRENT_TIME;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const bool property = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        if (property) when = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        std::free(event);
        if (property) break;
    }
    xcb_set_selection_owner(c, window, clipboard, when);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr), &std::free);
    if (!owner || owner->owner != window) return 3;
    std::printf("owned\n");
    std::fflush(stdout);

    std::vector<Transfer> transfers;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_CLEAR) {
            std::free(event);
            return 0;
        }
        if (type == XCB_SELECTION_REQUEST) {
            const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
            if (request->target == targetsAtom) {
                std::vector<xcb_atom_t> list{targetsAtom, timestampAtom};
                list.insert(list.end(), order.begin(), order.end());
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<uint32_t>(list.size()), list.data());
            } else if (request->target == timestampAtom) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_INTEGER, 32, 1, &when);
            } else if (const auto found = targets.find(request->target); found != targets.end()) {
                const std::string& data = found->second;
                if (data.size() <= kChunk) {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, request->target, 8,
                                        static_cast<uint32_t>(data.size()), data.data());
                } else {
                    // Large data goes in chunks, each after the requestor deleted the one before.
                    const uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &watch);
                    const auto size = static_cast<uint32_t>(data.size());
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, incr, 32, 1, &size);
                    transfers.push_back({request->requestor, property, request->target, &data});
                }
            } else {
                property = XCB_ATOM_NONE;
            }
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            notify.property = property;
            xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
            xcb_flush(c);
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
            for (auto& transfer : transfers) {
                if (transfer.done || notice->window != transfer.requestor || notice->atom != transfer.property ||
                    notice->state != XCB_PROPERTY_DELETE)
                    continue;
                const std::size_t size = std::min(kChunk, transfer.data->size() - transfer.sent);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                                    static_cast<uint32_t>(size), transfer.data->data() + transfer.sent);
                transfer.sent += size;
                // The empty chunk ends the transfer.
                if (size == 0) transfer.done = true;
                xcb_flush(c);
            }
            std::erase_if(transfers, [](const Transfer& t) { return t.done; });
        }
        std::free(event);
    }
    return 0;
}
