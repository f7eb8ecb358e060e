#pragma once
// Which capture ticks of a stream give a frame. A frame costs a read of the screen, its scaling and
// an encode; one of an unchanged screen buys the viewer nothing. So a tick gives a frame when the
// screen changed since the last one, when a fresh one was asked for (a start, a viewer wanting a key
// frame), or when none has gone out for a second: the repeat keeps a viewer that joined late, or
// lost a packet, from waiting on a still screen for ever. The tick after such a fresh frame repeats
// it once more, unread, unless the screen changed again: a browser may hold a lone frame until the
// next one comes, and a burst of changes then ends on a picture it shows at once.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantorel::platform {

// Tells how often the screen has changed so far: a count that only grows. Asked once per tick, on
// the capture thread.
class ScreenChanges {
public:
    virtual ~ScreenChanges() = default;
    // None: the capturer cannot tell, and every tick counts as a change.
    virtual std::optional<uint64_t> count() = 0;
};

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kStillRepeat{1};

    // The next tick gives a frame whatever the screen did.
    void request() { requested_ = true; }

    // Whether the tick at `now` gives a frame; `changes`: the screen's change count now (none:
    // unknown, a change); `period`: the ticks' interval. A follow-up waits for a tick at least half a
    // period after its fresh frame: the one right after a quiet spell's wake comes at once.
    bool frameDue(Clock::time_point now, std::optional<uint64_t> changes, Clock::duration period) {
        const bool changed = !changes || !shownChanges_ || *changes != *shownChanges_;
        const bool fresh = requested_ || changed;
        if (!fresh && followUp_ && now - *lastFrame_ < period / 2) return false;
        if (!fresh && !followUp_ && lastFrame_ && now - *lastFrame_ < kStillRepeat) return false;
        repeat_ = !fresh;
        // Only a fresh frame is followed up; its follow-up and the still second's repeat are not.
        followUp_ = fresh && changes.has_value();
        requested_ = false;
        lastFrame_ = now;
        shownChanges_ = changes;
        return true;
    }

    // Until when no frame is due unless the screen changes (then the still screen's repeat); none:
    // one is due at the next tick.
    std::optional<Clock::time_point> stillUntil() const {
        if (requested_ || followUp_ || !lastFrame_) return std::nullopt;
        return *lastFrame_ + kStillRepeat;
    }

    // Whether the frame frameDue last gave repeats the one before (the follow-up of a fresh frame, or
    // the still second's repeat): the screen is known not to have changed since the frame before,
    // and no fresh one was asked for, so that frame's picture will do.
    bool repeatsLastFrame() const { return repeat_; }

private:
    bool requested_ = true;  // a new stream's first tick has a frame
    bool repeat_ = false;
    bool followUp_ = false;  // the next tick repeats the last frame unless a fresh one is due
    std::optional<Clock::time_point> lastFrame_;
    std::optional<uint64_t> shownChanges_;  // the count the last frame showed
};

}  // namespace vantorel::platform
