#include "input/native_remote_input.h"

#include <cmath>
#include <initializer_list>

#include "core/json.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "protocol/envelope.h"

namespace vantorel::input {

namespace {

using core::json::sameName;
using core::json::Type;
using core::json::Value;
using Failure = NativeRemoteInput::Failure;

// Unwinds the shared decoder at the first violation; caught at the decoders' face.
struct Refused {};

[[noreturn]] void refuse() { throw Refused{}; }

constexpr double kMaxScroll = 32'768.0;
constexpr double kMaxPixels = 131'072.0;
constexpr std::size_t kMaxTextUnits = 4'096;

bool hasControl(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

bool validPointIn(double x, double y, std::optional<std::string_view> coordinateType) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    if (!coordinateType || *coordinateType == "normalized") return x >= 0 && x <= 1 && y >= 0 && y <= 1;
    if (*coordinateType == "pixels") {
        return x >= -kMaxPixels && x <= kMaxPixels && y >= -kMaxPixels && y <= kMaxPixels;
    }
    return false;
}

// Compact codes and long names of the events, by case index.
enum class Kind : std::uint8_t {
    move,
    down,
    up,
    click,
    scroll,
    text,
    key,
    screenshot,
    stream,
    focusWindow,
    focusApp,
    openApp
};

std::optional<Kind> kindOf(protocol::MessageType type) {
    using protocol::MessageType;
    switch (type) {
        case MessageType::inputMouseMove: return Kind::move;
        case MessageType::inputMouseDown: return Kind::down;
        case MessageType::inputMouseUp: return Kind::up;
        case MessageType::inputClick: return Kind::click;
        case MessageType::inputScroll: return Kind::scroll;
        case MessageType::inputText: return Kind::text;
        case MessageType::inputKey: return Kind::key;
        default: return std::nullopt;
    }
}

std::optional<Kind> kindOfLong(std::string_view type) {
    const auto known = protocol::messageTypeFromWire(type);
    return known ? kindOf(*known) : std::nullopt;
}

std::optional<Kind> kindOfCode(std::string_view code) {
    for (std::size_t i = 0; i < NativeRemoteInput::kCompactCodes.size(); ++i) {
        if (NativeRemoteInput::kCompactCodes[i] == code) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

class Decoder {
public:
    Decoder(Value object, bool compact) : object_(object), compact_(compact) {}

    NativeRemoteInput decode(Kind kind) {
        using R = NativeRemoteInput;
        const std::initializer_list<std::string_view> none = {};
        const std::initializer_list<std::string_view> coordinate = {"coordinateType"};
        const auto pointOptional = compact_ ? none : coordinate;
        switch (kind) {
            case Kind::move:
                fields({"x", "y"}, pointOptional);
                return R::Move{point()};
            case Kind::down:
            case Kind::up: {
                fields({"x", "y", buttonName()}, pointOptional);
                const R::Point p = point();
                const R::Button b = button();
                if (kind == Kind::down) return R::Down{p, b};
                return R::Up{p, b};
            }
            case Kind::click: {
                fields({"x", "y", buttonName(), compact_ ? "c" : "clickCount"}, pointOptional);
                const double count = number(compact_ ? "c" : "clickCount");
                if (!integral(count) || count < 1 || count > 4) refuse();
                const R::Point p = point();
                return R::Click{p, button(), static_cast<int>(count)};
            }
            case Kind::scroll: {
                if (compact_) {
                    fields({"dx", "dy"}, {"x", "y"});
                } else {
                    fields({"dx", "dy"}, {"x", "y", "coordinateType"});
                }
                R::Scroll scroll;
                scroll.dx = number("dx");
                scroll.dy = number("dy");
                if (std::fabs(scroll.dx) > kMaxScroll || std::fabs(scroll.dy) > kMaxScroll) refuse();
                const bool hasX = find("x").has_value();
                const bool hasY = find("y").has_value();
                if (hasX != hasY) refuse();
                if (!hasX && find("coordinateType")) refuse();
                if (hasX) scroll.point = point();
                return scroll;
            }
            case Kind::text: {
                const std::string_view name = compact_ ? "v" : "text";
                fields({name}, none);
                const std::string_view text = string(name);
                if (utf16Length(text) > kMaxTextUnits) refuse();
                return R::Text{std::string(text)};
            }
            case Kind::key: {
                const std::string_view keyName = compact_ ? "k" : "keyCode";
                const std::string_view modifiersName = compact_ ? "m" : "modifiers";
                fields({keyName, modifiersName}, none);
                R::Key key;
                key.key = std::string(string(keyName));
                const Value list = member(modifiersName);
                if (!list.isArray()) refuse();
                for (const Value element : list.elements()) {
                    if (!element.isString()) refuse();
                    key.modifiers.emplace_back(element.string());
                }
                if (!R::validKey(key.key, key.modifiers)) refuse();
                return key;
            }
            case Kind::screenshot: {
                if (!compact_) refuse();
                fields({}, {"rid"});
                R::Screenshot shot;
                if (find("rid")) shot.requestId = requestId();
                return shot;
            }
            case Kind::stream: {
                if (!compact_) refuse();
                fields({"v"}, {"d"});
                const std::string_view verb = string("v");
                if (verb != "start" && verb != "stop") refuse();
                R::Stream stream;
                stream.start = verb == "start";
                if (find("d")) {
                    if (!stream.start) refuse();
                    const double d = number("d");
                    if (!integral(d) || d < 1 || d > 4'294'967'295.0) refuse();
                    stream.display = static_cast<std::uint32_t>(d);
                }
                return stream;
            }
            case Kind::focusWindow: {
                if (!compact_) refuse();
                fields({"w", "rid"}, {"b", "n", "title"});
                R::FocusWindow focus;
                focus.requestId = requestId();
                focus.windowId = std::string(string("w"));
                if (!validWindowId(focus.windowId)) refuse();
                if (find("b")) focus.bundle = bundleId();
                if (find("n")) {
                    const std::string_view name = string("n");
                    const std::size_t units = utf16Length(name);
                    if (units < 1 || units > kMaxTextUnits) refuse();
                    focus.name = std::string(name);
                }
                if (find("title")) {
                    const std::string_view title = string("title");
                    if (utf16Length(title) > kMaxTextUnits) refuse();
                    focus.title = std::string(title);
                }
                return focus;
            }
            case Kind::focusApp: {
                if (!compact_) refuse();
                fields({"rid"}, {"p", "b"});
                const std::string rid = requestId();
                const bool hasP = find("p").has_value();
                const bool hasB = find("b").has_value();
                if (hasP == hasB) refuse();
                if (hasB) return R::FocusApp{R::Bundle{bundleId()}, rid};
                const double p = number("p");
                if (!integral(p) || p < 1 || p > 2'147'483'647.0) refuse();
                return R::FocusApp{R::Process{static_cast<std::int32_t>(p)}, rid};
            }
            case Kind::openApp: {
                if (!compact_) refuse();
                fields({"b", "rid"}, none);
                const std::string rid = requestId();
                return R::OpenApp{bundleId(), rid};
            }
        }
        refuse();
    }

    // As decode(Kind::move) succeeding, reading each member once and copying nothing.
    bool acceptsMove() const {
        bool hasX = false, hasY = false;
        double x = 0, y = 0;
        std::optional<std::string_view> type;
        for (const auto m : object_.members()) {
            if (sameName(m.name, "x") || sameName(m.name, "y")) {
                if (!m.value.isNumber()) return false;
                (m.name[0] == 'x' ? x : y) = m.value.number();
                (m.name[0] == 'x' ? hasX : hasY) = true;
            } else if (sameName(m.name, "coordinateType")) {
                if (!m.value.isString()) return false;
                type = m.value.string();
            } else {
                return false;
            }
        }
        return hasX && hasY && validPointIn(x, y, type);
    }

private:
    std::string_view buttonName() const { return compact_ ? "b" : "button"; }

    // Every required name present; nothing outside required and optional ("t" is required in
    // compact form).
    void fields(std::initializer_list<std::string_view> required, std::initializer_list<std::string_view> optional) {
        auto listed = [](std::initializer_list<std::string_view> names, std::string_view name) {
            for (std::string_view n : names) {
                if (sameName(n, name)) return true;
            }
            return false;
        };
        std::size_t present = 0;
        for (const auto member : object_.members()) {
            if (compact_ && sameName(member.name, "t")) continue;
            if (listed(required, member.name)) {
                ++present;
            } else if (!listed(optional, member.name)) {
                refuse();
            }
            // Kept as they pass, so reading them does not search the object again.
            if (found_ == kMaxFields) refuse();
            names_[found_] = member.name;
            values_[found_++] = member.value;
        }
        // Names are unique (the strict reader refuses repeats), so counting suffices.
        if (present != required.size()) refuse();
    }

    // A member listed to fields(), or none.
    std::optional<Value> find(std::string_view name) const {
        for (std::size_t i = 0; i < found_; ++i) {
            if (sameName(names_[i], name)) return values_[i];
        }
        return std::nullopt;
    }

    Value member(std::string_view name) const {
        const auto value = find(name);
        if (!value) refuse();
        return *value;
    }

    double number(std::string_view name) const {
        const Value value = member(name);
        if (!value.isNumber()) refuse();  // true and false are not numbers here
        const double n = value.number();
        if (!std::isfinite(n)) refuse();
        return n;
    }

    std::string_view string(std::string_view name) const {
        const Value value = member(name);
        if (!value.isString()) refuse();
        return value.string();
    }

    static bool integral(double n) { return n == std::nearbyint(n); }

    NativeRemoteInput::Point point() const {
        NativeRemoteInput::Point p;
        p.x = number("x");
        p.y = number("y");
        if (const auto type = find("coordinateType")) {
            if (!type->isString()) refuse();
            p.coordinateType = std::string(type->string());
        }
        if (!NativeRemoteInput::validPoint(p.x, p.y, p.coordinateType)) refuse();
        return p;
    }

    NativeRemoteInput::Button button() const {
        const std::string_view name = string(buttonName());
        if (name == "left") return NativeRemoteInput::Button::left;
        if (name == "right") return NativeRemoteInput::Button::right;
        if (name == "middle") return NativeRemoteInput::Button::middle;
        refuse();
    }

    std::string requestId() const {
        const std::string_view rid = string("rid");
        if (rid.empty() || rid.size() > 128 || hasControl(rid)) refuse();
        return std::string(rid);
    }

    std::string bundleId() const {
        const std::string_view id = string("b");
        if (!NativeRemoteInput::validBundleId(id)) refuse();
        return std::string(id);
    }

    // "^[1-9][0-9]{0,9}$" and at most 4,294,967,295.
    static bool validWindowId(std::string_view text) {
        if (text.empty() || text.size() > 10 || text[0] < '1' || text[0] > '9') return false;
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value <= 4'294'967'295ULL;
    }

    // No event has more members than this.
    static constexpr std::size_t kMaxFields = 6;

    Value object_;
    bool compact_;
    std::size_t found_ = 0;
    std::string_view names_[kMaxFields];
    Value values_[kMaxFields];
};

core::Expected<core::json::Document, Failure> parse(std::string_view bytes) {
    auto document = core::NativeRemoteInput::validatedObject(bytes);
    if (!document) {
        return core::unexpected(document.error() == core::json::ParseFailure::malformed ? Failure::malformed
                                                                                        : Failure::invalid);
    }
    return std::move(document).value();
}

core::Expected<NativeRemoteInput, Failure> decodeGuarded(Value object, Kind kind, bool compact) {
    try {
        return Decoder(object, compact).decode(kind);
    } catch (const Refused&) {
        return core::unexpected(Failure::invalid);
    }
}

}  // namespace

const std::unordered_set<std::string_view>& NativeRemoteInput::signalingTypes() {
    static const std::unordered_set<std::string_view> types = {"INPUT_MOUSE_MOVE", "INPUT_MOUSE_DOWN", "INPUT_MOUSE_UP",
                                                               "INPUT_CLICK",      "INPUT_SCROLL",     "INPUT_TEXT",
                                                               "INPUT_KEY"};
    return types;
}

core::Expected<NativeRemoteInput, Failure> NativeRemoteInput::decodeSignaling(std::string_view bytes) {
    auto document = parse(bytes);
    if (!document) return core::unexpected(document.error());
    const Value root = document->root();
    const auto type = root.find("type");
    if (!type || !type->isString() || !signalingTypes().contains(type->string())) {
        return core::unexpected(Failure::invalid);
    }
    const auto payload = root.find("payload");
    if (!payload || !payload->isObject()) return core::unexpected(Failure::invalid);
    return decodeGuarded(*payload, *kindOfLong(type->string()), false);
}

core::Expected<NativeRemoteInput, Failure> NativeRemoteInput::decodeSignaling(const protocol::InboundFrame& frame) {
    // Both readers bound the depth alike; only the size bound differs.
    static_assert(protocol::kFrameLimits.maxDepth == core::NativeRemoteInput::kMaxDepth);
    if (frame.text().size() > core::NativeRemoteInput::kMaxBytes) return core::unexpected(Failure::invalid);
    const auto kind = kindOf(frame.message().type);
    const auto& payload = frame.member(protocol::EnvelopeMember::payload);
    if (!kind || !payload || !payload->isObject()) return core::unexpected(Failure::invalid);
    return decodeGuarded(*payload, *kind, false);
}

bool NativeRemoteInput::acceptsSignaling(const protocol::InboundFrame& frame) {
    if (frame.text().size() > core::NativeRemoteInput::kMaxBytes) return false;
    const auto kind = kindOf(frame.message().type);
    const auto& payload = frame.member(protocol::EnvelopeMember::payload);
    if (!kind || !payload || !payload->isObject()) return false;
    if (*kind == Kind::move) return Decoder(*payload, false).acceptsMove();
    return decodeGuarded(*payload, *kind, false).has_value();
}

core::Expected<NativeRemoteInput, Failure> NativeRemoteInput::decodeDataChannel(std::string_view bytes, Lane lane) {
    auto document = parse(bytes);
    if (!document) return core::unexpected(document.error());
    const Value root = document->root();
    const auto code = root.find("t");
    if (!code || !code->isString()) return core::unexpected(Failure::invalid);
    const auto kind = kindOfCode(code->string());
    if (!kind) return core::unexpected(Failure::invalid);
    auto decoded = decodeGuarded(root, *kind, true);
    if (!decoded) return decoded;
    const bool realtimeEvent =
        std::holds_alternative<Move>(decoded->event) || std::holds_alternative<Scroll>(decoded->event);
    if (realtimeEvent != (lane == Lane::realtime)) return core::unexpected(Failure::invalid);
    return decoded;
}

bool NativeRemoteInput::validPoint(double x, double y, const std::optional<std::string>& coordinateType) {
    return coordinateType ? validPointIn(x, y, std::string_view(*coordinateType)) : validPointIn(x, y, std::nullopt);
}

bool NativeRemoteInput::validKey(std::string_view key, const std::vector<std::string>& modifiers) {
    if (key.empty() || utf16Length(key) > 32 || hasControl(key)) return false;
    if (modifiers.size() > 4) return false;
    unsigned seen = 0;
    for (const std::string& modifier : modifiers) {
        // Only ASCII names are known; no other letter lower-cases into one of them.
        const std::string lower = core::asciiLowered(modifier);
        unsigned bit = 0;
        if (lower == "meta" || lower == "command" || lower == "cmd") {
            bit = 1;
        } else if (lower == "shift") {
            bit = 2;
        } else if (lower == "alt" || lower == "option") {
            bit = 4;
        } else if (lower == "control" || lower == "ctrl") {
            bit = 8;
        } else {
            return false;
        }
        if (seen & bit) return false;
        seen |= bit;
    }
    return true;
}

bool NativeRemoteInput::validBundleId(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    std::size_t parts = 0;
    std::size_t partLength = 0;
    for (char c : text) {
        if (c == '.') {
            if (partLength == 0) return false;
            ++parts;
            partLength = 0;
            continue;
        }
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
        ++partLength;
    }
    if (partLength == 0) return false;
    return parts + 1 >= 2;
}

std::string_view wireName(NativeRemoteInput::Button button) {
    switch (button) {
        case NativeRemoteInput::Button::left:
            return "left";
        case NativeRemoteInput::Button::right:
            return "right";
        case NativeRemoteInput::Button::middle:
            return "middle";
    }
    return "left";
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;  // a scalar starts here
        if (c >= 0xF0) ++units;           // four-byte form: a surrogate pair
    }
    return units;
}

}  // namespace vantorel::input
