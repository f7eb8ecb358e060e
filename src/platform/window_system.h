#pragma once
// The window system as the desktop services and window capture see it: the client windows the
// window manager lists, top first, with their owner, title, frame, kind and state; the active
// window and the current desktop; and the three requests the agent makes of the window manager
// (activate a window, raise it above the others, switch desktops). linux/ reads EWMH through xcb;
// fake/ keeps the windows in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

// A rectangle in the global display space (top-left origin, y down).
struct WindowFrame {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const WindowFrame&) const = default;
};

// _NET_WM_WINDOW_TYPE, first known kind; `unspecified` when the window names none.
enum class WindowKind : std::uint8_t {
    normal,
    dialog,
    unspecified,
    desktop,
    dock,
    toolbar,
    menu,
    utility,
    splash,
    notification,
    other,
};

// _NET_WM_DESKTOP of a window shown on every desktop.
inline constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

struct ClientWindow {
    std::uint32_t number = 0;            // the client window's id
    std::optional<std::int32_t> pid;     // _NET_WM_PID; none: a window without owner
    std::string className;               // WM_CLASS class ("" when unset)
    std::string instanceName;            // WM_CLASS instance ("" when unset)
    std::optional<std::string> title;    // _NET_WM_NAME, else WM_NAME; none when neither is set
    WindowFrame bounds;                  // root geometry of the client plus _NET_FRAME_EXTENTS
    WindowKind kind = WindowKind::unspecified;
    // 0 for normal, dialog and unspecified windows; the other kinds lie on other layers.
    std::int64_t layer = 0;
    double alpha = 1.0;                  // _NET_WM_WINDOW_OPACITY / 0xFFFFFFFF, 1.0 when unset
    bool viewable = false;               // mapped, and its ancestors too
    bool hidden = false;                 // _NET_WM_STATE_HIDDEN (minimised)
    bool skipTaskbar = false;            // _NET_WM_STATE_SKIP_TASKBAR
    std::optional<std::uint32_t> desktop;  // _NET_WM_DESKTOP; kAllDesktops: every desktop
    // Viewable, not hidden, and on the current desktop (or on all).
    bool isOnScreen = false;
};

struct WindowSnapshot {
    std::vector<ClientWindow> windows;      // top first
    std::optional<std::uint32_t> currentDesktop;
    std::uint32_t desktopCount = 0;
    std::optional<std::uint32_t> activeWindow;
};

// The layer a window of this kind lies on (0: ordinary application windows).
std::int64_t layerOf(WindowKind kind);
// Whether a window is what an accessibility client would call a standard window or a dialog.
bool isApplicationWindowKind(WindowKind kind);

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // Every client window of the window manager, top first; none when no window manager lists them.
    virtual std::optional<WindowSnapshot> snapshot() = 0;
    // _NET_ACTIVE_WINDOW; none when no window is active or it cannot be read.
    virtual std::optional<std::uint32_t> activeWindow() = 0;
    // _NET_CURRENT_DESKTOP; none when it cannot be read.
    virtual std::optional<std::uint32_t> currentDesktop() = 0;

    // Each request answers whether it was sent for a listed window (or desktop); whether the
    // window manager followed it shows only in later readings.
    // _NET_ACTIVE_WINDOW from a pager (source 2): focus, raise, unminimise, switch to its desktop.
    virtual bool requestActivation(std::uint32_t window) = 0;
    // _NET_RESTACK_WINDOW: above every other window.
    virtual bool requestRaise(std::uint32_t window) = 0;
    // _NET_CURRENT_DESKTOP.
    virtual bool requestDesktop(std::uint32_t desktop) = 0;
};

}  // namespace vantorel::platform
