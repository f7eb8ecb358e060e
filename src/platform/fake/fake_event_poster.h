#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/event_poster.h"

namespace vantorel::platform {

// Records every posted event in order.
class FakeEventPoster final : public EventPoster {
public:
    struct Event {
        enum class Kind { move, button, key, text, restore } kind;
        std::int32_t x = 0;  // move
        std::int32_t y = 0;
        PointerButton button = PointerButton::left;  // button
        std::uint16_t virtualKey = 0;                // key
        char32_t scalar = 0;                         // text
        bool down = false;
        bool operator==(const Event&) const = default;
    };

    bool movePointer(std::int32_t x, std::int32_t y) override;
    bool button(PointerButton button, bool down) override;
    bool key(std::uint16_t virtualKey, bool down) override;
    bool typeScalar(char32_t scalar) override;
    bool hasBorrowedKeys() const override { return borrowed; }
    void restoreKeyboard() override;
    bool canPost() override { return available; }
    std::optional<PointerPosition> pointerPosition() override;
    bool isPhysicallyDown(std::uint16_t virtualKey) override { return physicalKeys.contains(virtualKey); }
    bool isPhysicallyDown(PointerButton b) override { return physicalButtons.contains(b); }

    // Short forms for comparisons: "move 10,20", "button 1 down", "key 8 up", "text U+0061", "restore".
    std::vector<std::string> lines() const;

    std::vector<Event> events;
    // Answers of the next posts; false: the event is dropped, as when the display went away.
    bool available = true;
    // Scalars at or above this borrow a spare key.
    char32_t borrowFrom = 0x80;
    bool borrowed = false;
    // Where the pointer is: set by moves, none when the pointer cannot be read.
    std::optional<PointerPosition> pointer = PointerPosition{};
    // Keys and buttons held on the local devices.
    std::set<std::uint16_t> physicalKeys;
    std::set<PointerButton> physicalButtons;
};

}  // namespace vantorel::platform
