#include "platform/fake/fake_event_poster.h"

#include <cstdio>

namespace vantorel::platform {

bool FakeEventPoster::movePointer(std::int32_t x, std::int32_t y) {
    if (!available) return false;
    events.push_back({Event::Kind::move, x, y});
    if (pointer) pointer = PointerPosition{x, y};
    return true;
}

std::optional<PointerPosition> FakeEventPoster::pointerPosition() { return available ? pointer : std::nullopt; }

bool FakeEventPoster::button(PointerButton b, bool down) {
    if (!available) return false;
    Event e{Event::Kind::button};
    e.button = b;
    e.down = down;
    events.push_back(e);
    return true;
}

bool FakeEventPoster::key(std::uint16_t virtualKey, bool down) {
    if (!available) return false;
    Event e{Event::Kind::key};
    e.virtualKey = virtualKey;
    e.down = down;
    events.push_back(e);
    return true;
}

bool FakeEventPoster::typeScalar(char32_t scalar) {
    if (!available) return false;
    Event e{Event::Kind::text};
    e.scalar = scalar;
    events.push_back(e);
    if (scalar >= borrowFrom) borrowed = true;
    return true;
}

void FakeEventPoster::restoreKeyboard() {
    events.push_back({Event::Kind::restore});
    borrowed = false;
}

std::vector<std::string> FakeEventPoster::lines() const {
    std::vector<std::string> out;
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Kind::move:
                out.push_back("move " + std::to_string(e.x) + "," + std::to_string(e.y));
                break;
            case Event::Kind::button:
                out.push_back("button " + std::to_string(static_cast<int>(e.button)) + (e.down ? " down" : " up"));
                break;
            case Event::Kind::key:
                out.push_back("key " + std::to_string(e.virtualKey) + (e.down ? " down" : " up"));
                break;
            case Event::Kind::text: {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(e.scalar));
                out.push_back(std::string("text ") + buffer);
                break;
            }
            case Event::Kind::restore:
                out.push_back("restore");
                break;
        }
    }
    return out;
}

}  // namespace vantorel::platform
