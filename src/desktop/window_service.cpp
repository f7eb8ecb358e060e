#include "desktop/window_service.h"

#include <QString>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/running_applications.h"
#include "platform/system_presence.h"
#include "platform/window_elements.h"
#include "platform/window_system.h"

namespace vantorel::desktop {

namespace {

constexpr std::string_view kDummyFragments[] = {"launchpad",          "pip panel", "pip pannel",
                                                "picture-in-picture", "picture in picture", "devtools",
                                                "sharedworker",       "background page",    "extension:"};

std::string policyText(platform::ActivationPolicy policy) {
    switch (policy) {
        case platform::ActivationPolicy::regular:
            return "regular";
        case platform::ActivationPolicy::accessory:
            return "accessory";
        case platform::ActivationPolicy::prohibited:
            return "prohibited";
    }
    return "unknown";
}

std::int64_t truncated(double value) {
    if (!std::isfinite(value)) return 0;
    const double t = std::trunc(value);
    if (t >= 9.2e18) return INT64_MAX;
    if (t <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(t);
}

protocol::WindowBounds boundsOf(const platform::WindowFrame& frame) {
    return {truncated(frame.x), truncated(frame.y), truncated(frame.width), truncated(frame.height)};
}

}  // namespace

DisplayService::WindowListSource windowListSource(platform::WindowSystem& windows) {
    return [&windows]() -> std::optional<std::vector<WindowGeometry>> {
        const auto snapshot = windows.snapshot();
        if (!snapshot) return std::nullopt;
        std::vector<WindowGeometry> result;
        result.reserve(snapshot->windows.size());
        for (const auto& w : snapshot->windows) {
            result.push_back({static_cast<std::int64_t>(w.number),
                              WindowRect{w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height}});
        }
        return result;
    };
}

const std::set<std::string, std::less<>>& WindowService::skipList() {
    static const std::set<std::string, std::less<>> list = {
        "Dock",           "Window Server",      "WindowManager",     "Quartz Compositor", "ControlCenter",
        "SystemUIServer", "AirPlayUIAgent",     "TextInputMenuAgent", "TextInputSwitcher", "NotificationCenter",
        "loginwindow",    "coreautha",          "UserNotificationCenter", "universalaccessd", "talagent",
        "AOSPushRelay",   "Spotlight",          "VadOrozi"};
    return list;
}

WindowService::WindowService(const DesktopPlatform& platform, const core::Clock& clock,
                             platform::ScreenLockState* screenLock, std::optional<std::int32_t> ownPid)
    : platform_(platform),
      clock_(clock),
      screenLock_(screenLock),
      ownPid_(ownPid.value_or(static_cast<std::int32_t>(::getpid()))),
      displayService_(platform.displays, windowListSource(platform.windows)) {}

bool WindowService::isScreenLocked() {
    if (!screenLock_) return false;
    return screenLock_->isScreenLocked().value_or(false);
}

bool WindowService::isDummyWindow(std::string_view title) {
    const QString normalised =
        QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())).toLower().trimmed();
    if (normalised.isEmpty()) return false;
    const std::string text = normalised.toStdString();
    for (const auto fragment : kDummyFragments) {
        if (text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

protocol::AppsUpdatedPayload WindowService::lockScreenAnswer(std::optional<std::uint32_t> activeDisplayID) {
    protocol::AppEntry entry;
    entry.appName = "Lock Screen";
    entry.pid = 0;
    entry.bundleId = "com.apple.loginwindow.lockscreen";
    entry.capabilities = {true, false, false, true, "prohibited"};
    entry.isForeground = false;
    auto displays = displayService_.getActiveDisplays();
    core::log("WindowService", "Screen is locked — returning Lock Screen entry");
    protocol::AppsUpdatedPayload payload;
    payload.apps.push_back(std::move(entry));
    payload.activeDisplayID = activeDisplayID;
    if (!payload.activeDisplayID && !displays.empty()) payload.activeDisplayID = displays.front().displayID;
    payload.displays = std::move(displays);
    payload.screenLocked = true;
    return payload;
}

protocol::AppsUpdatedPayload WindowService::getEnrichedInventory(std::optional<std::uint32_t> activeDisplayID,
                                                                 const std::optional<ActivityByPid>& activityByPid) {
    const std::int64_t start = clock_.uptimeMillis();
    if (isScreenLocked()) return lockScreenAnswer(activeDisplayID);

    // Step 2: the windows worth listing, per process (a map, so processes come by id).
    const auto snapshot = platform_.windows.snapshot();
    std::map<std::int32_t, platform::RunningApplication> apps;
    std::map<std::int32_t, std::vector<protocol::EnrichedWindowInfo>> collected;
    std::map<std::int32_t, std::string> ownerNames;
    if (snapshot) {
        apps = platform_.applications.applicationsOf(*snapshot);
        for (const auto& window : snapshot->windows) {
            if (window.kind == platform::WindowKind::desktop || !window.pid || *window.pid == ownPid_) continue;
            const std::string& owner = window.className.empty() ? window.instanceName : window.className;
            if (owner.empty()) continue;
            const std::string title = window.title.value_or("");
            if (skipList().count(owner) != 0 || isDummyWindow(title) || window.layer != 0 ||
                window.bounds.width < 50 || window.bounds.height < 50 || window.alpha < 0.01 ||
                (!window.isOnScreen && title.empty()))
                continue;
            const std::int32_t pid = *window.pid;
            ownerNames[pid] = owner;
            protocol::EnrichedWindowInfo info;
            info.windowId = std::to_string(window.number);
            info.appName = owner;
            info.windowTitle = title;
            info.bounds = boundsOf(window.bounds);
            info.pid = pid;
            if (const auto app = apps.find(pid); app != apps.end()) info.bundleId = app->second.bundleIdentifier;
            info.layer = 0;
            info.isOnScreen = window.isOnScreen;
            info.alpha = window.alpha;
            info.displayID = displayService_.displayForWindowBounds(
                {window.bounds.x, window.bounds.y, window.bounds.width, window.bounds.height});
            collected[pid].push_back(std::move(info));
        }
    }

    // Step 3: applications with collected windows.
    std::optional<std::int32_t> frontPid;
    if (snapshot && snapshot->activeWindow) {
        for (const auto& window : snapshot->windows) {
            if (window.number == *snapshot->activeWindow && window.pid && apps.count(*window.pid) != 0)
                frontPid = *window.pid;
        }
    }
    const auto activityOf = [&](std::int32_t pid) -> std::optional<protocol::AppActivityInfo> {
        if (!activityByPid) return std::nullopt;
        const auto found = activityByPid->find(pid);
        if (found == activityByPid->end()) return std::nullopt;
        return found->second;
    };
    std::set<std::int32_t> seen;
    protocol::AppsUpdatedPayload payload;
    for (const auto& [pid, windows] : collected) {
        seen.insert(pid);
        const auto app = apps.find(pid);
        const bool hasApp = app != apps.end();
        const std::string name = hasApp && app->second.localizedName ? *app->second.localizedName : ownerNames[pid];
        const std::optional<std::string> bundleId = hasApp ? app->second.bundleIdentifier : std::nullopt;
        const std::string policy = hasApp ? policyText(app->second.activationPolicy) : "unknown";
        if (policy == "prohibited") continue;
        bool hasVisible = false;
        for (const auto& w : windows) {
            if (w.isOnScreen && w.bounds.width > 50 && w.bounds.height > 50) hasVisible = true;
        }
        const bool hasAX = probeAXWindows(pid, policy, snapshot ? &*snapshot : nullptr);
        if (policy == "accessory" && !(hasVisible && hasAX)) continue;
        protocol::AppEntry entry;
        entry.appName = name;
        entry.pid = pid;
        entry.bundleId = bundleId;
        entry.capabilities = {hasVisible, hasAX, policy == "regular" && hasAX, true, policy};
        entry.isForeground = frontPid && *frontPid == pid;
        if (policy == "regular" && hasAX) {
            entry.windows = buildWindowsFromAX(pid, name, bundleId, windows, snapshot ? &*snapshot : nullptr);
        } else {
            for (const auto& w : windows) {
                if (!w.windowTitle.empty()) entry.windows.push_back(w);
            }
        }
        entry.activity = activityOf(pid);
        payload.apps.push_back(std::move(entry));
    }

    // Step 4: regular applications without collected windows, in launch order.
    for (const auto& [pid, app] : apps) {
        if (pid == ownPid_ || seen.count(pid) != 0 || app.activationPolicy != platform::ActivationPolicy::regular || !app.localizedName)
            continue;
        seen.insert(pid);
        protocol::AppEntry entry;
        entry.appName = *app.localizedName;
        entry.pid = pid;
        entry.bundleId = app.bundleIdentifier;
        entry.capabilities = {false, probeAXWindows(pid, "regular", snapshot ? &*snapshot : nullptr), true, true,
                              "regular"};
        entry.isForeground = frontPid && *frontPid == pid;
        entry.activity = activityOf(pid);
        payload.apps.push_back(std::move(entry));
    }

    // Step 5.
    pruneCache(seen);
    const double elapsed = static_cast<double>(clock_.uptimeMillis() - start);
    std::size_t windowCount = 0;
    for (const auto& entry : payload.apps) windowCount += entry.windows.size();
    auto displays = displayService_.getActiveDisplays();
    core::log("WindowService", "Enriched inventory — " + std::to_string(payload.apps.size()) + " apps, " +
                                   std::to_string(windowCount) + " windows, " + std::to_string(displays.size()) +
                                   " display(s) in " + core::fixedDecimal(elapsed, 1) + "ms");
    payload.activeDisplayID = activeDisplayID;
    if (!payload.activeDisplayID) {
        for (const auto& d : displays) {
            if (d.isMain) {
                payload.activeDisplayID = d.displayID;
                break;
            }
        }
    }
    payload.displays = std::move(displays);
    payload.screenLocked = false;
    return payload;
}

bool WindowService::probeAXWindows(std::int32_t pid, std::string_view policy, const platform::WindowSnapshot* snapshot) {
    if (policy != "regular") return false;
    const std::int64_t now = clock_.uptimeMillis();
    if (const auto cached = axProbeCache_.find(pid);
        cached != axProbeCache_.end() && now - cached->second.probedAt < static_cast<std::int64_t>(kAxProbeTTL * 1000))
        return cached->second.hasAXWindow;
    const auto windows = platform_.elements.windowsOf(pid, snapshot);
    const bool answer = windows && !windows->empty();
    axProbeCache_[pid] = {answer, now};
    return answer;
}

void WindowService::pruneCache(const std::set<std::int32_t>& activePids) {
    std::erase_if(axProbeCache_, [&](const auto& item) { return activePids.count(item.first) == 0; });
}

std::vector<protocol::EnrichedWindowInfo> WindowService::buildWindowsFromAX(
    std::int32_t pid, const std::string& appName, const std::optional<std::string>& bundleId,
    const std::vector<protocol::EnrichedWindowInfo>& cgWindows, const platform::WindowSnapshot* snapshot) {
    std::vector<protocol::EnrichedWindowInfo> titled;
    for (const auto& w : cgWindows) {
        if (!w.windowTitle.empty()) titled.push_back(w);
    }
    const auto elements = platform_.elements.windowsOf(pid, snapshot);
    if (!elements || elements->empty()) return titled;

    std::vector<protocol::EnrichedWindowInfo> result;
    std::set<std::uint32_t> seenNumbers;
    for (const auto& element : *elements) {
        if (!element.subrole.empty() && element.subrole != "AXStandardWindow" && element.subrole != "AXDialog") continue;
        const auto number = platform::windowNumber(element);
        if (!number) continue;
        seenNumbers.insert(*number);
        const std::string id = std::to_string(*number);
        const auto twin = std::find_if(cgWindows.begin(), cgWindows.end(), [&](const auto& w) { return w.windowId == id; });
        if (twin != cgWindows.end()) {
            const std::string title = twin->windowTitle.empty() ? element.title : twin->windowTitle;
            if (isDummyWindow(title)) continue;
            protocol::EnrichedWindowInfo window = *twin;
            window.windowTitle = title;
            window.appName = appName;
            window.bundleId = bundleId;
            result.push_back(std::move(window));
            continue;
        }
        if (isDummyWindow(element.title)) continue;
        const auto& frame = element.frame;
        if (frame.width < 50 || frame.height < 50) continue;
        protocol::EnrichedWindowInfo window;
        window.windowId = id;
        window.appName = appName;
        window.bundleId = bundleId;
        window.windowTitle = element.title;
        window.bounds = boundsOf(frame);
        window.pid = pid;
        window.layer = 0;
        window.isOnScreen = false;
        window.alpha = 1.0;
        window.displayID = displayService_.displayForWindowBounds({frame.x, frame.y, frame.width, frame.height});
        result.push_back(std::move(window));
    }
    for (const auto& w : cgWindows) {
        const auto number = core::wholeNumber<std::uint32_t>(w.windowId);
        if (!number || seenNumbers.count(*number) != 0 || w.windowTitle.empty() || isDummyWindow(w.windowTitle))
            continue;
        result.push_back(w);
    }
    return result;
}

}  // namespace vantorel::desktop
