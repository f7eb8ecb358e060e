#pragma once
// Window, display and application records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/activity_records.h"
#include "protocol/codec.h"

namespace vantorel::protocol {

// A window frame in whole points of the global display space (origin top-left of the main display).
struct WindowBounds {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
VT_PROTOCOL_CODEC(WindowBounds);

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
VT_PROTOCOL_CODEC(DisplayEntryInfo);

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
VT_PROTOCOL_CODEC(EnrichedWindowInfo);

// What the viewer can do with a running application.
struct AppCapabilities {
    bool hasVisibleWindow = false;
    bool hasAXWindow = false;
    bool canBeFocused = false;
    std::optional<bool> validatesWindowSelection;
    std::string activationPolicy;
};
VT_PROTOCOL_CODEC(AppCapabilities);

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
VT_PROTOCOL_CODEC(AppEntry);

// "APPS_UPDATED": the window and display inventory.
struct AppsUpdatedPayload {
    std::vector<AppEntry> apps;
    std::optional<std::vector<DisplayEntryInfo>> displays;
    std::optional<std::uint32_t> activeDisplayID;
    std::optional<bool> screenLocked;
};
VT_PROTOCOL_CODEC(AppsUpdatedPayload);

// Request "LAUNCH_APP".
struct LaunchAppPayload {
    std::string bundleId;
};
VT_PROTOCOL_CODEC(LaunchAppPayload);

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
VT_PROTOCOL_CODEC(InstalledAppEntry);

// "INSTALLED_APPS_UPDATED".
struct InstalledAppsPayload {
    std::vector<InstalledAppEntry> apps;
    std::string scannedAt;
};
VT_PROTOCOL_CODEC(InstalledAppsPayload);

// Request "GET_APP_ICONS": bundle id to the icon hash the client already holds.
struct GetAppIconsPayload {
    std::map<std::string, std::string> knownHashes;
};
VT_PROTOCOL_CODEC(GetAppIconsPayload);

// One icon: a 48 by 48 PNG in standard base64.
struct AppIconEntry {
    std::string bundleId;
    std::string iconHash;
    std::string iconBase64;
};
VT_PROTOCOL_CODEC(AppIconEntry);

// "APP_ICONS_UPDATED": the icons the client lacks.
struct AppIconsPayload {
    std::vector<AppIconEntry> icons;
};
VT_PROTOCOL_CODEC(AppIconsPayload);

// Request "FOCUS_WINDOW".
struct FocusWindowPayload {
    std::string windowId;
    std::optional<std::string> appBundleId;
    std::optional<std::string> appName;
    std::optional<std::string> expectedWindowTitle;
};
VT_PROTOCOL_CODEC(FocusWindowPayload);

// Request "FOCUS_APP".
struct FocusAppPayload {
    std::string appName;
};
VT_PROTOCOL_CODEC(FocusAppPayload);

}  // namespace vantorel::protocol
