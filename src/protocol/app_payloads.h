#pragma once
// Window, display and application records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decl.h"
#include "protocol/activity_records.h"

namespace vantorel::protocol {

// A window frame in whole points of the global display space (origin top-left of the main display).
struct WindowBounds {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
VT_RECORD(WindowBounds);

// One active display.
struct DisplayEntryInfo {
    std::uint32_t displayID = 0;
    bool isMain = false;
    bool isBuiltIn = false;
    std::int64_t widthPt = 0;
    std::int64_t heightPt = 0;
    std::int64_t originX = 0;
    std::int64_t originY = 0;
};
VT_RECORD(DisplayEntryInfo);

// One listed window. `windowId` is the window number as decimal text.
struct EnrichedWindowInfo {
    std::string windowId;
    std::string appName;
    std::string windowTitle;
    WindowBounds bounds;
    std::int64_t pid = 0;
    std::optional<std::string> bundleId;
    std::int64_t layer = 0;
    bool isOnScreen = false;
    std::optional<double> alpha;
    std::optional<std::uint32_t> displayID;
};
VT_RECORD(EnrichedWindowInfo);

// What the viewer can do with a running application.
struct AppCapabilities {
    bool hasVisibleWindow = false;
    bool hasAXWindow = false;
    bool canBeFocused = false;
    std::optional<bool> validatesWindowSelection;
    std::string activationPolicy;
};
VT_RECORD(AppCapabilities);

// One running application.
struct AppEntry {
    std::string appName;
    std::int64_t pid = 0;
    std::optional<std::string> bundleId;
    AppCapabilities capabilities;
    std::vector<EnrichedWindowInfo> windows;
    bool isForeground = false;
    std::optional<AppActivityInfo> activity;
};
VT_RECORD(AppEntry);

// "APPS_UPDATED": the window and display inventory.
struct AppsUpdatedPayload {
    std::vector<AppEntry> apps;
    std::optional<std::vector<DisplayEntryInfo>> displays;
    std::optional<std::uint32_t> activeDisplayID;
    std::optional<bool> screenLocked;
};
VT_RECORD(AppsUpdatedPayload);

// Request "LAUNCH_APP".
struct LaunchAppPayload {
    std::string bundleId;
};
VT_RECORD(LaunchAppPayload);

// One installed application.
struct InstalledAppEntry {
    std::string bundleId;
    std::string name;
    std::optional<std::string> version;
    bool isSystemApp = false;
    bool isMenuBarApp = false;
    std::string runningState;  // "foreground", "running" or "notRunning"
    std::optional<std::string> iconHash;
};
VT_RECORD(InstalledAppEntry);

// "INSTALLED_APPS_UPDATED".
struct InstalledAppsPayload {
    std::vector<InstalledAppEntry> apps;
    std::string scannedAt;
};
VT_RECORD(InstalledAppsPayload);

// Request "GET_APP_ICONS": bundle id to the icon hash the client already holds.
struct GetAppIconsPayload {
    std::map<std::string, std::string> knownHashes;
};
VT_RECORD(GetAppIconsPayload);

// One icon: a 48 by 48 PNG in standard base64.
struct AppIconEntry {
    std::string bundleId;
    std::string iconHash;
    std::string iconBase64;
};
VT_RECORD(AppIconEntry);

// "APP_ICONS_UPDATED": the icons the client lacks.
struct AppIconsPayload {
    std::vector<AppIconEntry> icons;
};
VT_RECORD(AppIconsPayload);

// Request "FOCUS_WINDOW".
struct FocusWindowPayload {
    std::string windowId;
    std::optional<std::string> appBundleId;
    std::optional<std::string> appName;
    std::optional<std::string> expectedWindowTitle;
};
VT_RECORD(FocusWindowPayload);

// Request "FOCUS_APP".
struct FocusAppPayload {
    std::string appName;
};
VT_RECORD(FocusAppPayload);

}  // namespace vantorel::protocol
