#include "platform/running_applications.h"

#include <set>
#include <string>

#include "platform/desktop_entries.h"
#include "platform/window_elements.h"

namespace vantorel::platform {

namespace {

bool givesRegularPolicy(const ClientWindow& window) {
    return isApplicationWindowKind(window.kind) && !window.skipTaskbar;
}

}  // namespace

std::int64_t layerOf(WindowKind kind) {
    switch (kind) {
        case WindowKind::normal:
        case WindowKind::dialog:
        case WindowKind::unspecified:
            return 0;
        case WindowKind::desktop:
            return -1;
        case WindowKind::dock:
            return 20;
        case WindowKind::menu:
            return 101;
        case WindowKind::notification:
            return 23;
        case WindowKind::toolbar:
        case WindowKind::utility:
        case WindowKind::splash:
        case WindowKind::other:
            return 3;
    }
    return 3;
}

bool isApplicationWindowKind(WindowKind kind) {
    return kind == WindowKind::normal || kind == WindowKind::dialog || kind == WindowKind::unspecified;
}

bool isBundleStyleId(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    std::size_t parts = 1;
    char previous = '.';
    for (const char c : id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (c == '.') {
            if (previous == '.') return false;
            ++parts;
        } else if (!plain) {
            return false;
        }
        previous = c;
    }
    return previous != '.' && parts >= 2;
}

WindowOwnerApplications::WindowOwnerApplications(WindowSystem& windows, DesktopEntries& entries, ProcessCheck isOurs)
    : windows_(windows), entries_(entries), isOurs_(std::move(isOurs)) {}

std::map<std::int32_t, RunningApplication> WindowOwnerApplications::applicationsOf(const WindowSnapshot& snapshot) {
    std::map<std::int32_t, RunningApplication> result;
    std::set<std::int32_t> refused;
    for (const auto& window : snapshot.windows) {
        if (!window.pid) continue;
        const std::int32_t pid = *window.pid;
        if (refused.count(pid) != 0) continue;
        auto found = result.find(pid);
        if (found == result.end()) {
            if (!isOurs_(pid)) {
                refused.insert(pid);
                continue;
            }
            // The top window names the application.
            RunningApplication app;
            app.pid = pid;
            const auto entry = entries_.entryForWindowClass(window.className, window.instanceName);
            if (entry && isBundleStyleId(entry->id)) {
                app.bundleIdentifier = entry->id;
                app.bundleURL = entry->path;
                if (!entry->name.empty()) app.localizedName = entry->name;
            }
            if (!app.localizedName) {
                if (!window.className.empty()) app.localizedName = window.className;
                else if (!window.instanceName.empty()) app.localizedName = window.instanceName;
            }
            found = result.emplace(pid, std::move(app)).first;
        }
        if (givesRegularPolicy(window)) found->second.activationPolicy = ActivationPolicy::regular;
    }
    return result;
}

std::vector<RunningApplication> WindowOwnerApplications::runningApplications() {
    std::vector<RunningApplication> result;
    const auto snapshot = windows_.snapshot();
    if (!snapshot) return result;
    for (auto& [pid, app] : applicationsOf(*snapshot)) result.push_back(std::move(app));
    return result;
}

std::optional<RunningApplication> WindowOwnerApplications::application(std::int32_t pid) {
    const auto snapshot = windows_.snapshot();
    if (!snapshot) return std::nullopt;
    auto apps = applicationsOf(*snapshot);
    const auto found = apps.find(pid);
    if (found == apps.end()) return std::nullopt;
    return std::move(found->second);
}

std::optional<RunningApplication> WindowOwnerApplications::frontmostApplication() {
    const auto snapshot = windows_.snapshot();
    if (!snapshot || !snapshot->activeWindow) return std::nullopt;
    for (const auto& window : snapshot->windows) {
        if (window.number != *snapshot->activeWindow) continue;
        if (!window.pid) return std::nullopt;
        auto apps = applicationsOf(*snapshot);
        const auto found = apps.find(*window.pid);
        if (found == apps.end()) return std::nullopt;
        return std::move(found->second);
    }
    return std::nullopt;
}

bool WindowOwnerApplications::isTerminated(std::int32_t pid) { return !isOurs_(pid); }

bool WindowOwnerApplications::activate(std::int32_t pid, std::optional<std::uint32_t> window) {
    const auto snapshot = windows_.snapshot();
    if (!snapshot) return false;
    std::optional<std::uint32_t> target;
    if (window) {
        for (const auto& client : snapshot->windows) {
            if (client.pid == pid && client.number == *window) target = client.number;
        }
    } else {
        // The top window: the first one not minimised on this desktop, else the first here, else
        // the first anywhere (the window manager then switches desktops).
        const auto elements = ClientWindowElements::elementsOf(pid, *snapshot);
        for (const auto& element : elements) {
            if (!element.minimized) {
                target = element.number;
                break;
            }
        }
        if (!target && !elements.empty()) target = elements.front().number;
        for (const auto& client : snapshot->windows) {
            if (!target && client.pid == pid && isApplicationWindowKind(client.kind)) target = client.number;
        }
    }
    if (!target) return false;
    return windows_.requestActivation(*target);
}

std::optional<std::uint32_t> windowNumber(const WindowElement& element) {
    if (element.number == 0) return std::nullopt;
    return element.number;
}

std::vector<WindowElement> ClientWindowElements::elementsOf(std::int32_t pid, const WindowSnapshot& snapshot) {
    std::vector<WindowElement> result;
    for (const auto& window : snapshot.windows) {
        if (window.pid != pid || !isApplicationWindowKind(window.kind)) continue;
        const bool here = !window.desktop || *window.desktop == kAllDesktops ||
                          (snapshot.currentDesktop && *window.desktop == *snapshot.currentDesktop);
        if (!here) continue;
        WindowElement element;
        element.number = window.number;
        element.title = window.title.value_or("");
        element.subrole = window.kind == WindowKind::dialog ? "AXDialog" : "AXStandardWindow";
        element.frame = window.bounds;
        element.minimized = window.hidden;
        result.push_back(std::move(element));
    }
    return result;
}

std::optional<std::vector<WindowElement>> ClientWindowElements::windowsOf(std::int32_t pid,
                                                                          const WindowSnapshot* current) {
    if (current) return elementsOf(pid, *current);
    const auto snapshot = windows_.snapshot();
    if (!snapshot) return std::nullopt;
    return elementsOf(pid, *snapshot);
}

std::optional<WindowElement> ClientWindowElements::focusedWindowOf(std::int32_t pid) {
    const auto snapshot = windows_.snapshot();
    if (!snapshot || !snapshot->activeWindow) return std::nullopt;
    for (auto& element : elementsOf(pid, *snapshot)) {
        if (element.number == *snapshot->activeWindow) return element;
    }
    return std::nullopt;
}

std::optional<WindowElement> ClientWindowElements::mainWindowOf(std::int32_t pid) {
    const auto snapshot = windows_.snapshot();
    if (!snapshot) return std::nullopt;
    for (auto& element : elementsOf(pid, *snapshot)) {
        if (!element.minimized) return element;
    }
    return std::nullopt;
}

}  // namespace vantorel::platform
