#pragma once
// Synthetic pointer and keyboard input into the desktop session, as if from the local devices.

#include <cstdint>
#include <optional>

#include "platform/pointer_location.h"

namespace vantorel::platform {

// Pointer buttons by the window system's numbers; the wheel is four more buttons, one click each.
enum class PointerButton : std::uint8_t {
    left = 1,
    middle = 2,
    right = 3,
    wheelUp = 4,
    wheelDown = 5,
    wheelLeft = 6,
    wheelRight = 7,
};

class EventPoster {
public:
    virtual ~EventPoster() = default;

    // Each answers false when the event could not be posted (no display, or nothing to post it with).

    // The pointer to a point of the global display space.
    virtual bool movePointer(std::int32_t x, std::int32_t y) = 0;
    virtual bool button(PointerButton button, bool down) = 0;
    // A key by its virtual key code (the ANSI key codes the input model names keys with). The release
    // goes to the same physical key the press went to, even if the keyboard map changed between; the
    // release of a key this poster did not press (one left down by an earlier run) goes to the key
    // the map gives that code now.
    virtual bool key(std::uint16_t virtualKey, bool down) = 0;
    // One Unicode scalar typed as a press and a release (line feed as Return, tab as Tab). A scalar
    // the keyboard map lacks borrows a spare key, remapped until restoreKeyboard().
    virtual bool typeScalar(char32_t scalar) = 0;
    // Whether keys are still borrowed for typing.
    virtual bool hasBorrowedKeys() const = 0;
    // Puts the borrowed keys back as they were.
    virtual void restoreKeyboard() = 0;

    // Whether synthetic input can be posted now (the display answers and offers it).
    virtual bool canPost() = 0;
    // Where the pointer is now; none when that cannot be read.
    virtual std::optional<PointerPosition> pointerPosition() = 0;
    // Whether a local device (a real keyboard or pointer, never synthetic input) holds the key or
    // button down now; false when the system cannot tell.
    virtual bool isPhysicallyDown(std::uint16_t virtualKey) = 0;
    virtual bool isPhysicallyDown(PointerButton button) = 0;
};

}  // namespace vantorel::platform
