#pragma once
// The window system of an EWMH window manager, read and asked through xcb-ewmh on the process's
// shared X connection.

#include <memory>
#include <mutex>

#include "platform/window_system.h"

namespace vantorel::platform {

class XDisplay;
class XcbConnection;

class EwmhWindowSystem final : public WindowSystem {
public:
    explicit EwmhWindowSystem(std::shared_ptr<XDisplay> display);
    ~EwmhWindowSystem() override;
    EwmhWindowSystem(const EwmhWindowSystem&) = delete;
    EwmhWindowSystem& operator=(const EwmhWindowSystem&) = delete;

    std::optional<WindowSnapshot> snapshot() override;
    std::optional<std::uint32_t> activeWindow() override;
    std::optional<std::uint32_t> currentDesktop() override;
    bool requestActivation(std::uint32_t window) override;
    bool requestRaise(std::uint32_t window) override;
    bool requestDesktop(std::uint32_t desktop) override;

private:
    struct Atoms;
    // The atoms of the current connection (interned once per connection); null without a display.
    std::shared_ptr<Atoms> atoms();
    bool isListed(Atoms& atoms, std::uint32_t window);

    std::shared_ptr<XDisplay> display_;
    std::mutex mutex_;
    std::shared_ptr<Atoms> atoms_;
};

}  // namespace vantorel::platform
