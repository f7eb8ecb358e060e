#pragma once
// The one place where synthetic input is posted on behalf of an input owner: pointer, scroll and
// key effects, and the release of a key or button the ownership journal records as held. Posted
// through the platform's event poster (XTest on Linux). X events carry no user data, so the
// owner's event source (the runtime's first eight bytes as a big-endian integer, made once per
// owner) is the sink's own record. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input/native_human_input_driver.h"
#include "input/native_input_ownership.h"
#include "platform/event_poster.h"

namespace vantorel::input {

struct NativeInputEffect {
    // A pointer event: `kind` "down", "up", "drag" (a move with the button held) or anything else
    // for a plain move; `button` "left", "right" or "middle". X counts clicks itself: `count` is
    // carried, not posted.
    struct Mouse {
        std::string kind;
        NativeInputPoint point;
        std::string button;
        std::int64_t count = 0;
        bool operator==(const Mouse&) const = default;
    };
    // A scroll in pixels, posted as given: positive dy scrolls up, positive dx left.
    struct Scroll {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        bool operator==(const Scroll&) const = default;
    };
    // The release of one held key or button.
    struct Cleanup {
        NativeInputRelease release;
        bool operator==(const Cleanup&) const = default;
    };
    // One key going down or up, with its modifiers pressed just around it; a non-empty `unicode`
    // (UTF-16) is typed instead of the key on its way down.
    struct Key {
        std::uint16_t code = 0;
        bool down = false;
        std::vector<std::string> modifiers;
        std::vector<std::uint16_t> unicode;
        bool operator==(const Key&) const = default;
    };

    std::variant<Mouse, Scroll, Cleanup, Key> value;
    bool operator==(const NativeInputEffect&) const = default;
};

// Modifier names of key effects.
struct NativeInputKeyMap {
    // The modifier key of a name compared lower-cased: "meta", "command", "cmd" 55; "shift" 56;
    // "alt", "option" 58; "control", "ctrl" 59; none for any other name.
    static std::optional<std::uint16_t> modifier(std::string_view name);
};

class NativeCoreGraphicsInputSink {
public:
    // The owner's event source as the sink keeps it.
    struct EventSource {
        std::int64_t userData = 0;  // the owner's runtime, first eight bytes, big-endian
        std::uint64_t serial = 0;   // counts the sources made, so a new one can be told from the last
        bool operator==(const EventSource&) const = default;
    };

    // Wheel clicks of a scroll: one per this many pixels (at least one), at most kMaxWheelClicks.
    static constexpr std::int32_t kWheelStepPixels = 50;
    static constexpr std::int32_t kMaxWheelClicks = 100;

    explicit NativeCoreGraphicsInputSink(std::shared_ptr<platform::EventPoster> poster);
    NativeCoreGraphicsInputSink(const NativeCoreGraphicsInputSink&) = delete;
    NativeCoreGraphicsInputSink& operator=(const NativeCoreGraphicsInputSink&) = delete;

    // A driver sink bound to one new sink on `poster`: `resolve` as given, `check` the poster's
    // readiness, `physicalDown` the local devices' state, `post` the new sink's post.
    static NativeHumanInputDriver::Sink make(
        std::shared_ptr<platform::EventPoster> poster,
        std::function<NativeInputPoint(const remote_input::Point&)> resolve);

    // invalid for a pointer effect outside ±262,144 (nothing posted) or a release naming neither a
    // key nor a button; unavailable when no source or event could be made or posting failed.
    void post(const NativeInputEffect& effect, const NativeInputOwner& owner);
    // Whether the key or button of the release is down on a local device; false when it names neither.
    bool physicalDown(const NativeInputRelease& release);
    // unavailable unless synthetic input can be posted now.
    void check();

    const std::optional<EventSource>& source() const { return source_; }
    const std::optional<NativeInputOwner>& owner() const { return owner_; }

private:
    const EventSource& eventSource(const NativeInputOwner& owner);
    void postMouse(const NativeInputEffect::Mouse& mouse);
    void postScroll(const NativeInputEffect::Scroll& scroll);
    void postKey(const NativeInputEffect::Key& key);
    void postCleanup(const NativeInputRelease& release);

    std::shared_ptr<platform::EventPoster> poster_;
    std::optional<EventSource> source_;
    std::optional<NativeInputOwner> owner_;
    std::uint64_t sources_ = 0;
};

}  // namespace vantorel::input
