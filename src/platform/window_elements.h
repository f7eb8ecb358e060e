#pragma once
// An application's windows as an accessibility client sees them: its normal and dialog client
// windows on the current desktop (or on every desktop), minimised ones included, front first.
// An element is its client window itself, so its window number is the window's id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace vantorel::platform {

struct WindowElement {
    std::uint32_t number = 0;  // the client window's id; 0 would mean no number
    std::string title;         // "" when the window has none
    std::string subrole;       // "AXStandardWindow" or "AXDialog"
    WindowFrame frame;
    bool minimized = false;
};

// The window number of an element (0 is no number).
std::optional<std::uint32_t> windowNumber(const WindowElement& element);

class WindowElements {
public:
    virtual ~WindowElements() = default;
    // The application's windows; none when they cannot be read. With a snapshot already read, no
    // further reading is done.
    virtual std::optional<std::vector<WindowElement>> windowsOf(std::int32_t pid,
                                                               const WindowSnapshot* current = nullptr) = 0;
    // The active window when the application owns it.
    virtual std::optional<WindowElement> focusedWindowOf(std::int32_t pid) = 0;
    // The application's top window on the current desktop that is not minimised.
    virtual std::optional<WindowElement> mainWindowOf(std::int32_t pid) = 0;
};

class ClientWindowElements final : public WindowElements {
public:
    explicit ClientWindowElements(WindowSystem& windows) : windows_(windows) {}
    std::optional<std::vector<WindowElement>> windowsOf(std::int32_t pid, const WindowSnapshot* current) override;
    std::optional<WindowElement> focusedWindowOf(std::int32_t pid) override;
    std::optional<WindowElement> mainWindowOf(std::int32_t pid) override;

    // The elements of one application in a snapshot.
    static std::vector<WindowElement> elementsOf(std::int32_t pid, const WindowSnapshot& snapshot);

private:
    WindowSystem& windows_;
};

}  // namespace vantorel::platform
