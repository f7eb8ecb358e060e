#include "protocol/app_payloads.h"

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(WindowBounds,
                VT_FIELD(WindowBounds, x),
                VT_FIELD(WindowBounds, y),
                VT_FIELD(WindowBounds, width),
                VT_FIELD(WindowBounds, height))

VT_RECORD_TABLE(DisplayEntryInfo,
                VT_FIELD(DisplayEntryInfo, displayID),
                VT_FIELD(DisplayEntryInfo, isMain),
                VT_FIELD(DisplayEntryInfo, isBuiltIn),
                VT_FIELD(DisplayEntryInfo, widthPt),
                VT_FIELD(DisplayEntryInfo, heightPt),
                VT_FIELD(DisplayEntryInfo, originX),
                VT_FIELD(DisplayEntryInfo, originY))

VT_RECORD_TABLE(EnrichedWindowInfo,
                VT_FIELD(EnrichedWindowInfo, windowId),
                VT_FIELD(EnrichedWindowInfo, appName),
                VT_FIELD(EnrichedWindowInfo, windowTitle),
                VT_FIELD(EnrichedWindowInfo, bounds),
                VT_FIELD(EnrichedWindowInfo, pid),
                VT_FIELD(EnrichedWindowInfo, bundleId),
                VT_FIELD(EnrichedWindowInfo, layer),
                VT_FIELD(EnrichedWindowInfo, isOnScreen),
                VT_FIELD(EnrichedWindowInfo, alpha),
                VT_FIELD(EnrichedWindowInfo, displayID))

VT_RECORD_TABLE(AppCapabilities,
                VT_FIELD(AppCapabilities, hasVisibleWindow),
                VT_FIELD(AppCapabilities, hasAXWindow),
                VT_FIELD(AppCapabilities, canBeFocused),
                VT_FIELD(AppCapabilities, validatesWindowSelection),
                VT_FIELD(AppCapabilities, activationPolicy))

VT_RECORD_TABLE(AppEntry,
                VT_FIELD(AppEntry, appName),
                VT_FIELD(AppEntry, pid),
                VT_FIELD(AppEntry, bundleId),
                VT_FIELD(AppEntry, capabilities),
                VT_FIELD(AppEntry, windows),
                VT_FIELD(AppEntry, isForeground),
                VT_FIELD(AppEntry, activity))

VT_RECORD_TABLE(AppsUpdatedPayload,
                VT_FIELD(AppsUpdatedPayload, apps),
                VT_FIELD(AppsUpdatedPayload, displays),
                VT_FIELD(AppsUpdatedPayload, activeDisplayID),
                VT_FIELD(AppsUpdatedPayload, screenLocked))

VT_RECORD_TABLE(LaunchAppPayload,
                VT_FIELD(LaunchAppPayload, bundleId))

VT_RECORD_TABLE(InstalledAppEntry,
                VT_FIELD(InstalledAppEntry, bundleId),
                VT_FIELD(InstalledAppEntry, name),
                VT_FIELD(InstalledAppEntry, version),
                VT_FIELD(InstalledAppEntry, isSystemApp),
                VT_FIELD(InstalledAppEntry, isMenuBarApp),
                VT_FIELD(InstalledAppEntry, runningState),
                VT_FIELD(InstalledAppEntry, iconHash))

VT_RECORD_TABLE(InstalledAppsPayload,
                VT_FIELD(InstalledAppsPayload, apps),
                VT_FIELD(InstalledAppsPayload, scannedAt))

VT_RECORD_TABLE(GetAppIconsPayload,
                VT_FIELD(GetAppIconsPayload, knownHashes))

VT_RECORD_TABLE(AppIconEntry,
                VT_FIELD(AppIconEntry, bundleId),
                VT_FIELD(AppIconEntry, iconHash),
                VT_FIELD(AppIconEntry, iconBase64))

VT_RECORD_TABLE(AppIconsPayload,
                VT_FIELD(AppIconsPayload, icons))

VT_RECORD_TABLE(FocusWindowPayload,
                VT_FIELD(FocusWindowPayload, windowId),
                VT_FIELD(FocusWindowPayload, appBundleId),
                VT_FIELD(FocusWindowPayload, appName),
                VT_FIELD(FocusWindowPayload, expectedWindowTitle))

VT_RECORD_TABLE(FocusAppPayload,
                VT_FIELD(FocusAppPayload, appName))

}  // namespace vantorel::protocol
