#pragma once
// A window manager in memory: tests list windows (top first) and say which activations it
// follows; it records every request. Activation follows EWMH pagers' semantics: the window is
// unminimised, raised, made active, and its desktop becomes the current one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace vantorel::platform {

class FakeWindowSystem final : public WindowSystem {
public:
    struct Request {
        enum class Kind { activate, raise, desktop } kind;
        std::uint32_t target = 0;
        bool operator==(const Request&) const = default;
    };

    std::optional<WindowSnapshot> snapshot() override;
    std::optional<std::uint32_t> activeWindow() override;
    std::optional<std::uint32_t> currentDesktop() override;
    bool requestActivation(std::uint32_t window) override;
    bool requestRaise(std::uint32_t window) override;
    bool requestDesktop(std::uint32_t desktop) override;

    // Adds a window on top; its on-screen flag follows its state.
    ClientWindow& add(ClientWindow window);
    ClientWindow* find(std::uint32_t number);
    void remove(std::uint32_t number);
    // Recomputes every on-screen flag from viewable, hidden, desktop and the current desktop.
    void refresh();

    std::vector<ClientWindow> windows;  // top first
    std::uint32_t current = 0;
    std::uint32_t desktopCount = 4;
    std::optional<std::uint32_t> active;
    bool listAvailable = true;
    // False: restack requests cannot be sent.
    bool raiseAvailable = true;
    // Whether the window manager follows an activation of this window (default: every one).
    std::function<bool(const ClientWindow&)> follows;
    std::vector<Request> requests;
    int snapshotReads = 0;
};

}  // namespace vantorel::platform
