#pragma once
// What an input run killed mid-gesture leaves on the X server: a key and the left button held
// through XTest on the run's own connection, then the pointer moved on. The connection stays open,
// as the run left it, until the test ends it.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>

#include "input/x_event_recorder.h"

namespace vantorel::testing {

// The first keycode the server maps to `keysym`, 0 when none does.
inline std::uint8_t keycodeOf(XEventRecorder& recorder, std::uint32_t keysym) {
    for (int k = 8; k < 256; ++k)
        if (recorder.keysymOf(static_cast<std::uint8_t>(k)) == keysym) return static_cast<std::uint8_t>(k);
    return 0;
}

// Presses `keycode` and the left button at (200, 150), then moves the pointer to (640, 480). The
// held key would repeat while the test settles: autorepeat is off on the server until endKilledRun.
inline void holdKeyAndLeftButton(xcb_connection_t* run, std::uint8_t keycode) {
    const std::uint32_t repeatOff[] = {XCB_AUTO_REPEAT_MODE_OFF};
    xcb_change_keyboard_control(run, XCB_KB_AUTO_REPEAT_MODE, repeatOff);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(run)).data->root;
    const auto fake = [&](std::uint8_t type, std::uint8_t detail, std::int16_t px = 0, std::int16_t py = 0) {
        xcb_test_fake_input(run, type, detail, XCB_CURRENT_TIME, root, px, py, 0);
    };
    fake(XCB_MOTION_NOTIFY, 0, 200, 150);
    fake(XCB_KEY_PRESS, keycode);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_MOTION_NOTIFY, 0, 640, 480);
    std::free(xcb_get_input_focus_reply(run, xcb_get_input_focus(run), nullptr));
}

// Puts the server's autorepeat back and closes the run's connection.
inline void endKilledRun(xcb_connection_t* run) {
    const std::uint32_t repeatDefault[] = {XCB_AUTO_REPEAT_MODE_DEFAULT};
    xcb_change_keyboard_control(run, XCB_KB_AUTO_REPEAT_MODE, repeatDefault);
    std::free(xcb_get_input_focus_reply(run, xcb_get_input_focus(run), nullptr));
    xcb_disconnect(run);
}

}  // namespace vantorel::testing
