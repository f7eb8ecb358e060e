#include "desktop/focus_service.h"

#include <QString>
#include <algorithm>
#include <cstdio>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "platform/desktop_entries.h"
#include "platform/system_events_automation.h"
#include "platform/window_system.h"

namespace vantorel::desktop {

namespace {

using namespace std::chrono_literals;

void focusLog(const std::string& line) { core::log("FocusService", line); }

std::string format0(double value) { return core::fixedDecimal(value, 0); }

std::string rectText(const platform::WindowFrame& r) {
    return "(" + format0(r.x) + ", " + format0(r.y) + ", " + format0(r.width) + ", " + format0(r.height) + ")";
}

double overlapArea(const platform::WindowFrame& a, const platform::WindowFrame& b) {
    const double left = std::max(a.x, b.x);
    const double top = std::max(a.y, b.y);
    const double right = std::min(a.x + a.width, b.x + b.width);
    const double bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return 0.0;
    return (right - left) * (bottom - top);
}

const char* word(bool value) { return value ? "true" : "false"; }

// Unicode control (Cc) and format (Cf) characters.
bool hasControlCharacters(const std::string& text) {
    const QString s = QString::fromStdString(text);
    for (const QChar c : s) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format) return true;
    }
    return false;
}

}  // namespace

FocusService::FocusService(const DesktopPlatform& platform) : platform_(platform) {}

// ---- lookups ----

std::optional<std::int32_t> FocusService::findOwnerPID(std::string_view windowId) {
    if (windowId.starts_with("pid-")) {
        if (const auto pid = core::wholeNumber<std::int32_t>(windowId.substr(4))) return pid;
    }
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& window : snapshot->windows) {
        if (window.kind == platform::WindowKind::desktop) continue;
        if (std::to_string(window.number) != windowId) continue;
        if (window.pid) return window.pid;
    }
    return std::nullopt;
}

std::optional<std::string> FocusService::findWindowTitle(std::string_view windowId) {
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& window : snapshot->windows) {
        if (std::to_string(window.number) == windowId) return window.title;
    }
    return std::nullopt;
}

std::optional<platform::WindowFrame> FocusService::findWindowBounds(std::string_view windowId) {
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& window : snapshot->windows) {
        if (std::to_string(window.number) == windowId) return window.bounds;
    }
    return std::nullopt;
}

std::optional<platform::WindowElement> FocusService::findAXWindow(std::string_view windowId, std::int32_t pid,
                                                                   bool exactOnly) {
    const auto elements = platform_.elements.windowsOf(pid);
    if (!elements) {
        focusLog("AX query failed — error: -25204");
        return std::nullopt;
    }
    if (elements->empty()) {
        focusLog("AX windows empty (pid: " + std::to_string(pid) + ")");
        return std::nullopt;
    }
    const auto target = core::wholeNumber<std::uint32_t>(windowId);
    if (exactOnly) {
        if (!target) return std::nullopt;
        for (const auto& element : *elements) {
            if (platform::windowNumber(element) == target) return element;
        }
        return std::nullopt;
    }
    focusLog("Found " + std::to_string(elements->size()) + " AX window(s) for PID " + std::to_string(pid));
    if (!target) return elements->front();
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const auto& element = (*elements)[i];
        const auto number = platform::windowNumber(element);
        focusLog("  AX[" + std::to_string(i) + "]: cgId=" + std::to_string(number.value_or(0)) + " (err=0) title=\"" +
                 element.title + "\"" + (number == target ? " ← MATCH" : ""));
    }
    for (const auto& element : *elements) {
        if (platform::windowNumber(element) == target) {
            focusLog("✓ CGWindowID match for " + std::to_string(*target));
            return element;
        }
    }
    focusLog("✗ No CGWindowID match for " + std::to_string(*target));

    const auto cgTitle = findWindowTitle(windowId);
    if (cgTitle && !cgTitle->empty()) {
        focusLog("Trying title match — CG title: \"" + *cgTitle + "\"");
        for (const auto& element : *elements) {
            if (!element.title.empty() && element.title == *cgTitle) {
                focusLog("✓ Exact title match: \"" + element.title + "\"");
                return element;
            }
        }
        for (const auto& element : *elements) {
            if (element.title.empty()) continue;
            if (element.title.find(*cgTitle) != std::string::npos || cgTitle->find(element.title) != std::string::npos) {
                focusLog("✓ Partial title match: CG=\"" + *cgTitle + "\" AX=\"" + element.title + "\"");
                return element;
            }
        }
        focusLog("✗ No title match");
    }

    if (const auto bounds = findWindowBounds(windowId)) {
        focusLog("Trying bounds match — CG bounds: " + rectText(*bounds));
        const platform::WindowElement* best = nullptr;
        double bestArea = 0.0;
        for (std::size_t i = 0; i < elements->size(); ++i) {
            const auto& element = (*elements)[i];
            const double area = overlapArea(*bounds, element.frame);
            focusLog("  AX[" + std::to_string(i) + "] frame=" + rectText(element.frame) + ", overlap=" + format0(area) +
                     "px²");
            if (area > bestArea) {
                bestArea = area;
                best = &element;
            }
        }
        if (best && bestArea > kBoundsMatchArea) {
            focusLog("✓ Bounds match found (overlap: " + format0(bestArea) + "px²)");
            return *best;
        }
    }
    focusLog("No match found — returning first AX window");
    return elements->front();
}

// ---- desktops ----

std::uint64_t FocusService::activeSpace() {
    const auto desktop = platform_.windows.currentDesktop();
    return desktop ? static_cast<std::uint64_t>(*desktop) + 1 : 0;
}

std::vector<std::uint64_t> FocusService::spacesOf(std::uint32_t window) {
    std::vector<std::uint64_t> spaces;
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return spaces;
    for (const auto& client : snapshot->windows) {
        if (client.number != window || !client.desktop) continue;
        if (*client.desktop == platform::kAllDesktops) {
            for (std::uint32_t d = 0; d < snapshot->desktopCount; ++d) spaces.push_back(std::uint64_t{d} + 1);
        } else {
            spaces.push_back(std::uint64_t{*client.desktop} + 1);
        }
    }
    return spaces;
}

bool FocusService::isWindowOnDifferentSpace(std::string_view windowId) {
    const auto number = core::wholeNumber<std::uint32_t>(windowId);
    if (!number) return false;
    const std::uint64_t active = activeSpace();
    if (active == 0) return false;
    const auto spaces = spacesOf(*number);
    if (spaces.empty() || std::find(spaces.begin(), spaces.end(), active) != spaces.end()) return false;
    focusLog("Window " + std::string(windowId) + " is on Space " + std::to_string(spaces.front()) + ", current is " +
             std::to_string(active));
    return true;
}

QCoro::Task<bool> FocusService::switchToWindowSpaceIfNeeded(std::uint32_t windowId) {
    const std::uint64_t active = activeSpace();
    if (active == 0) {
        focusLog("CGS: Could not get active Space");
        co_return false;
    }
    const auto spaces = spacesOf(windowId);
    if (spaces.empty()) {
        focusLog("CGS: Could not determine window Space");
        co_return false;
    }
    if (std::find(spaces.begin(), spaces.end(), active) != spaces.end()) co_return false;
    const std::uint64_t target = spaces.front();
    focusLog("CGS: Window " + std::to_string(windowId) + " is on Space " + std::to_string(target) + ", current is " +
             std::to_string(active));
    focusLog("CGS: Switching to Space " + std::to_string(target) + "...");
    platform_.windows.requestDesktop(static_cast<std::uint32_t>(target - 1));
    focusLog("CGS: Switched to Space ✓");
    co_await core::delay(platform_.scheduler, 500ms);
    co_return true;
}

void FocusService::switchSpaceForShow(std::uint32_t window) {
    const auto spaces = spacesOf(window);
    if (spaces.size() != 1) return;
    // One managed display holds every desktop.
    const std::uint64_t current = activeSpace();
    if (current == 0 || current == spaces.front()) return;
    platform_.windows.requestDesktop(static_cast<std::uint32_t>(spaces.front() - 1));
}

// ---- raises ----

bool FocusService::raiseViaCGS(std::uint32_t windowId) {
    focusLog("CGS: conn=0, ordering window " + std::to_string(windowId) + " above all");
    const bool sent = platform_.windows.requestRaise(windowId);
    focusLog(std::string("CGS: CGSOrderWindow result = ") + (sent ? "0" : "1000") + " (0=success)");
    return sent;
}

QCoro::Task<bool> FocusService::confirmActive(std::uint32_t window) {
    for (auto waited = 0ms;; waited += kRaisePoll) {
        if (platform_.windows.activeWindow() == window) co_return true;
        if (waited >= kRaiseConfirmation) co_return false;
        co_await core::delay(platform_.scheduler, kRaisePoll);
    }
}

QCoro::Task<std::optional<std::uint32_t>> FocusService::axRaise(std::string windowId, std::int32_t pid) {
    const auto element = findAXWindow(windowId, pid, false);
    if (!element || !platform_.windows.requestActivation(element->number)) co_return std::nullopt;
    if (!co_await confirmActive(element->number)) co_return std::nullopt;
    co_return element->number;
}

QCoro::Task<bool> FocusService::raiseViaAppleScript(std::string appName, std::string windowTitle, std::int32_t pid) {
    focusLog("AppleScript: raising \"" + windowTitle + "\" in \"" + appName + "\"");
    const auto elements = platform_.elements.windowsOf(pid);
    if (!elements) {
        focusLog("AppleScript error: the application's windows cannot be read");
        co_return false;
    }
    for (const auto& element : *elements) {
        if (element.title != windowTitle) continue;
        if (!platform_.windows.requestActivation(element.number)) co_return false;
        co_return co_await confirmActive(element.number);
    }
    co_return false;
}

void FocusService::raiseUniqueWindowViaAppleScript(std::uint32_t window, std::int32_t pid) {
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return;
    std::optional<std::string> title;
    for (const auto& client : snapshot->windows) {
        if (client.number == window) title = client.title;
    }
    if (!title || title->empty() || hasControlCharacters(*title)) return;
    std::optional<std::uint32_t> match;
    int count = 0;
    for (const auto& client : snapshot->windows) {
        if (client.pid == pid && client.title == title) {
            ++count;
            match = client.number;
        }
    }
    if (count != 1) return;
    if (!platform_.automation || !platform_.automation->isPermitted()) return;
    platform_.windows.requestActivation(*match);
}

bool FocusService::isFrontmost(std::int32_t pid) {
    const auto front = platform_.applications.frontmostApplication();
    return front && front->pid == pid;
}

void FocusService::relaunch(const std::string& bundleId, std::string_view okLine, std::string_view failLine) {
    auto launched = platform_.entries.launch(bundleId);
    // The workspace's answer arrives later, as a queued call.
    std::string line = launched ? std::string(okLine) : std::string(failLine) + launched.error();
    platform_.scheduler.post([line = std::move(line)] { focusLog(line); });
}

// ---- the ladder ----

QCoro::Task<FocusResult> FocusService::focusWindow(std::string windowId) {
    const core::Clock& clock = platform_.scheduler.clock();
    focusLog("FOCUS_WINDOW received — windowId: " + windowId);
    const std::int64_t start = clock.uptimeMillis();
    const auto ms = [&clock, start] { return format0(static_cast<double>(clock.uptimeMillis() - start)); };
    const auto done = [&](std::string route, bool success = true) {
        return FocusResult{success, std::move(route) + " " + ms() + "ms"};
    };

    const auto pid = findOwnerPID(windowId);
    if (!pid) {
        focusLog("FOCUS_WINDOW failed — window " + windowId + " not found in window list");
        co_return FocusResult{false, "Window not found: " + windowId};
    }
    const auto app = platform_.applications.application(*pid);
    if (!app) {
        focusLog("FOCUS_WINDOW failed — no app for PID " + std::to_string(*pid));
        co_return FocusResult{false, "No app for PID " + std::to_string(*pid)};
    }
    const std::string name = app->localizedName.value_or("?");
    const auto title = findWindowTitle(windowId);
    const bool hasTitle = title && !title->empty();
    const auto number = core::wholeNumber<std::uint32_t>(windowId);

    if (!isWindowOnDifferentSpace(windowId)) {
        // Same desktop.
        std::string method = "none";
        // The window a pre-raise brought forward: the application's front window from now on.
        std::optional<std::uint32_t> raisedWindow;
        if (number && raiseViaCGS(*number)) {
            focusLog("CGS raise succeeded (same-Space)");
            method = "CGS";
            raisedWindow = number;
        } else {
            const std::chrono::milliseconds waits[] = {30ms, 60ms, 100ms};
            for (int attempt = 1; attempt <= 3 && !raisedWindow; ++attempt) {
                co_await core::delay(platform_.scheduler, waits[attempt - 1]);
                if (const auto raised = co_await axRaise(windowId, *pid)) {
                    focusLog("AX raise succeeded (same-Space, attempt " + std::to_string(attempt) + ")");
                    method = "AX-pre";
                    raisedWindow = raised;
                }
            }
        }
        const bool preRaised = raisedWindow.has_value();
        const bool activated = platform_.applications.activate(*pid, raisedWindow);
        focusLog(std::string("app.activate() = ") + word(activated) + " (PID: " + std::to_string(*pid) +
                 ", app: " + name + ") — window pre-raised: " + word(preRaised));
        if (preRaised) {
            for (int check = 0; check < 4; ++check) {
                co_await core::delay(platform_.scheduler, 50ms);
                if (isFrontmost(*pid)) {
                    focusLog("✅ Focus complete (same-Space/" + method + ") — " + ms() + "ms");
                    co_return done("same-Space/" + method);
                }
            }
            focusLog("⚠️ AX raised but app not frontmost — likely cross-Space, falling through to bundle relaunch");
        }
        co_await core::delay(platform_.scheduler, 100ms);
        const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms};
        for (int attempt = 1; attempt <= 3; ++attempt) {
            co_await core::delay(platform_.scheduler, waits[attempt - 1]);
            if (co_await axRaise(windowId, *pid)) {
                focusLog("✅ Window raised via AX post-activate (attempt " + std::to_string(attempt) + ") — " + ms() +
                         "ms");
                co_return done("same-Space/AX-post");
            }
        }
        if (hasTitle && co_await raiseViaAppleScript(name, *title, *pid)) {
            focusLog("✅ Window raised via AppleScript (post-activate) — " + ms() + "ms");
            co_return done("same-Space/AppleScript");
        }
        const std::string elapsed = ms();
        focusLog("⚠️ Could not raise specific window — attempting bundle relaunch as last resort — " + elapsed + "ms");
        if (app->bundleIdentifier && platform_.entries.entry(*app->bundleIdentifier)) {
            focusLog("🚀 Relaunching main bundle: " + *app->bundleIdentifier);
            relaunch(*app->bundleIdentifier, "✅ Bundle relaunch succeeded", "❌ Bundle relaunch failed: ");
            co_return FocusResult{true, "same-Space/bundle-relaunch " + elapsed + "ms"};
        }
        // Nothing was raised and nothing could be reopened: not a success.
        co_return FocusResult{false, "same-Space/fallback " + elapsed + "ms"};
    }

    // Another desktop.
    focusLog("Cross-Space window — attempting native activate() for Space transition");
    bool activated = platform_.applications.activate(*pid);
    focusLog(std::string("app.activate() = ") + word(activated) + " (PID: " + std::to_string(*pid) + ", app: " + name +
             ")");
    std::string spaceRoute;
    for (int check = 1; check <= 10; ++check) {
        co_await core::delay(platform_.scheduler, 50ms);
        if (!isWindowOnDifferentSpace(windowId)) {
            focusLog("✓ Native Space switch confirmed after " + std::to_string(50 * check) + "ms");
            spaceRoute = "native";
            break;
        }
    }
    if (spaceRoute.empty()) {
        focusLog("⚠️ Native activate didn't switch Space after 500ms — falling back to CGS");
        spaceRoute = "CGS";
        if (number) {
            co_await switchToWindowSpaceIfNeeded(*number);
            co_await core::delay(platform_.scheduler, 300ms);
            activated = platform_.applications.activate(*pid);
            co_await core::delay(platform_.scheduler, 200ms);
        }
    }
    if (hasTitle && co_await raiseViaAppleScript(name, *title, *pid)) {
        focusLog("✅ Window raised via AppleScript (cross-Space/" + spaceRoute + ") — " + ms() + "ms");
        co_return done("cross-Space/" + spaceRoute + "+AppleScript");
    }
    const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms, 600ms};
    for (int attempt = 1; attempt <= 4; ++attempt) {
        co_await core::delay(platform_.scheduler, waits[attempt - 1]);
        if (co_await axRaise(windowId, *pid)) {
            focusLog("✅ Window raised via AX (cross-Space/" + spaceRoute + ", attempt " + std::to_string(attempt) +
                     ") — " + ms() + "ms");
            co_return done("cross-Space/" + spaceRoute + "+AX");
        }
    }
    const std::string elapsed = ms();
    focusLog("⚠️ Cross-Space raise failed — delegating to NSWorkspace.openApplication — " + elapsed + "ms");
    if (app->bundleIdentifier && platform_.entries.entry(*app->bundleIdentifier)) {
        relaunch(*app->bundleIdentifier, "✅ Cross-Space openApplication succeeded",
                 "❌ Cross-Space openApplication failed: ");
        co_return FocusResult{true, "cross-Space/openApp " + elapsed + "ms"};
    }
    // Nothing was raised and the application could not be opened: not a success.
    co_return FocusResult{false, "cross-Space/openApp " + elapsed + "ms"};
}

// ---- the show-app steps ----

std::optional<std::int32_t> FocusService::ownerForShow(std::uint32_t windowID,
                                                       const std::optional<std::string>& expectedTitle) {
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return std::nullopt;
    const platform::ClientWindow* window = nullptr;
    for (const auto& client : snapshot->windows) {
        if (client.number == windowID) window = &client;
    }
    if (!window || !window->pid) return std::nullopt;
    const std::int32_t owner = *window->pid;
    if (!expectedTitle) return owner;
    std::optional<std::string> title;
    if (window->title && !window->title->empty()) {
        title = window->title;
    } else if (const auto element = findAXWindow(std::to_string(windowID), owner, true)) {
        title = element->title;
    }
    if (!title || *title != *expectedTitle) return std::nullopt;
    return owner;
}

void FocusService::activateForShow(const platform::RunningApplication& app) {
    // Minimised windows come back with the activation itself.
    if (isFrontmost(app.pid)) return;
    const bool activated = platform_.applications.activate(app.pid);
    const int axError = activated ? 0 : -25204;
    core::log("ShowApp", "Activate target pid=" + std::to_string(app.pid) + " AXFrontmost=" + std::to_string(axError) +
                             " AppKit=" + word(activated));
}

core::Expected<void, protocol::ShowAppError> FocusService::raiseForShow(std::uint32_t window,
                                                                        const platform::RunningApplication& owner,
                                                                        int attempt,
                                                                        const std::optional<std::string>& expectedTitle) {
    if (platform_.applications.isTerminated(owner.pid) || ownerForShow(window, expectedTitle) != owner.pid)
        return core::unexpected(protocol::ShowAppError::missingWindow);
    if (attempt == 1) switchSpaceForShow(window);
    activateForShow(owner);
    // Unminimise, make main and focused, raise: one activation of the window.
    if (const auto element = findAXWindow(std::to_string(window), owner.pid, true))
        platform_.windows.requestActivation(element->number);
    raiseViaCGS(window);
    if (attempt == 2) raiseUniqueWindowViaAppleScript(window, owner.pid);
    return {};
}

}  // namespace vantorel::desktop
