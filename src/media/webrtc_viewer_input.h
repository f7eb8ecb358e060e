#pragma once
// The viewer's input as the WebRTC service hands it on: the decoded compact frames of the two input
// channels, the input service they go to and the coordinator's roles. The decoder itself belongs to
// the remote-input area above this one; its owner installs it as a function.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/input_payloads.h"

namespace vantorel::media {

enum class ViewerLane : std::uint8_t { realtime, reliable };

struct ViewerPoint {
    double x = 0.0;
    double y = 0.0;
    std::optional<std::string> coordinateType;
};

namespace viewer_input {
struct Move {
    ViewerPoint point;
};
struct Down {
    ViewerPoint point;
    protocol::MouseButton button = protocol::MouseButton::left;
};
struct Up {
    ViewerPoint point;
    protocol::MouseButton button = protocol::MouseButton::left;
};
struct Click {
    ViewerPoint point;
    protocol::MouseButton button = protocol::MouseButton::left;
    int64_t count = 1;
};
struct Scroll {
    double dx = 0.0;
    double dy = 0.0;
    std::optional<ViewerPoint> point;
};
struct Text {
    std::string text;
};
struct Key {
    std::string key;
    std::vector<std::string> modifiers;
};
struct Screenshot {
    std::optional<std::string> requestId;
};
// stream, focusWindow, focusApp and openApp: accepted, counted, not acted on here.
struct NotActedOn {};
}  // namespace viewer_input

using ViewerInput = std::variant<viewer_input::Move, viewer_input::Down, viewer_input::Up, viewer_input::Click,
                                 viewer_input::Scroll, viewer_input::Text, viewer_input::Key,
                                 viewer_input::Screenshot, viewer_input::NotActedOn>;

// Decodes one message of an input channel; none when the frame is refused (bad form or wrong lane).
using ViewerInputDecoder = std::function<std::optional<ViewerInput>(std::string_view bytes, ViewerLane lane)>;

// The input service as the viewer channels reach it. Results (a permission notice when input cannot
// be posted) are not read on this path.
class InputService {
public:
    virtual ~InputService() = default;
    virtual void handleMouseMove(const protocol::InputMouseMovePayload& payload) = 0;
    virtual void handleMouseDown(const protocol::InputMouseDownPayload& payload) = 0;
    virtual void handleMouseUp(const protocol::InputMouseUpPayload& payload) = 0;
    virtual void handleClick(const protocol::InputClickPayload& payload) = 0;
    virtual void handleScroll(const protocol::InputScrollPayload& payload) = 0;
    virtual void handleText(const protocol::InputTextPayload& payload) = 0;
    virtual void handleKey(const protocol::InputKeyPayload& payload) = 0;
    // Lets go of every key and button the remote viewer still holds down.
    virtual void releaseHeldInput() = 0;
};

// The coordinator in its input role. A screenshot request goes to the peer's owner, which answers
// it on the connection the peer belongs to.
class WebRTCInputDelegate {
public:
    virtual ~WebRTCInputDelegate() = default;
    virtual bool isStreamIdleTimerRunning() const = 0;
    virtual void startStreamIdleTimer() = 0;
    virtual InputService* inputService() = 0;
};

}  // namespace vantorel::media
