#include "platform/linux/xtest_event_poster.h"

#include <X11/keysym.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/linux/x11_pointer_location.h"
#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

namespace {

using FreeDeleter = XcbFree;

std::int16_t toCoordinate(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                              std::numeric_limits<std::int16_t>::max()));
}

struct VirtualKey {
    std::uint16_t code;
    std::uint32_t keysym;
};

// The ANSI virtual key codes of the key table and the modifier keys, and what they type here.
constexpr VirtualKey kVirtualKeys[] = {
    {0, XK_a},
    {11, XK_b},
    {8, XK_c},
    {2, XK_d},
    {14, XK_e},
    {3, XK_f},
    {5, XK_g},
    {4, XK_h},
    {34, XK_i},
    {38, XK_j},
    {40, XK_k},
    {37, XK_l},
    {46, XK_m},
    {45, XK_n},
    {31, XK_o},
    {35, XK_p},
    {12, XK_q},
    {15, XK_r},
    {1, XK_s},
    {17, XK_t},
    {32, XK_u},
    {9, XK_v},
    {13, XK_w},
    {7, XK_x},
    {16, XK_y},
    {6, XK_z},
    {29, XK_0},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {23, XK_5},
    {22, XK_6},
    {26, XK_7},
    {28, XK_8},
    {25, XK_9},
    {36, XK_Return},
    {51, XK_BackSpace},
    {117, XK_Delete},
    {48, XK_Tab},
    {53, XK_Escape},
    {49, XK_space},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
    {115, XK_Home},
    {119, XK_End},
    {116, XK_Prior},
    {121, XK_Next},
    {44, XK_slash},
    {47, XK_period},
    {43, XK_comma},
    {27, XK_minus},
    {24, XK_equal},
    {33, XK_bracketleft},
    {30, XK_bracketright},
    {55, XK_Super_L},
    {56, XK_Shift_L},
    {58, XK_Alt_L},
    {59, XK_Control_L},
};

}  // namespace

XTestEventPoster::XTestEventPoster(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}

XTestEventPoster::~XTestEventPoster() {
    // No key stays down and no key stays lent once the poster is gone.
    while (!pressed_.empty()) key(pressed_.begin()->first, false);
    restoreKeyboard();
}

std::optional<std::uint32_t> XTestEventPoster::keysymFor(std::uint16_t virtualKey) {
    for (const VirtualKey& k : kVirtualKeys) {
        if (k.code == virtualKey) return k.keysym;
    }
    return std::nullopt;
}

std::uint32_t XTestEventPoster::keysymForScalar(char32_t scalar) {
    if (scalar == U'\n') return XK_Return;
    if (scalar == U'\t') return XK_Tab;
    if ((scalar >= 0x20 && scalar <= 0x7e) || (scalar >= 0xa0 && scalar <= 0xff)) return scalar;
    return 0x01000000u | static_cast<std::uint32_t>(scalar);
}

const XcbConnection* XTestEventPoster::connection() {
    if (!connection_ || !connection_->isUsable()) {
        // What was pressed or lent through a broken connection cannot be reached any more.
        if (connection_) {
            pressed_.clear();
            borrowed_.clear();
        }
        connection_ = display_ ? display_->connection() : nullptr;
    }
    if (!connection_ || !connection_->hasExtension(&xcb_test_id)) return nullptr;
    return connection_.get();
}

bool XTestEventPoster::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    const XcbConnection* x11 = connection();
    if (!x11) return false;
    xcb_test_fake_input(x11->get(), type, detail, XCB_CURRENT_TIME, x11->screen()->root, x, y, 0);
    return xcb_flush(x11->get()) > 0 && x11->isUsable();
}

bool XTestEventPoster::movePointer(std::int32_t x, std::int32_t y) {
    return fake(XCB_MOTION_NOTIFY, 0, toCoordinate(x), toCoordinate(y));
}

bool XTestEventPoster::button(PointerButton b, bool down) {
    return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(b));
}

bool XTestEventPoster::key(std::uint16_t virtualKey, bool down) {
    if (!down) {
        const auto it = pressed_.find(virtualKey);
        if (it == pressed_.end()) {
            // Left down by someone else (an earlier run): released where the map has it now, never
            // through a key lent for typing.
            const auto keysym = keysymFor(virtualKey);
            const auto map = keysym ? readKeyboardMap() : std::nullopt;
            const auto keycode = map ? map->keycodeFor(*keysym) : std::nullopt;
            return keycode && fake(XCB_KEY_RELEASE, *keycode);
        }
        const std::uint8_t keycode = it->second;
        pressed_.erase(it);
        return fake(XCB_KEY_RELEASE, keycode);
    }
    const auto keysym = keysymFor(virtualKey);
    if (!keysym) return false;
    const auto keycode = keycodeFor(*keysym);
    if (!keycode || !fake(XCB_KEY_PRESS, *keycode)) return false;
    pressed_[virtualKey] = *keycode;
    return true;
}

bool XTestEventPoster::typeScalar(char32_t scalar) {
    const auto keycode = keycodeFor(keysymForScalar(scalar));
    if (!keycode) return false;
    const bool pressed = fake(XCB_KEY_PRESS, *keycode);
    return fake(XCB_KEY_RELEASE, *keycode) && pressed;
}

std::optional<PointerPosition> XTestEventPoster::pointerPosition() {
    const XcbConnection* x11 = connection();
    if (!x11) return std::nullopt;
    return queryPointer(*x11);
}

bool XTestEventPoster::isPhysicallyDown(std::uint16_t virtualKey) {
    const auto keysym = keysymFor(virtualKey);
    if (!keysym) return false;
    const auto map = readKeyboardMap();
    const auto keycode = map ? map->keycodeFor(*keysym) : std::nullopt;
    return keycode && devicesHold(true, *keycode);
}

bool XTestEventPoster::isPhysicallyDown(PointerButton b) { return devicesHold(false, static_cast<std::uint8_t>(b)); }

bool XTestEventPoster::devicesHold(bool key, std::uint8_t detail) {
    const XcbConnection* x11 = connection();
    if (!x11 || !x11->hasExtension(&xcb_input_id)) return false;
    xcb_connection_t* c = x11->get();
    std::unique_ptr<xcb_input_list_input_devices_reply_t, FreeDeleter> list(
        xcb_input_list_input_devices_reply(c, xcb_input_list_input_devices(c), nullptr));
    if (!list) return false;

    // The slaves (attached or floating) of real hardware; their names come in the devices' order.
    std::vector<xcb_input_query_device_state_cookie_t> cookies;
    const xcb_input_device_info_t* devices = xcb_input_list_input_devices_devices(list.get());
    const int count = xcb_input_list_input_devices_devices_length(list.get());
    xcb_str_iterator_t names = xcb_input_list_input_devices_names_iterator(list.get());
    for (int i = 0; i < count; ++i, xcb_str_next(&names)) {
        const std::string_view name =
            names.rem > 0 ? std::string_view(xcb_str_name(names.data), xcb_str_name_length(names.data))
                          : std::string_view();
        const std::uint8_t use = devices[i].device_use;
        if (use != XCB_INPUT_DEVICE_USE_IS_X_EXTENSION_DEVICE && use != XCB_INPUT_DEVICE_USE_IS_X_EXTENSION_KEYBOARD &&
            use != XCB_INPUT_DEVICE_USE_IS_X_EXTENSION_POINTER)
            continue;
        if (name.find("XTEST") != std::string_view::npos) continue;
        cookies.push_back(xcb_input_query_device_state(c, devices[i].device_id));
    }

    bool held = false;
    const std::uint8_t wanted = key ? XCB_INPUT_INPUT_CLASS_KEY : XCB_INPUT_INPUT_CLASS_BUTTON;
    for (const auto cookie : cookies) {
        std::unique_ptr<xcb_input_query_device_state_reply_t, FreeDeleter> state(
            xcb_input_query_device_state_reply(c, cookie, nullptr));
        if (!state || held) continue;
        // Classes follow the header, each starting with its class and its length in bytes; key and
        // button classes carry a count, a pad byte and a 32-byte bit mask.
        const auto* start = reinterpret_cast<const std::uint8_t*>(xcb_input_query_device_state_classes_iterator(state.get()).data);
        const auto* end = reinterpret_cast<const std::uint8_t*>(state.get()) + 32 + std::size_t(state->length) * 4;
        const std::uint8_t* at = start;
        for (int k = 0; k < state->num_classes && end - at >= 2; ++k) {
            const std::uint8_t klass = at[0];
            const std::uint8_t length = at[1];
            if (length < 2 || end - at < length) break;
            if (klass == wanted && length >= 36 && (at[4 + detail / 8] & (1u << (detail % 8))) != 0) held = true;
            at += length;
        }
    }
    return held;
}

void XTestEventPoster::restoreKeyboard() {
    if (borrowed_.empty()) return;
    if (connection_ && connection_->isUsable()) {
        for (const auto& [keycode, keysym] : borrowed_) setKeysym(keycode, XCB_NO_SYMBOL, borrowedPerKeycode_);
        xcb_flush(connection_->get());
    }
    borrowed_.clear();
}

std::optional<XTestEventPoster::KeyboardMap> XTestEventPoster::readKeyboardMap() {
    const XcbConnection* x11 = connection();
    if (!x11) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(x11->get());
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, FreeDeleter> reply(xcb_get_keyboard_mapping_reply(
        x11->get(), xcb_get_keyboard_mapping(x11->get(), setup->min_keycode, count), nullptr));
    if (!reply || reply->keysyms_per_keycode == 0) return std::nullopt;
    KeyboardMap map;
    map.minKeycode = setup->min_keycode;
    map.perKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
}

std::optional<std::uint8_t> XTestEventPoster::KeyboardMap::keycodeFor(std::uint32_t keysym) const {
    for (std::size_t i = 0; i * perKeycode < keysyms.size(); ++i) {
        if (keysyms[i * perKeycode] == keysym) return static_cast<std::uint8_t>(minKeycode + i);
    }
    return std::nullopt;
}

bool XTestEventPoster::KeyboardMap::isEmpty(std::uint8_t keycode) const {
    const std::size_t first = static_cast<std::size_t>(keycode - minKeycode) * perKeycode;
    for (std::size_t j = 0; j < perKeycode && first + j < keysyms.size(); ++j) {
        if (keysyms[first + j] != XCB_NO_SYMBOL) return false;
    }
    return true;
}

std::optional<std::uint8_t> XTestEventPoster::keycodeFor(std::uint32_t keysym) {
    const auto map = readKeyboardMap();
    if (!map) return std::nullopt;
    if (const auto keycode = map->keycodeFor(keysym)) return keycode;

    // A spare keycode: one with no keysym at all, else the next of those already lent.
    std::optional<std::uint8_t> spare;
    const std::size_t count = map->keysyms.size() / map->perKeycode;
    // From the top: low keycodes of evdev maps are the ones layouts fill in later.
    for (std::size_t i = count; i-- > 1;) {
        const auto keycode = static_cast<std::uint8_t>(map->minKeycode + i);
        if (map->isEmpty(keycode) && !borrowed_.contains(keycode)) {
            spare = keycode;
            break;
        }
    }
    if (!spare && !borrowed_.empty()) {
        auto it = borrowed_.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(nextSpare_++ % borrowed_.size()));
        spare = it->first;
    }
    if (!spare) return std::nullopt;
    // Per-keycode width of the restore must match the map the keys were lent from.
    borrowedPerKeycode_ = map->perKeycode;
    if (!setKeysym(*spare, keysym, map->perKeycode)) return std::nullopt;
    borrowed_[*spare] = keysym;
    return spare;
}

bool XTestEventPoster::setKeysym(std::uint8_t keycode, std::uint32_t keysym, std::uint8_t perKeycode) {
    const XcbConnection* x11 = connection_.get();
    if (!x11 || !x11->isUsable() || perKeycode == 0) return false;
    std::vector<xcb_keysym_t> syms(perKeycode, XCB_NO_SYMBOL);
    // The same keysym without and with Shift, so a held Shift cannot change it.
    syms[0] = keysym;
    if (perKeycode > 1) syms[1] = keysym;
    xcb_change_keyboard_mapping(x11->get(), 1, keycode, perKeycode, syms.data());
    return true;
}

}  // namespace vantorel::platform
