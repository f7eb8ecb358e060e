#include "x_event_recorder.h"

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vantorel::testing {

namespace {

std::string modifiers(std::uint16_t state) {
    static const std::pair<std::uint16_t, const char*> names[] = {
        {XCB_MOD_MASK_SHIFT, "Shift"}, {XCB_MOD_MASK_LOCK, "Lock"}, {XCB_MOD_MASK_CONTROL, "Control"},
        {XCB_MOD_MASK_1, "Mod1"},      {XCB_MOD_MASK_2, "Mod2"},    {XCB_MOD_MASK_3, "Mod3"},
        {XCB_MOD_MASK_4, "Mod4"},      {XCB_MOD_MASK_5, "Mod5"}};
    std::string out;
    for (const auto& [mask, name] : names) {
        if (state & mask) out += (out.empty() ? "" : "+") + std::string(name);
    }
    return " [" + out + "]";
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

XEventRecorder::XEventRecorder(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {1,  // override-redirect: no window manager needed
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    window_ = window;
    take();
}

XEventRecorder::~XEventRecorder() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::string XEventRecorder::keysymName(std::uint32_t keysym) {
    switch (keysym) {
        case 0xffeb:
            return "Super_L";
        case 0xffe1:
            return "Shift_L";
        case 0xffe3:
            return "Control_L";
        case 0xffe9:
            return "Alt_L";
        case 0xff0d:
            return "Return";
        case 0xff0a:
            return "Linefeed";
        case 0xff09:
            return "Tab";
        case 0:
            return "NoSymbol";
        default:
            break;
    }
    if (keysym > 0x20 && keysym < 0x7f) return std::string(1, static_cast<char>(keysym));
    char buffer[24];
    if ((keysym & 0xff000000u) == 0x01000000u) {
        std::snprintf(buffer, sizeof buffer, "U+%04X", keysym & 0x00ffffffu);
    } else {
        std::snprintf(buffer, sizeof buffer, "0x%x", keysym);
    }
    return buffer;
}

std::uint32_t XEventRecorder::keysymOf(std::uint8_t keycode) {
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> reply(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr));
    if (!reply || xcb_get_keyboard_mapping_keysyms_length(reply.get()) == 0) return 0;
    return xcb_get_keyboard_mapping_keysyms(reply.get())[0];
}

std::vector<std::uint8_t> XEventRecorder::emptyKeycodes() {
    std::vector<std::uint8_t> out;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> reply(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr));
    if (!reply) return out;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int per = reply->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
        bool empty = true;
        for (int j = 0; j < per; ++j) empty = empty && syms[i * per + j] == 0;
        if (empty) out.push_back(static_cast<std::uint8_t>(setup->min_keycode + i));
    }
    return out;
}

void XEventRecorder::read() {
    while (std::unique_ptr<xcb_generic_event_t, FreeDeleter> event{xcb_poll_for_event(connection_)}) {
        switch (event->response_type & 0x7f) {
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
                // Looked up as the event is handled, as a client does on receipt.
                lines_.push_back(keysymName(keysymOf(key->detail)) +
                                 ((event->response_type & 0x7f) == XCB_KEY_PRESS ? "↓" : "↑"));
                detailed_.push_back(lines_.back() + modifiers(key->state));
                break;
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
                lines_.push_back("button" + std::to_string(button->detail) +
                                 ((event->response_type & 0x7f) == XCB_BUTTON_PRESS ? "↓" : "↑"));
                detailed_.push_back(lines_.back() + " at " + std::to_string(button->root_x) + "," +
                                    std::to_string(button->root_y));
                break;
            }
            case XCB_MOTION_NOTIFY: {
                const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event.get());
                std::string line = "motion " + std::to_string(motion->root_x) + "," + std::to_string(motion->root_y);
                if (motion->state & XCB_BUTTON_MASK_1) line += " Button1";
                lines_.push_back(line);
                detailed_.push_back(line);
                break;
            }
            default:
                break;
        }
    }
}

void XEventRecorder::focus() {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void XEventRecorder::lower() {
    const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, below);
    // Painted black where a window above goes away, so that no stale picture of it stays.
    const std::uint32_t black[] = {xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->black_pixel};
    xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXEL, black);
    xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void XEventRecorder::roundTrip(xcb_connection_t* connection) {
    if (connection) std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

std::vector<std::string> XEventRecorder::take() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    read();
    auto out = std::move(lines_);
    lines_.clear();
    detailed_.clear();
    return out;
}

std::vector<std::string> XEventRecorder::takeDetailed() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    read();
    auto out = std::move(detailed_);
    lines_.clear();
    detailed_.clear();
    return out;
}

}  // namespace vantorel::testing
