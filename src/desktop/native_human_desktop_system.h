#pragma once
// The desktop side of the lease-bound viewer's desktop commands: checks a focus-window,
// focus-application or open-application command against the live desktop and builds its effect,
// whose every step runs inside the command's effect fence and re-checks the target first. No
// command reaches it while the protected path is closed. Main thread.
//
// On X: trust is the XTest extension being present; a window's owner and title come from the
// window inventory; activating an application, "AXRaise" and "AXFocusedWindow" are
// _NET_ACTIVE_WINDOW (a pager's request); an application's location is its exact catalogue entry
// (a ".desktop" file); opening one launches that entry and succeeds once a process of that entry
// shows a window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/desktop_platform.h"
#include "input/native_human_desktop.h"
#include "platform/running_applications.h"

namespace vantorel::platform {
class AccessibilityTrust;
}

namespace vantorel::desktop {

class FocusService;

class NativeHumanDesktopSystem {
public:
    // How long after a raise the focused window is verified.
    static constexpr std::chrono::milliseconds kLateVerification{200};
    // How long and how often an opened application is looked for among the running ones.
    static constexpr std::chrono::milliseconds kOpenWait{10'000};
    static constexpr std::chrono::milliseconds kOpenPoll{100};

    NativeHumanDesktopSystem(const DesktopPlatform& platform, FocusService& focus, platform::AccessibilityTrust& trust);

    // Throws NativeHumanInputFailure: unavailable off the main thread; invalid for a command that
    // names nothing to act on; stale when the target changed since it was named.
    input::NativeHumanDesktopController::Prepared prepare(const input::NativeRemoteInput& command);

private:
    // The one live application of a bundle (no pid), or of a pid (no bundle); invalid otherwise.
    platform::RunningApplication application(std::optional<std::int32_t> pid, const std::optional<std::string>& bundle);
    // The owning process of a window in the inventory.
    std::optional<std::int32_t> owner(std::uint32_t window);

    const DesktopPlatform& platform_;
    FocusService& focus_;
    platform::AccessibilityTrust& trust_;
};

}  // namespace vantorel::desktop
