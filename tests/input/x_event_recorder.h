#pragma once
// A small X client for the tests: a full-screen window that has the keyboard focus and records the
// key, button and pointer-motion events it receives, as short lines ("Super_L↓", "button1↑",
// "motion 10,20 Button1").

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace vantorel::testing {

class XEventRecorder {
public:
    explicit XEventRecorder(const std::string& display);
    ~XEventRecorder();
    XEventRecorder(const XEventRecorder&) = delete;
    XEventRecorder& operator=(const XEventRecorder&) = delete;

    bool ready() const { return window_ != 0; }
    // Raises the window above every other and gives it the keyboard focus again (after another
    // client's window took them).
    void focus();
    // Puts the window below every other, as a desktop (a window manager keeps the windows it
    // manages below one it does not, however late they come), with a black background.
    void lower();
    // Everything received so far: a round trip first, so every event the server generated before
    // this call is in. (Posters elsewhere must have had their own round trip before.)
    std::vector<std::string> take();
    // The same with what each event carried: key lines end in the modifier state (" [Shift+Mod4]",
    // " []" without any), button lines in the root position (" at 10,20").
    std::vector<std::string> takeDetailed();
    // The keysym column 0 of a keycode holds now.
    std::uint32_t keysymOf(std::uint8_t keycode);
    // Keycodes with no keysym at all.
    std::vector<std::uint8_t> emptyKeycodes();

    static std::string keysymName(std::uint32_t keysym);
    // One round trip on a poster's connection: once it returns, the server has handled every
    // request sent on it before. (Opening or checking a connection makes none.)
    static void roundTrip(xcb_connection_t* connection);

private:
    void read();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::string> detailed_;
};

}  // namespace vantorel::testing
