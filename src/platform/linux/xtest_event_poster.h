#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/event_poster.h"

namespace vantorel::platform {

class XDisplay;
class XcbConnection;

// Posts through the XTest extension of the X display. Virtual key codes become keysyms here and
// keycodes of the keyboard map read at each press; "command" is Super. Text borrows keycodes that
// carry no keysym. The state of the local devices comes from XInput. Main thread only.
class XTestEventPoster final : public EventPoster {
public:
    explicit XTestEventPoster(std::shared_ptr<XDisplay> display);
    ~XTestEventPoster() override;
    XTestEventPoster(const XTestEventPoster&) = delete;
    XTestEventPoster& operator=(const XTestEventPoster&) = delete;

    bool movePointer(std::int32_t x, std::int32_t y) override;
    bool button(PointerButton button, bool down) override;
    bool key(std::uint16_t virtualKey, bool down) override;
    bool typeScalar(char32_t scalar) override;
    bool hasBorrowedKeys() const override { return !borrowed_.empty(); }
    void restoreKeyboard() override;
    bool canPost() override { return connection() != nullptr; }
    std::optional<PointerPosition> pointerPosition() override;
    // From the XInput state of every slave keyboard and pointer except the XTest devices (which
    // carry what was posted, never what a hand holds); false without XInput.
    bool isPhysicallyDown(std::uint16_t virtualKey) override;
    bool isPhysicallyDown(PointerButton button) override;

    // The keysym a virtual key code stands for; none for a code outside the key table.
    static std::optional<std::uint32_t> keysymFor(std::uint16_t virtualKey);
    // The keysym that types this scalar.
    static std::uint32_t keysymForScalar(char32_t scalar);

private:
    struct KeyboardMap {
        std::uint8_t minKeycode = 0;
        std::uint8_t perKeycode = 0;
        std::vector<std::uint32_t> keysyms;
        // The first keycode giving the keysym without any modifier.
        std::optional<std::uint8_t> keycodeFor(std::uint32_t keysym) const;
        bool isEmpty(std::uint8_t keycode) const;
    };

    // The connection posts go through; reconnects only once the held one broke.
    const XcbConnection* connection();
    bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    std::optional<KeyboardMap> readKeyboardMap();
    // A keycode for the keysym: one of the map, or a spare one remapped to it.
    std::optional<std::uint8_t> keycodeFor(std::uint32_t keysym);
    bool setKeysym(std::uint8_t keycode, std::uint32_t keysym, std::uint8_t perKeycode);
    // Whether a device other than the XTest ones reports the key (keycode) or button as down.
    bool devicesHold(bool key, std::uint8_t detail);

    std::shared_ptr<XDisplay> display_;
    std::shared_ptr<const XcbConnection> connection_;
    std::map<std::uint16_t, std::uint8_t> pressed_;   // virtual key -> keycode it went to
    std::map<std::uint8_t, std::uint32_t> borrowed_;  // keycode -> keysym lent to it
    std::uint8_t borrowedPerKeycode_ = 0;
    std::size_t nextSpare_ = 0;
};

}  // namespace vantorel::platform
