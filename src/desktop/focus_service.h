#pragma once
// Brings one window of another application to the front, on whatever desktop it lives, through a
// ladder of ever more forceful attempts (restack, activation of the window, activation of the
// application, desktop switch, title match, relaunch), and offers the smaller steps the show-app
// target combines. Keeps no state; every wait is a scheduler wait. Main thread.
//
// On X: the window-server ordering is _NET_RESTACK_WINDOW; an accessibility raise, an application
// activation and "frontmost" are _NET_ACTIVE_WINDOW requests, and a raise counts only once
// _NET_ACTIVE_WINDOW names the window; Spaces are desktops (Space id = desktop + 1, 0 unknown);
// the scripted raises are title matches made here, never handed to a tool.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "desktop/desktop_platform.h"
#include "platform/running_applications.h"
#include "platform/window_elements.h"
#include "protocol/show_app.h"

namespace vantorel::desktop {

struct FocusResult {
    bool success = false;
    // The route and the elapsed time ("same-Space/CGS 212ms"), or the failure's message.
    std::string detail;
};

class FocusService {
public:
    // How long an activation has to show in _NET_ACTIVE_WINDOW, and how often it is read.
    static constexpr std::chrono::milliseconds kRaiseConfirmation{100};
    static constexpr std::chrono::milliseconds kRaisePoll{10};
    static constexpr double kBoundsMatchArea = 1000.0;  // square points an overlap must exceed

    explicit FocusService(const DesktopPlatform& platform);

    QCoro::Task<FocusResult> focusWindow(std::string windowId);

    // The owner of the window, when it has one and (with an expected title) the title still matches.
    std::optional<std::int32_t> ownerForShow(std::uint32_t windowID, const std::optional<std::string>& expectedTitle);
    // Attempt 0 raises; 1 first switches to the window's desktop; 2 adds the unique-title raise.
    // Fails with missingWindow when the owner is gone or no longer owns the window.
    core::Expected<void, protocol::ShowAppError> raiseForShow(std::uint32_t window,
                                                              const platform::RunningApplication& owner, int attempt,
                                                              const std::optional<std::string>& expectedTitle);
    void activateForShow(const platform::RunningApplication& app);

    // The desktops of a window as Space ids (desktop + 1; every desktop for a sticky window).
    std::vector<std::uint64_t> spacesOf(std::uint32_t window);
    // The current desktop as a Space id, 0 when unknown.
    std::uint64_t activeSpace();

private:
    std::optional<std::int32_t> findOwnerPID(std::string_view windowId);
    std::optional<std::string> findWindowTitle(std::string_view windowId);
    std::optional<platform::WindowFrame> findWindowBounds(std::string_view windowId);
    std::optional<platform::WindowElement> findAXWindow(std::string_view windowId, std::int32_t pid, bool exactOnly);
    bool isWindowOnDifferentSpace(std::string_view windowId);
    QCoro::Task<bool> switchToWindowSpaceIfNeeded(std::uint32_t windowId);
    void switchSpaceForShow(std::uint32_t window);
    bool raiseViaCGS(std::uint32_t windowId);
    QCoro::Task<bool> raiseViaAppleScript(std::string appName, std::string windowTitle, std::int32_t pid);
    void raiseUniqueWindowViaAppleScript(std::uint32_t window, std::int32_t pid);
    // One accessibility attempt: the element found in full mode, activated, and seen active; the
    // raised window, none when the attempt failed.
    QCoro::Task<std::optional<std::uint32_t>> axRaise(std::string windowId, std::int32_t pid);
    QCoro::Task<bool> confirmActive(std::uint32_t window);
    bool isFrontmost(std::int32_t pid);
    void relaunch(const std::string& bundleId, std::string_view okLine, std::string_view failLine);

    DesktopPlatform platform_;
};

}  // namespace vantorel::desktop
