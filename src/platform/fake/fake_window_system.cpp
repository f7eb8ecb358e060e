#include "platform/fake/fake_window_system.h"

#include <algorithm>

namespace vantorel::platform {

namespace {

void moveToTop(std::vector<ClientWindow>& windows, std::uint32_t number) {
    const auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.number == number; });
    if (it == windows.end()) return;
    ClientWindow window = std::move(*it);
    windows.erase(it);
    windows.insert(windows.begin(), std::move(window));
}

}  // namespace

std::optional<WindowSnapshot> FakeWindowSystem::snapshot() {
    ++snapshotReads;
    if (!listAvailable) return std::nullopt;
    refresh();
    return WindowSnapshot{windows, current, desktopCount, active};
}

std::optional<std::uint32_t> FakeWindowSystem::activeWindow() { return active; }

std::optional<std::uint32_t> FakeWindowSystem::currentDesktop() { return current; }

bool FakeWindowSystem::requestActivation(std::uint32_t window) {
    requests.push_back({Request::Kind::activate, window});
    ClientWindow* client = find(window);
    if (!client) return false;
    if (follows && !follows(*client)) return true;
    client->hidden = false;
    client->viewable = true;
    if (client->desktop && *client->desktop != kAllDesktops) current = *client->desktop;
    active = window;
    moveToTop(windows, window);
    refresh();
    return true;
}

bool FakeWindowSystem::requestRaise(std::uint32_t window) {
    requests.push_back({Request::Kind::raise, window});
    if (!raiseAvailable || !find(window)) return false;
    moveToTop(windows, window);
    return true;
}

bool FakeWindowSystem::requestDesktop(std::uint32_t desktop) {
    requests.push_back({Request::Kind::desktop, desktop});
    if (desktop >= desktopCount) return false;
    current = desktop;
    refresh();
    return true;
}

ClientWindow& FakeWindowSystem::add(ClientWindow window) {
    windows.insert(windows.begin(), std::move(window));
    refresh();
    return windows.front();
}

ClientWindow* FakeWindowSystem::find(std::uint32_t number) {
    for (auto& window : windows) {
        if (window.number == number) return &window;
    }
    return nullptr;
}

void FakeWindowSystem::remove(std::uint32_t number) {
    std::erase_if(windows, [&](const auto& w) { return w.number == number; });
    if (active == number) active.reset();
}

void FakeWindowSystem::refresh() {
    for (auto& window : windows) {
        const bool here = !window.desktop || *window.desktop == kAllDesktops || *window.desktop == current;
        window.isOnScreen = window.viewable && !window.hidden && here;
    }
}

}  // namespace vantorel::platform
