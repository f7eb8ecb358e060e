#pragma once
// One input event of the remote viewer and its two wire forms: the long form inside a signalling
// envelope and the compact frame of the "input-realtime" / "input-reliable" data channels. The
// decoders are gates: anything not exactly well formed is refused whole. Pure; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.h"

namespace vantorel::protocol {
class InboundFrame;
}

namespace vantorel::input {

// The parts of one event; NativeRemoteInput names them.
namespace remote_input {

struct Point {
    double x = 0.0;
    double y = 0.0;
    std::optional<std::string> coordinateType;  // "normalized" or "pixels"; absent: normalized
    bool operator==(const Point&) const = default;
};
enum class Button : std::uint8_t { left, right, middle };
enum class Lane : std::uint8_t { realtime, reliable };

struct Process {
    std::int32_t pid = 0;
    bool operator==(const Process&) const = default;
};
struct Bundle {
    std::string bundleId;
    bool operator==(const Bundle&) const = default;
};
using AppTarget = std::variant<Process, Bundle>;

// A refused message: `malformed` when the bytes are not JSON at all.
enum class Failure : std::uint8_t { invalid, malformed };

struct Move {
    Point point;
    bool operator==(const Move&) const = default;
};
struct Down {
    Point point;
    Button button = Button::left;
    bool operator==(const Down&) const = default;
};
struct Up {
    Point point;
    Button button = Button::left;
    bool operator==(const Up&) const = default;
};
struct Click {
    Point point;
    Button button = Button::left;
    int clickCount = 1;
    bool operator==(const Click&) const = default;
};
struct Scroll {
    double dx = 0.0;
    double dy = 0.0;
    std::optional<Point> point;
    bool operator==(const Scroll&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Key {
    std::string key;
    std::vector<std::string> modifiers;  // as received
    bool operator==(const Key&) const = default;
};
struct Screenshot {
    std::optional<std::string> requestId;
    bool operator==(const Screenshot&) const = default;
};
struct Stream {
    bool start = false;
    std::optional<std::uint32_t> display;
    bool operator==(const Stream&) const = default;
};
struct FocusWindow {
    std::string windowId;  // decimal text as received
    std::string requestId;
    std::optional<std::string> bundle;
    std::optional<std::string> name;
    std::optional<std::string> title;
    bool operator==(const FocusWindow&) const = default;
};
struct FocusApp {
    AppTarget target;
    std::string requestId;
    bool operator==(const FocusApp&) const = default;
};
struct OpenApp {
    std::string bundleId;
    std::string requestId;
    bool operator==(const OpenApp&) const = default;
};

using Event =
    std::variant<Move, Down, Up, Click, Scroll, Text, Key, Screenshot, Stream, FocusWindow, FocusApp, OpenApp>;

}  // namespace remote_input

class NativeRemoteInput {
public:
    using Point = remote_input::Point;
    using Button = remote_input::Button;
    using Lane = remote_input::Lane;
    using Process = remote_input::Process;
    using Bundle = remote_input::Bundle;
    using AppTarget = remote_input::AppTarget;
    using Failure = remote_input::Failure;
    using Move = remote_input::Move;
    using Down = remote_input::Down;
    using Up = remote_input::Up;
    using Click = remote_input::Click;
    using Scroll = remote_input::Scroll;
    using Text = remote_input::Text;
    using Key = remote_input::Key;
    using Screenshot = remote_input::Screenshot;
    using Stream = remote_input::Stream;
    using FocusWindow = remote_input::FocusWindow;
    using FocusApp = remote_input::FocusApp;
    using OpenApp = remote_input::OpenApp;
    using Event = remote_input::Event;

    template <typename E>
    requires std::is_constructible_v<Event, E&&> NativeRemoteInput(E&& e) : event(std::forward<E>(e)) {}
    bool operator==(const NativeRemoteInput&) const = default;

    Event event;

    // The seven long type names.
    static const std::unordered_set<std::string_view>& signalingTypes();
    // The compact codes, in the order of the cases.
    static constexpr std::array<std::string_view, 12> kCompactCodes = {"mm", "md", "mu", "cl", "sc", "tx",
                                                                       "ky", "ss", "st", "fw", "fa", "ao"};

    static core::Expected<NativeRemoteInput, Failure> decodeSignaling(std::string_view bytes);
    // The same for a frame the router has read (its reader refuses all that this one's does but the
    // size, which is checked here), without reading the text again.
    static core::Expected<NativeRemoteInput, Failure> decodeSignaling(const protocol::InboundFrame& frame);
    // Whether decodeSignaling(frame) would succeed; a pointer move is checked in place, without
    // building the event (the router only asks whether the frame passes).
    static bool acceptsSignaling(const protocol::InboundFrame& frame);
    static core::Expected<NativeRemoteInput, Failure> decodeDataChannel(std::string_view bytes, Lane lane);

    static bool validPoint(double x, double y, const std::optional<std::string>& coordinateType);
    static bool validKey(std::string_view key, const std::vector<std::string>& modifiers);
    static bool validBundleId(std::string_view text);
};

std::string_view wireName(NativeRemoteInput::Button button);

// Code units the text takes in UTF-16 (the text is well-formed UTF-8).
std::size_t utf16Length(std::string_view utf8);

}  // namespace vantorel::input
