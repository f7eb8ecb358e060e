#include "protocol/app_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const WindowBounds& v) {
    j = Json::object();
    j["x"] = v.x;
    j["y"] = v.y;
    j["width"] = v.width;
    j["height"] = v.height;
}
void from_json(const Json& j, WindowBounds& v) {
    ObjectReader r(j);
    v.x = r.int64("x");
    v.y = r.int64("y");
    v.width = r.int64("width");
    v.height = r.int64("height");
}

void to_json(Json& j, const DisplayEntryInfo& v) {
    j = Json::object();
    j["displayID"] = v.displayID;
    j["isMain"] = v.isMain;
    j["isBuiltIn"] = v.isBuiltIn;
    j["widthPt"] = v.widthPt;
    j["heightPt"] = v.heightPt;
    j["originX"] = v.originX;
    j["originY"] = v.originY;
}
void from_json(const Json& j, DisplayEntryInfo& v) {
    ObjectReader r(j);
    v.displayID = r.integer<std::uint32_t>("displayID");
    v.isMain = r.boolean("isMain");
    v.isBuiltIn = r.boolean("isBuiltIn");
    v.widthPt = r.int64("widthPt");
    v.heightPt = r.int64("heightPt");
    v.originX = r.int64("originX");
    v.originY = r.int64("originY");
}

void to_json(Json& j, const EnrichedWindowInfo& v) {
    j = Json::object();
    j["windowId"] = v.windowId;
    j["appName"] = v.appName;
    j["windowTitle"] = v.windowTitle;
    j["bounds"] = v.bounds;
    j["pid"] = v.pid;
    put(j, "bundleId", v.bundleId);
    j["layer"] = v.layer;
    j["isOnScreen"] = v.isOnScreen;
    put(j, "alpha", v.alpha);
    put(j, "displayID", v.displayID);
}
void from_json(const Json& j, EnrichedWindowInfo& v) {
    ObjectReader r(j);
    v.windowId = r.string("windowId");
    v.appName = r.string("appName");
    v.windowTitle = r.string("windowTitle");
    v.bounds = r.record<WindowBounds>("bounds");
    v.pid = r.int64("pid");
    v.bundleId = r.optString("bundleId");
    v.layer = r.int64("layer");
    v.isOnScreen = r.boolean("isOnScreen");
    v.alpha = r.optNumber("alpha");
    v.displayID = r.optInteger<std::uint32_t>("displayID");
}

void to_json(Json& j, const AppCapabilities& v) {
    j = Json::object();
    j["hasVisibleWindow"] = v.hasVisibleWindow;
    j["hasAXWindow"] = v.hasAXWindow;
    j["canBeFocused"] = v.canBeFocused;
    put(j, "validatesWindowSelection", v.validatesWindowSelection);
    j["activationPolicy"] = v.activationPolicy;
}
void from_json(const Json& j, AppCapabilities& v) {
    ObjectReader r(j);
    v.hasVisibleWindow = r.boolean("hasVisibleWindow");
    v.hasAXWindow = r.boolean("hasAXWindow");
    v.canBeFocused = r.boolean("canBeFocused");
    v.validatesWindowSelection = r.optBoolean("validatesWindowSelection");
    v.activationPolicy = r.string("activationPolicy");
}

void to_json(Json& j, const AppEntry& v) {
    j = Json::object();
    j["appName"] = v.appName;
    j["pid"] = v.pid;
    put(j, "bundleId", v.bundleId);
    j["capabilities"] = v.capabilities;
    j["windows"] = v.windows;
    j["isForeground"] = v.isForeground;
    put(j, "activity", v.activity);
}
void from_json(const Json& j, AppEntry& v) {
    ObjectReader r(j);
    v.appName = r.string("appName");
    v.pid = r.int64("pid");
    v.bundleId = r.optString("bundleId");
    v.capabilities = r.record<AppCapabilities>("capabilities");
    v.windows = r.list<EnrichedWindowInfo>("windows");
    v.isForeground = r.boolean("isForeground");
    v.activity = r.optRecord<AppActivityInfo>("activity");
}

void to_json(Json& j, const AppsUpdatedPayload& v) {
    j = Json::object();
    j["apps"] = v.apps;
    put(j, "displays", v.displays);
    put(j, "activeDisplayID", v.activeDisplayID);
    put(j, "screenLocked", v.screenLocked);
}
void from_json(const Json& j, AppsUpdatedPayload& v) {
    ObjectReader r(j);
    v.apps = r.list<AppEntry>("apps");
    v.displays = r.optList<DisplayEntryInfo>("displays");
    v.activeDisplayID = r.optInteger<std::uint32_t>("activeDisplayID");
    v.screenLocked = r.optBoolean("screenLocked");
}

void to_json(Json& j, const LaunchAppPayload& v) {
    j = Json::object();
    j["bundleId"] = v.bundleId;
}
void from_json(const Json& j, LaunchAppPayload& v) {
    ObjectReader r(j);
    v.bundleId = r.string("bundleId");
}

void to_json(Json& j, const InstalledAppEntry& v) {
    j = Json::object();
    j["bundleId"] = v.bundleId;
    j["name"] = v.name;
    put(j, "version", v.version);
    j["isSystemApp"] = v.isSystemApp;
    j["isMenuBarApp"] = v.isMenuBarApp;
    j["runningState"] = v.runningState;
    put(j, "iconHash", v.iconHash);
}
void from_json(const Json& j, InstalledAppEntry& v) {
    ObjectReader r(j);
    v.bundleId = r.string("bundleId");
    v.name = r.string("name");
    v.version = r.optString("version");
    v.isSystemApp = r.boolean("isSystemApp");
    v.isMenuBarApp = r.boolean("isMenuBarApp");
    v.runningState = r.string("runningState");
    v.iconHash = r.optString("iconHash");
}

void to_json(Json& j, const InstalledAppsPayload& v) {
    j = Json::object();
    j["apps"] = v.apps;
    j["scannedAt"] = v.scannedAt;
}
void from_json(const Json& j, InstalledAppsPayload& v) {
    ObjectReader r(j);
    v.apps = r.list<InstalledAppEntry>("apps");
    v.scannedAt = r.string("scannedAt");
}

void to_json(Json& j, const GetAppIconsPayload& v) {
    j = Json::object();
    j["knownHashes"] = v.knownHashes;
}
void from_json(const Json& j, GetAppIconsPayload& v) {
    ObjectReader r(j);
    v.knownHashes = r.stringMap("knownHashes");
}

void to_json(Json& j, const AppIconEntry& v) {
    j = Json::object();
    j["bundleId"] = v.bundleId;
    j["iconHash"] = v.iconHash;
    j["iconBase64"] = v.iconBase64;
}
void from_json(const Json& j, AppIconEntry& v) {
    ObjectReader r(j);
    v.bundleId = r.string("bundleId");
    v.iconHash = r.string("iconHash");
    v.iconBase64 = r.string("iconBase64");
}

void to_json(Json& j, const AppIconsPayload& v) {
    j = Json::object();
    j["icons"] = v.icons;
}
void from_json(const Json& j, AppIconsPayload& v) {
    ObjectReader r(j);
    v.icons = r.list<AppIconEntry>("icons");
}

void to_json(Json& j, const FocusWindowPayload& v) {
    j = Json::object();
    j["windowId"] = v.windowId;
    put(j, "appBundleId", v.appBundleId);
    put(j, "appName", v.appName);
    put(j, "expectedWindowTitle", v.expectedWindowTitle);
}
void from_json(const Json& j, FocusWindowPayload& v) {
    ObjectReader r(j);
    v.windowId = r.string("windowId");
    v.appBundleId = r.optString("appBundleId");
    v.appName = r.optString("appName");
    v.expectedWindowTitle = r.optString("expectedWindowTitle");
}

void to_json(Json& j, const FocusAppPayload& v) {
    j = Json::object();
    j["appName"] = v.appName;
}
void from_json(const Json& j, FocusAppPayload& v) {
    ObjectReader r(j);
    v.appName = r.string("appName");
}

}  // namespace vantorel::protocol
