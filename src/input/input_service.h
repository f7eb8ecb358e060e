#pragma once
// Carries out the input of an unbound remote viewer: pointer moves, presses, releases, clicks,
// scrolls, typed text and key chords, posted as synthetic events once Accessibility trust is there.
// Every handler checks its payload itself. What it posts goes through one ordered queue: the pauses
// inside a chord (10 ms) and after a scroll's pointer move (50 ms) are scheduler waits, later input
// waits its turn, and the main thread never blocks. Keys and buttons this service pressed are kept
// in a ledger and released together on releaseHeldInput() and on destruction. Main thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "platform/display_list.h"
#include "protocol/input_payloads.h"
#include "protocol/session_payloads.h"

namespace vantorel::platform {
class AccessibilityTrust;
class EventPoster;
}  // namespace vantorel::platform

namespace vantorel::input {

class NativeRemoteInput;

struct InputResult {
    enum class Status : std::uint8_t {
        dispatched,          // queued for posting
        invalid,             // the payload broke its rules: nothing posted, the request counts as handled
        permissionRequired,  // no Accessibility trust: nothing posted, `permission` is the notice to send
        unknownKey,          // a key name outside the key table: nothing posted, a failure for the caller
    };
    Status status = Status::dispatched;
    std::optional<protocol::PermissionRequiredPayload> permission;
    bool operator==(const InputResult&) const = default;
};

class InputService {
public:
    struct Hooks {
        // The display the capture service is capturing; none when it captures nothing (or is gone).
        std::function<std::optional<std::uint32_t>()> capturedDisplay;
        // Called just before synthetic events are posted: the dim-when-idle service's last remote input.
        std::function<void()> remoteInputPosted;
    };
    struct ScreenPoint {
        double x = 0.0;
        double y = 0.0;
        bool operator==(const ScreenPoint&) const = default;
    };

    static constexpr std::chrono::milliseconds kChordPause{10};
    static constexpr std::chrono::milliseconds kScrollMovePause{50};
    // Receivers read a lent key's new keysym before the key is given back.
    static constexpr std::chrono::milliseconds kRestoreKeyboardPause{50};
    // Pixels of scroll that make one wheel click; the rest carries over to the next scroll.
    static constexpr std::int32_t kWheelStepPixels = 50;
    // Display geometry read at most this often.
    static constexpr std::int64_t kDisplayCacheMillis = 1000;

    InputService(core::Scheduler& scheduler, platform::EventPoster& poster, platform::AccessibilityTrust& trust,
                 platform::DisplayList& displays);
    ~InputService();
    InputService(const InputService&) = delete;
    InputService& operator=(const InputService&) = delete;

    // Wired after creation by the services that provide them.
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    InputResult handleMouseMove(const protocol::InputMouseMovePayload& payload);
    InputResult handleMouseDown(const protocol::InputMouseDownPayload& payload);
    InputResult handleMouseUp(const protocol::InputMouseUpPayload& payload);
    InputResult handleClick(const protocol::InputClickPayload& payload);
    InputResult handleScroll(const protocol::InputScrollPayload& payload);
    InputResult handleText(const protocol::InputTextPayload& payload);
    InputResult handleKey(const protocol::InputKeyPayload& payload);

    // Releases every key and button still held and drops input not yet posted (channel closed, peer
    // withdrawn, session expired, stream stopped, quit).
    void releaseHeldInput();

    // The code of a key name of the key table, exactly and case-sensitively; none for any other name.
    static std::optional<std::uint16_t> virtualKeyCode(std::string_view name);
    // The modifier key of a modifier name (compared lower-cased); none for an unknown one.
    static std::optional<std::uint16_t> modifierKeyCode(std::string_view name);

    // Viewer coordinates on the captured display (else the main one), in the global display space.
    ScreenPoint resolveScreenPoint(double x, double y, const std::optional<std::string>& coordinateType);

    std::optional<protocol::MouseButton> currentDragButton() const { return currentDragButton_; }
    // Held now, in the order pressed.
    const std::vector<protocol::MouseButton>& heldButtons() const { return heldButtons_; }
    const std::vector<std::uint16_t>& heldKeys() const { return heldKeys_; }
    // Nothing queued and no pause running.
    bool isIdle() const { return queue_.empty() && !waiting_; }

private:
    struct Step {
        std::function<void()> action;        // runs when its turn comes
        std::chrono::milliseconds pause{0};  // or a wait before the next step
    };

    std::optional<protocol::PermissionRequiredPayload> checkAccessibility(protocol::MessageType command);
    void enqueue(std::vector<Step> steps);
    void drain();
    void noteInput();
    void postMove(ScreenPoint point);
    void postButton(protocol::MouseButton button, bool down);
    void postKey(std::uint16_t virtualKey, bool down);
    void postWheel(std::int32_t pixels, std::int32_t& remainder, bool vertical);
    const std::vector<platform::DisplayInfo>& currentDisplays();

    core::Scheduler& scheduler_;
    platform::EventPoster& poster_;
    platform::AccessibilityTrust& trust_;
    platform::DisplayList& displayList_;
    Hooks hooks_;

    std::optional<protocol::MouseButton> currentDragButton_;
    std::vector<protocol::MouseButton> heldButtons_;
    std::vector<std::uint16_t> heldKeys_;
    std::int32_t wheelRemainderX_ = 0;
    std::int32_t wheelRemainderY_ = 0;

    std::vector<platform::DisplayInfo> displays_;
    std::optional<std::int64_t> displaysReadAt_;

    std::deque<Step> queue_;
    bool waiting_ = false;
    core::TimerHandle pauseTimer_;
    core::Liveness liveness_;
};

// Hands a decoded data-channel or signalling event to its handler (a scroll without its point, as
// compact scrolls reach the executor). None for the viewer commands that are not input.
std::optional<InputResult> executeRemoteInput(InputService& service, const NativeRemoteInput& input);

}  // namespace vantorel::input
