// Every payload record against a fixture that has each key of its table: the fixture round-trips, every key
// refuses a value of another JSON type, optional keys may be missing or null (and are then not written),
// required keys may not, and enumerations refuse values outside their set.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/record.h"
#include "protocol/records.h"

namespace vantorel::protocol {
namespace {

using nlohmann::json;

using RoundTrip = json (*)(const json&);

// Reads the record from the fixture's text with its table (throws DecodeFailure) and writes it back.
template <typename T>
json roundTrip(const json& in) {
    auto document = core::json::parseObject(in.dump(), kFrameLimits);
    if (!document) throw std::runtime_error("fixture text refused by the reader");
    T value{};
    core::readRecord(document->root(), value);
    auto out = core::encodeRecord(value);
    if (!out) throw std::runtime_error("record not written");
    return json::parse(*out);
}

struct Fixture {
    const char* record;
    RoundTrip roundTrip;
    std::string json;  // empty: built from nested fixtures below
    std::set<std::string> optional;
    std::set<std::string> writtenAsNull = {};  // optional keys that are written as null when absent
    std::vector<std::pair<std::string, nlohmann::json>> outOfSet = {};
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.record; }

// Joins fixture pieces into one string.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

#define ROW(Type) #Type, &roundTrip<Type>

const char* const kEvidence =
    R"({"cpuPercent":112.5,"diskReadBytesPerSec":2048.5,"diskWriteBytesPerSec":512.25,"netReceivedBytesPerSec":1000.5,
        "netSentBytesPerSec":250.75,"windowTitleChanged":true,"processCount":3,"frontmostRecently":false,
        "sampledAt":"2025-03-01T09:30:05.250Z"})";
const char* const kWindowContext =
    R"({"windowFingerprint":"fp-1","windowTitle":"Build — main","normalizedTitle":"build main","monitorKind":"build",
        "monitorLabel":"Nightly","workflowDescription":"Nightly build","lastSeenAt":"2025-03-01T09:30:05.250Z",
        "isActive":true,"windowId":4127,"configurationVersion":"0f1e2d"})";
const char* const kTaskInfo =
    R"({"taskId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","status":"scheduled","firesAt":"2025-03-14T09:36:53Z",
        "remainingSeconds":0,"hint":"Check the deploy","appName":"Terminal","uid":"user-1","chatRoomId":"room-9",
        "client":"mcp-external-agent","executionMode":"external_agent"})";
const char* const kSummary =
    R"({"appName":"Xcode","bundleId":"com.example.xcode","state":"computing","activityScore":72,
        "averageActivityScore":12,"confidence":0.75,"attentionRequired":"none","cpuPercent":93.5,
        "netBytesPerSec":1250.5,"diskBytesPerSec":4096.5,"monitorKind":"coding","monitorLabel":"App build",
        "stateChangedAt":"2025-03-01T09:30:05.250Z","sessionId":"sess-1","workflowName":"Release",
        "description":"Release build","track":true,"anchorWindowTitle":"Release","currentWindowTitle":"Release 2",
        "windowContexts":[)" /* kWindowContext spliced below */;

std::string summaryJson() {
    return cat(kSummary, kWindowContext, R"(],"configurationVersion":"abc"})");
}
std::string systemInfoJson() {
    return cat(R"({"batteryLevel":80,"isPluggedIn":true,"isCharging":false,"screenLocked":false,
        "caffeineActive":true,"caffeineExpiresAt":"2025-03-14T11:26:53Z","caffeineClamshell":false,
        "caffeineClamshellRequested":true,"caffeinePreventDisplaySleep":true,"volume":35,"isMuted":false,
        "hasAdminPermission":true,"screenRecordingPermission":"granted","accessibilityPermission":"missing",
        "fullDiskAccessPermission":"granted","scheduledTasks":[)",
               kTaskInfo, R"(],"timezone":"Europe/Madrid","utcOffset":3600,
        "localTime":"2025-03-14T10:26:53.125+01:00","isLaptop":true,"bookmarkedFolders":["/Users/o/Documents"],
        "dimWhenIdleEnabled":true,"dimWhenIdleStatus":"waiting_for_idle","dimModeActive":false,
        "dimPausedByAudio":false,"audioPlaying":true,"dimIdleThresholdSeconds":300,"screenBrightness":0.625,
        "thermalState":"nominal","monitoredApps":[)",
               summaryJson(), R"(],"mcpActivityRevision":"rev-3"})");
}
const char* const kKeepAwake =
    R"({"active":true,"startedAt":"2025-01-31T09:30:00Z","expiresAt":"2025-01-31T11:30:00Z","remainingSeconds":7199,
        "clamshellRequested":true,"clamshellEffective":false,"pmsetSupported":true,"mode":"idle_plus_system",
        "preventDisplaySleep":true,"prefClamshell":true,"prefPreventDisplaySleep":false,"powerTransitionPending":false,
        "powerRecoveryRequired":false,"humanPowerVersion":"ab12","humanPowerCommands":["stop","extend"],
        "dimWhenIdleEnabled":true,"dimIdleThresholdSeconds":180,"dimModeActive":false,"screenBrightness":0.5})";
const char* const kBattery =
    R"({"hasBattery":true,"level":80,"isCharging":true,"isPluggedIn":true,"powerSource":"AC Power",
        "timeToEmpty":95,"timeToFull":40})";
const char* const kPermissions = R"({"screenRecording":"granted","accessibility":"missing","fullDiskAccess":"needs_relaunch"})";
const char* const kBounds = R"({"x":-1440,"y":0,"width":1280,"height":800})";
const char* const kDisplay =
    R"({"displayID":4294967295,"isMain":true,"isBuiltIn":true,"widthPt":1512,"heightPt":982,"originX":0,"originY":0})";
const char* const kCapabilities =
    R"({"hasVisibleWindow":true,"hasAXWindow":true,"canBeFocused":true,"validatesWindowSelection":true,
        "activationPolicy":"regular"})";
std::string windowJson() {
    return cat(R"({"windowId":"4127","appName":"Safari","windowTitle":"Docs","bounds":)", kBounds,
               R"(,"pid":512,"bundleId":"com.example.safari","layer":0,"isOnScreen":true,"alpha":0.5,"displayID":1})");
}
std::string activityJson() {
    return cat(R"({"state":"likely_complete","activityScore":4,"averageActivityScore":12,"confidence":0.875,
        "attentionRequired":"high","evidence":)",
               kEvidence, R"(,"recentEvidence":[)", kEvidence,
               R"(],"stateChangedAt":"2025-03-01T09:30:05.250Z","consecutiveIdleCycles":6,"monitorKind":"ai_agent",
        "monitorLabel":"Agent run","windowContexts":[)",
               kWindowContext, "]}");
}
std::string appEntryJson() {
    return cat(R"({"appName":"Safari","pid":512,"bundleId":"com.example.safari","capabilities":)", kCapabilities,
               R"(,"windows":[)", windowJson(), R"(],"isForeground":true,"activity":)", activityJson(), "}");
}
const char* const kRelayServer =
    R"({"urls":["turn:relay.example:3478?transport=udp","turn:relay.example:3478?transport=tcp",
        "turns:relay.example:443?transport=tcp"],"username":"1741944473:abcdefghijklmnopqrstuvwxyzABCDEF",
        "credential":"AAECAwQFBgcICQoLDA0ODxAREhM="})";
std::string relayJson() {
    return cat(R"({"attemptId":"0b6f3f38-4c35-4f1e-9d2b-8a2f4c1d9e70","issuedAt":1741944413000,
        "expiresAt":1741944473000,"iceServers":[)",
               kRelayServer, "]}");
}
std::string vmSessionJson() {
    return cat(R"({"controllerId":"4b1c9a7e-2f0d-4e61-8d3a-9c5b7e1f2a40","validUntil":1741944470000,"relay":)",
               relayJson(), R"(,"restartFrom":"0b6f3f38-4c35-4f1e-9d2b-8a2f4c1d9e71"})");
}
const char* const kFileEntry =
    R"({"name":"Report.PDF","sizeBytes":48213,"extension":"pdf","mimeType":"application/pdf","fileId":"3f2a9c1e-7b4",
        "thumbnailDataUrl":"data:image/jpeg;base64,/9j/4AAQ","path":"/Users/o/Report.PDF",
        "modifiedAt":"2025-01-31T12:34:56.789Z"})";
std::string historyItemJson() {
    return cat(R"({"id":"42","contentType":"richDocument","preview":"# Notes","text":"# Notes\n## Plan",
        "htmlText":"<h1>Notes</h1>","createdAt":"2025-01-31T12:34:56.789Z","sourceApp":"Notes",
        "hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","fileEntries":[)",
               kFileEntry, R"(],"thumbnailDataUrl":"data:image/png;base64,iVBORw0KGgo=","pinned":true,
        "isSensitive":false,
        "originalSaved":true,"restoreMode":"files",
        "version":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"})");
}
const char* const kCandidate =
    R"({"targetType":"window","name":"Quarterly report","confidence":0.75,"scope":"windows","suggestedAction":"focus",
        "windowId":"4127","bundleId":"com.example.pages","fileId":"3f2a9c1e-7b4","clipboardItemId":"current",
        "appName":"Pages","windowTitle":"Quarterly report","filePath":"Documents/report.pages"})";
const char* const kFileHit =
    R"({"fileId":"3f2a9c1e-7b4","name":"report.pdf","ext":"pdf","kind":"pdf","folderHint":"Documents",
        "modifiedAt":"2025-01-31T12:34:56Z","sizeBytes":48213,"confidence":0.92,"canOpen":true,
        "defaultAppName":"Preview"})";

std::vector<Fixture> fixtures() {
    std::vector<Fixture> f = {
        // Registration, session, permissions and replies.
        {ROW(RegisterPayload),
         R"({"agentName":"Studio","deviceAlias":"Desk","deviceId":"dev-1","uid":"user-1","token":"tok",
             "deviceProof":"proof","deviceEpoch":"epoch-1","nativeConnectionSequence":9007199254740993,
             "capabilityLeaseReceiverVersion":2,"capabilityLeasePolicyVersion":0,"humanWebRTCVersion":1,
             "screenshotReadVersion":1,"chatActionVersion":1,"mcpActivityVersion":1})",
         {"agentName", "deviceAlias", "deviceId", "uid", "token", "deviceProof", "deviceEpoch",
          "nativeConnectionSequence", "capabilityLeaseReceiverVersion", "capabilityLeasePolicyVersion",
          "humanWebRTCVersion", "screenshotReadVersion", "chatActionVersion", "mcpActivityVersion"}},
        {ROW(SessionCreatedPayload), R"({"agentId":"agent-1","clientId":"client-1","instanceId":"cp-3"})",
         {"instanceId"}},
        {ROW(NativeAuthorityReadyPayload),
         R"({"deviceEpoch":"epoch-1","nativeConnectionSequence":9007199254740993,"capabilityLeaseReceiverVersion":2,
             "capabilityLeasePolicyVersion":0})",
         {}},
        {ROW(PermissionsStatusPayload), kPermissions, {},
         {},
         {{"screenRecording", "Granted"}, {"accessibility", "needsRelaunch"}, {"fullDiskAccess", ""}}},
        {ROW(AgentReadyPayload), R"({"screenRecording":"granted","accessibility":"missing","fullDiskAccess":"granted"})",
         {"fullDiskAccess"}},
        {ROW(PermissionRequiredPayload),
         R"({"permission":"accessibility","failedCommand":"INPUT_CLICK","message":"Accessibility permission is required to synthesize input events. Grant access in System Settings > Privacy & Security > Accessibility."})",
         {}},
        {ROW(ActionResultPayload),
         R"({"success":false,"command":"RESOLVE_TARGET","error":"Failed to encode resolver result","durationMs":12.5,
             "jsonPayload":"{\"status\":\"not_found\"}"})",
         {"error", "durationMs", "jsonPayload"}},
        {ROW(UserSettingsUpdatedPayload), R"({"language":"es"})", {}},

        // Telemetry, events, notifications and the supervision records they carry.
        {ROW(DeviceTelemetryPayload),
         "", {"systemInfo"}},
        {ROW(DeviceSystemInfo), "",
         {"batteryLevel", "isPluggedIn", "isCharging", "caffeineExpiresAt", "caffeineClamshellRequested",
          "scheduledTasks", "timezone", "utcOffset", "localTime", "screenBrightness", "monitoredApps",
          "mcpActivityRevision"}},
        {ROW(DeviceEventPayload),
         R"({"deviceId":"dev-1","event":"workflow_likely_complete","timestamp":"2025-03-14T09:26:53Z",
             "data":{"sessionId":"sess-1","appName":"Xcode","fromState":"computing","toState":"likely_complete"}})",
         {}},
        {ROW(DeviceNotificationPayload),
         R"({"key":"battery_low_keepawake","dedupeKey":"battery_low_keepawake:dev-1","deviceId":"dev-1","uid":"user-1",
             "data":{"level":"15","deviceName":"Studio"},"priority":"critical"})",
         {}},
        {ROW(ActivityEvidence), kEvidence, {}},
        {ROW(AppActivityInfo), "", {"stateChangedAt", "monitorKind", "monitorLabel", "windowContexts"}, {},
         {{"state", "Computing"}, {"attentionRequired", "medium"}, {"monitorKind", "AI_AGENT"}}},
        {ROW(MonitoredAppSummary), "",
         {"bundleId", "monitorKind", "monitorLabel", "stateChangedAt", "workflowName", "description",
          "anchorWindowTitle", "currentWindowTitle", "windowContexts", "configurationVersion"},
         {"anchorWindowTitle", "currentWindowTitle", "windowContexts"}},
        {ROW(WindowContextInfo), kWindowContext,
         {"monitorKind", "monitorLabel", "workflowDescription", "windowId", "configurationVersion"}},
        {ROW(ScheduledTaskInfo), kTaskInfo, {"appName", "chatRoomId", "client", "executionMode"}},

        // System status, volume, keep-awake, pointer.
        {ROW(SystemStatusPayload), "", {}},
        {ROW(BatteryInfo), kBattery, {"level", "isCharging", "isPluggedIn", "timeToEmpty", "timeToFull"}},
        {ROW(KeepAwakeStatusResult), kKeepAwake,
         {"startedAt", "expiresAt", "remainingSeconds", "prefClamshell", "prefPreventDisplaySleep",
          "powerTransitionPending", "powerRecoveryRequired", "humanPowerVersion", "humanPowerCommands",
          "dimWhenIdleEnabled", "dimIdleThresholdSeconds", "dimModeActive", "screenBrightness"}},
        {ROW(VolumeMutePayload), R"({"mute":true})", {}},
        {ROW(VolumeSetPayload), R"({"volume":-5})", {}},
        {ROW(VolumeAdjustPayload), R"({"delta":10})", {}},
        {ROW(VolumeMuteResult), R"({"isMuted":false,"volume":50})", {}},
        {ROW(VolumeAdjustResult), R"({"previousVolume":95,"newVolume":100,"muted":false})", {}},
        {ROW(KeepAwakeSetPayload),
         R"({"durationMinutes":120,"mode":"extend","clamshell":true,"preventDisplaySleep":false,"preferenceOnly":false,
             "dimWhenIdle":true,"dimIdleThreshold":300})",
         {"durationMinutes", "mode", "clamshell", "preventDisplaySleep", "preferenceOnly", "dimWhenIdle",
          "dimIdleThreshold"}},
        {ROW(CursorPositionPayload), R"({"x":0.25,"y":0.75})", {}},

        // Reminders and workflows.
        {ROW(ScheduleTaskPayload),
         R"({"delayMinutes":10,"uid":"user-1","hint":"Check the deploy","appName":"Terminal","chatRoomId":"room-9",
             "client":"chat"})",
         {"appName", "chatRoomId", "client"}},
        {ROW(ScheduleTaskResult),
         R"({"taskId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","firesAt":"2025-03-14T09:10:00Z","delayMinutes":10})", {}},
        {ROW(CancelTaskPayload), R"({"taskId":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", {}},
        {ROW(ScheduledTaskTriggeredPayload),
         R"({"taskId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","uid":"user-1","hint":"Check","appName":"Terminal",
             "deviceId":"dev-1","scheduledAt":"2025-03-14T09:00:00Z","firedAt":"2025-03-14T09:10:00Z",
             "chatRoomId":"room-9","client":"chat"})",
         {"appName", "chatRoomId", "client"}},
        {ROW(TrackWorkflowPayload), R"({"sessionId":"sess-1"})", {}},
        {ROW(UntrackWorkflowPayload), R"({"sessionId":"sess-1"})", {}},
        {ROW(UpdateWorkflowPayload),
         R"({"sessionId":"sess-1","name":"Release","description":"Release build","kind":"ai_agent",
             "windowFingerprint":"fp-1"})",
         {"name", "description", "kind", "windowFingerprint"}},

        // Windows, displays, applications.
        {ROW(WindowBounds), kBounds, {}},
        {ROW(DisplayEntryInfo), kDisplay, {}},
        {ROW(EnrichedWindowInfo), "", {"bundleId", "alpha", "displayID"}},
        {ROW(AppCapabilities), kCapabilities, {"validatesWindowSelection"}},
        {ROW(AppEntry), "", {"bundleId", "activity"}},
        {ROW(AppsUpdatedPayload), "", {"displays", "activeDisplayID", "screenLocked"}},
        {ROW(LaunchAppPayload), R"({"bundleId":"com.example.pages"})", {}},
        {ROW(InstalledAppEntry),
         R"({"bundleId":"com.example.pages","name":"Pages","version":"14.1","isSystemApp":false,"isMenuBarApp":false,
             "runningState":"notRunning","iconHash":"0123456789abcdef"})",
         {"version", "iconHash"}},
        {ROW(InstalledAppsPayload),
         R"({"apps":[{"bundleId":"com.example.finder","name":"Finder","isSystemApp":true,"isMenuBarApp":false,
             "runningState":"foreground"}],"scannedAt":"2025-01-31T12:34:56Z"})",
         {}},
        {ROW(GetAppIconsPayload), R"({"knownHashes":{"com.example.pages":"0123456789abcdef"}})", {}},
        {ROW(AppIconEntry), R"({"bundleId":"com.example.pages","iconHash":"","iconBase64":"iVBORw0KGgo="})", {}},
        {ROW(AppIconsPayload),
         R"({"icons":[{"bundleId":"com.example.pages","iconHash":"0123456789abcdef","iconBase64":"iVBORw0KGgo="}]})", {}},
        {ROW(FocusWindowPayload),
         R"({"windowId":"4127","appBundleId":"com.example.safari","appName":"Safari","expectedWindowTitle":"Docs"})",
         {"appBundleId", "appName", "expectedWindowTitle"}},
        {ROW(FocusAppPayload), R"({"appName":"safari"})", {}},

        // Input and WebRTC signalling.
        {ROW(InputClickPayload), R"({"x":0.5,"y":0.5,"button":"left","clickCount":2,"coordinateType":"normalized"})",
         {"coordinateType"}, {}, {{"button", "Left"}, {"button", "primary"}}},
        {ROW(InputMouseDownPayload), R"({"x":0.5,"y":0.25,"button":"right","coordinateType":"pixels"})",
         {"coordinateType"}, {}, {{"button", "RIGHT"}}},
        {ROW(InputMouseUpPayload), R"({"x":0.5,"y":0.25,"button":"middle"})", {}, {}, {{"button", "center"}}},
        {ROW(InputMouseMovePayload), R"({"x":0.125,"y":0.875,"coordinateType":"normalized"})", {"coordinateType"}},
        {ROW(InputScrollPayload), R"({"dx":0.5,"dy":-120.5,"x":0.5,"y":0.5,"coordinateType":"normalized"})",
         {"x", "y", "coordinateType"}},
        {ROW(InputTextPayload), R"({"text":"héllo\tworld\n"})", {}},
        {ROW(InputKeyPayload), R"({"keyCode":"ArrowLeft","modifiers":["cmd","shift"]})", {}},
        {ROW(NativeHumanRelayServer), kRelayServer, {}},
        {ROW(NativeHumanRelayConfiguration), "", {}},
        {ROW(VmHumanSession), "", {"restartFrom"}},
        {ROW(Offer), "", {"vmSession"}},
        {ROW(WebrtcAnswerPayload), R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})", {}},
        {ROW(WebrtcIceCandidatePayload),
         R"({"candidate":"candidate:1 1 UDP 2122260223 127.0.0.1 54321 typ host","sdpMid":"0","sdpMLineIndex":0})",
         {"sdpMid", "sdpMLineIndex"}},
        {ROW(Controller), "", {"connectionId", "vmSession"}},

        // Clipboard.
        {ROW(GetClipboardPayload), R"({"includeText":true})", {}},
        {ROW(SetClipboardTextPayload), R"({"text":""})", {}},
        {ROW(GetClipboardHistoryPayload), R"({"limit":20})", {"limit"}},
        {ROW(RestoreClipboardItemPayload), R"({"itemId":"42"})", {}},
        {ROW(PinClipboardItemPayload), R"({"itemId":"+42","pinned":true})", {}},
        {ROW(ClipboardCapabilities), R"({"editable":true,"transferable":false,"aiTransformable":true})", {}},
        {ROW(ClipboardFileEntry), kFileEntry,
         {"mimeType", "fileId", "thumbnailDataUrl", "path", "modifiedAt"}},
        {ROW(ClipboardSnapshot), "",
         {"textPreview", "thumbnailDataUrl", "text", "htmlText", "characterCount", "sourceApp", "sourceAppBundleId",
          "copiedAt", "originalByteCount", "fileEntries"}},
        {ROW(ClipboardHistoryItem), "",
         {"text", "htmlText", "sourceApp", "fileEntries", "thumbnailDataUrl", "originalSaved", "restoreMode",
          "version"}},
        {ROW(ClipboardHistoryResult), "", {}},

        // Target resolution.
        {ROW(ResolveTargetPayload), R"({"query":"quarterly report","scopes":["openApps","windows","files"],"intent":"focus"})",
         {"intent"}, {},
         {{"intent", "launch"}, {"scopes", json::array({"openApps", "OpenApps"})}, {"scopes", json::array({"alias"})}}},
        {ROW(ResolvedCandidate), kCandidate,
         {"windowId", "bundleId", "fileId", "clipboardItemId", "appName", "windowTitle", "filePath"}, {},
         {{"targetType", "App"}, {"scope", "Windows"}}},
        {ROW(ResolveResult), "", {}},

        // Screenshots and captures.
        {ROW(CapturedWindowIdentity), R"({"windowId":"4127","appBundleId":"com.example.safari","appName":"Safari"})", {}},
        {ROW(ScreenshotWAPayload),
         R"({"capturedAt":"2025-03-14T09:26:53Z","capturedWindow":{"windowId":"4127","appBundleId":"com.example.safari",
             "appName":"Safari"},"imageBase64":"/9j/4AAQ","mimeType":"image/jpeg","width":1280,"height":800,
             "sizeBytes":183422,"durationMs":84.25})",
         {"capturedAt", "capturedWindow"}},
        {ROW(ScreenshotReadPayload),
         R"({"success":true,"command":"SCREENSHOT_READ","capturedAt":"2025-03-14T09:26:53Z","imageBase64":"/9j/4AAQ",
             "mimeType":"image/jpeg","width":1280,"height":720})",
         {}},
        {ROW(OpenAppAndCapturePayload),
         R"({"appBundleId":"com.example.pages","appName":"Pages","windowId":"4127","expectedWindowTitle":"Report",
             "captureMode":"window","delayAfterVisibleMs":750,"timeoutMs":10000})",
         {"appBundleId", "appName", "windowId", "expectedWindowTitle", "delayAfterVisibleMs", "timeoutMs"}},
        {ROW(OpenFileAndCapturePayload),
         R"({"fileId":"3f2a9c1e-7b4","captureMode":"screen","delayAfterVisibleMs":1500,"timeoutMs":10000})",
         {"delayAfterVisibleMs", "timeoutMs"}},
        {ROW(RevealFileAndCapturePayload),
         R"({"fileId":"3f2a9c1e-7b4","captureMode":"screen","delayAfterVisibleMs":-1,"timeoutMs":100})",
         {"delayAfterVisibleMs", "timeoutMs"}},

        // Files.
        {ROW(SearchFilesPayload),
         R"({"query":"report","kinds":["pdf","Image"],"limit":40,"folderHint":"Documents",
             "modifiedAfter":"2025-01-01","modifiedBefore":"2025-02-01T00:00:00Z",
             "createdAfter":"2024-01-01T00:00:00.000Z","createdBefore":"2025-02-01T00:00:00+01:00"})",
         {"kinds", "limit", "folderHint", "modifiedAfter", "modifiedBefore", "createdAfter", "createdBefore"}},
        {ROW(FileEntryResult), kFileHit, {"defaultAppName"}, {}, {{"kind", "Image"}, {"kind", "directory"}}},
        {ROW(FileSearchResultsPayload), "", {"error"}},
        {ROW(OpenFilePayload), R"({"fileId":"3f2a9c1e-7b4"})", {}},
        {ROW(RevealFilePayload), R"({"fileId":"3f2a9c1e-7b4"})", {}},
        {ROW(FileOpenActionResult),
         R"({"success":false,"command":"OPEN_FILE","action":"error","targetFileName":"report.pdf",
             "defaultAppName":"Preview","frontmostAppBundleId":"com.example.preview","error":"The operation failed",
             "durationMs":231.5})",
         {"targetFileName", "defaultAppName", "frontmostAppBundleId", "error", "durationMs"}},
        {ROW(ReadFileDataPayload), R"({"fileId":"3f2a9c1e-7b4","requestId":"transfer-1"})", {}},
        {ROW(FileTransferStartPayload),
         R"({"requestId":"transfer-1","fileName":"report.pdf","mimeType":"application/octet-stream",
             "totalBytes":104857600,"totalChunks":1600})",
         {}},
        {ROW(FileTransferErrorPayload),
         R"({"requestId":"transfer-1","code":"FILE_TOO_LARGE","error":"104857601 bytes exceeds 100MB limit."})",
         {"error"}},
        {ROW(CancelFileTransferPayload), R"({"requestId":"transfer-1","reason":"user"})", {"reason"}},
        {ROW(ReadFileChunkPayload),
         R"({"fileId":"3f2a9c1e-7b4","offset":65536,"limit":65536,
             "expectedVersion":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"})",
         {"expectedVersion"}},
        {ROW(FileMetadataPayload), R"({"fileId":"3f2a9c1e-7b4"})", {}},
    };

    // Records whose fixtures nest other fixtures.
    const std::map<std::string, std::string> built = {
        {"DeviceTelemetryPayload",
         cat(R"({"deviceId":"dev-1","status":"online","systemInfo":)", systemInfoJson(), "}")},
        {"DeviceSystemInfo", systemInfoJson()},
        {"AppActivityInfo", activityJson()},
        {"MonitoredAppSummary", summaryJson()},
        {"SystemStatusPayload",
         cat(R"({"screenLocked":false,"battery":)", kBattery,
             R"(,"thermalState":"fair","idleSeconds":12.5,"keepAwake":)", kKeepAwake,
             R"(,"uptime":86400.25,"timestamp":"2025-03-14T09:26:53Z","volume":50,
             "isMuted":false,"hasAdminPermission":false,"isLaptop":true,"permissions":)",
             kPermissions, "}")},
        {"EnrichedWindowInfo", windowJson()},
        {"AppEntry", appEntryJson()},
        {"AppsUpdatedPayload", cat("{\"apps\":[", appEntryJson(), "],\"displays\":[", kDisplay,
                                   R"(],"activeDisplayID":1,"screenLocked":false})")},
        {"NativeHumanRelayConfiguration", relayJson()},
        {"VmHumanSession", vmSessionJson()},
        {"Offer", cat(R"({"sdp":"v=0\r\n","vmSession":)", vmSessionJson(), "}")},
        {"Controller",
         cat(R"({"connectionId":"4b1c9a7e-2f0d-4e61-8d3a-9c5b7e1f2a40","vmSession":)", vmSessionJson(), "}")},
        {"ClipboardSnapshot",
         cat(R"({"contentType":"pdf","capabilities":{"editable":false,"transferable":true,"aiTransformable":false},
             "textPreview":"Report","thumbnailDataUrl":"data:image/png;base64,iVBORw0KGgo=","text":"Report",
             "htmlText":"<p>Report</p>","characterCount":6,"changeCount":9007199254740993,"isSensitive":false,
             "sourceApp":"Finder","sourceAppBundleId":"com.example.finder","copiedAt":"2025-01-31T12:34:56.789Z",
             "availableFormats":["public.file-url","public.utf8-plain-text"],"sizeBytes":6,"isTruncated":true,
             "originalByteCount":600000,"fileEntries":[)", kFileEntry, "]}")},
        {"ClipboardHistoryItem", historyItemJson()},
        {"ClipboardHistoryResult", cat("{\"items\":[", historyItemJson(), "],\"total\":1}")},
        {"ResolveResult", cat(R"({"status":"ambiguous","candidates":[)", kCandidate,
                              R"(],"durationMs":3.25,"scopesSearched":["windows","files"]})")},
        {"FileSearchResultsPayload", cat(R"({"query":"report","results":[)", kFileHit,
                                         R"(],"durationMs":41.5,"error":"FULL_DISK_ACCESS_REQUIRED"})")},
    };
    for (Fixture& fx : f) {
        if (fx.json.empty()) fx.json = built.at(fx.record);
    }
    return f;
}

// Values of a JSON type that the key's type never accepts.
std::vector<json> wrongTypes(const json& v) {
    switch (v.type()) {
        case json::value_t::boolean: return {1, 0, "true"};
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return {true, 1.5, "1", json::array()};
        case json::value_t::number_float: return {true, "0.5", json::object()};
        case json::value_t::string: return {5, false, json::array(), json::object()};
        case json::value_t::array: return {json::object(), "x", 1};
        case json::value_t::object: return {json::array(), "x", 1};
        default: return {};
    }
}

class RecordFixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(RecordFixtureTest, RoundTripsKeyForKey) {
    const json in = json::parse(GetParam().json);
    EXPECT_EQ(GetParam().roundTrip(in), in);
}

TEST_P(RecordFixtureTest, UndeclaredKeysAreIgnored) {
    json in = json::parse(GetParam().json);
    const json expected = in;
    in["zzUndeclared"] = {{"nested", true}};
    EXPECT_EQ(GetParam().roundTrip(in), expected);
}

TEST_P(RecordFixtureTest, EveryKeyRefusesAnotherJsonType) {
    const json in = json::parse(GetParam().json);
    for (auto it = in.begin(); it != in.end(); ++it) {
        for (const json& wrong : wrongTypes(it.value())) {
            json mutated = in;
            mutated[it.key()] = wrong;
            try {
                GetParam().roundTrip(mutated);
                ADD_FAILURE() << it.key() << " accepted " << wrong.dump();
            } catch (const DecodeFailure& f) {
                EXPECT_EQ(f.error().path, it.key()) << f.what();
            }
        }
        // Elements of lists are checked too.
        if (it.value().is_array() && !it.value().empty()) {
            json mutated = in;
            mutated[it.key()][0] = it.value()[0].is_string() ? json(5) : json("x");
            EXPECT_THROW(GetParam().roundTrip(mutated), DecodeFailure) << it.key() << "[0]";
        }
    }
}

TEST_P(RecordFixtureTest, OptionalKeysMayBeAbsentAndAreThenNotWritten) {
    const Fixture& fx = GetParam();
    const json in = json::parse(fx.json);
    for (auto it = in.begin(); it != in.end(); ++it) {
        const std::string& key = it.key();
        for (bool asNull : {false, true}) {
            SCOPED_TRACE(key + (asNull ? " null" : " missing"));
            json mutated = in;
            if (asNull) {
                mutated[key] = nullptr;
            } else {
                mutated.erase(key);
            }
            if (fx.optional.count(key)) {
                const json out = fx.roundTrip(mutated);
                if (fx.writtenAsNull.count(key)) {
                    ASSERT_TRUE(out.contains(key));
                    EXPECT_TRUE(out[key].is_null());
                } else {
                    EXPECT_FALSE(out.contains(key));
                }
                json expected = in;
                expected.erase(key);
                json got = out;
                got.erase(key);
                EXPECT_EQ(got, expected);
            } else {
                try {
                    fx.roundTrip(mutated);
                    ADD_FAILURE() << "required key accepted";
                } catch (const DecodeFailure& f) {
                    EXPECT_EQ(f.error().path, key);
                }
            }
        }
    }
    for (const std::string& key : fx.optional) EXPECT_TRUE(in.contains(key)) << "fixture lacks " << key;
}

TEST_P(RecordFixtureTest, EnumerationsRefuseValuesOutsideTheirSet) {
    const json in = json::parse(GetParam().json);
    for (const auto& [key, value] : GetParam().outOfSet) {
        json mutated = in;
        mutated[key] = value;
        EXPECT_THROW(GetParam().roundTrip(mutated), DecodeFailure) << key << " = " << value.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(AllRecords, RecordFixtureTest, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) { return std::string(info.param.record); });

TEST(RecordCodingTest, DoublesAcceptWholeNumbersAndIntegersRefuseFractions) {
    EXPECT_EQ(roundTrip<CursorPositionPayload>(json::parse(R"({"x":1,"y":0})")), json::parse(R"({"x":1.0,"y":0.0})"));
    EXPECT_THROW(roundTrip<VolumeAdjustPayload>(json::parse(R"({"delta":2.5})")), DecodeFailure);
}

TEST(RecordCodingTest, RangesNarrowerThanSixtyFourBits) {
    EXPECT_THROW(roundTrip<DisplayEntryInfo>(json::parse(std::string(kDisplay).replace(
                     std::string(kDisplay).find("4294967295"), 10, "4294967296"))),
                 DecodeFailure);
    EXPECT_THROW(roundTrip<DisplayEntryInfo>(json::parse(std::string(kDisplay).replace(
                     std::string(kDisplay).find("4294967295"), 10, "-1"))),
                 DecodeFailure);
    EXPECT_NO_THROW(roundTrip<WebrtcIceCandidatePayload>(json::parse(R"({"candidate":"c","sdpMLineIndex":2147483647})")));
    EXPECT_THROW(roundTrip<WebrtcIceCandidatePayload>(json::parse(R"({"candidate":"c","sdpMLineIndex":2147483648})")),
                 DecodeFailure);
}

TEST(RecordCodingTest, StringMapsRefuseNonTextValues) {
    EXPECT_THROW(roundTrip<GetAppIconsPayload>(json::parse(R"({"knownHashes":{"a":"x","b":1}})")), DecodeFailure);
    EXPECT_EQ(roundTrip<GetAppIconsPayload>(json::parse(R"({"knownHashes":{}})")), json::parse(R"({"knownHashes":{}})"));
}

TEST(RecordCodingTest, SummaryReadsStatesAsPlainTextButActivityInfoDoesNot) {
    json summary = json::parse(summaryJson());
    summary["state"] = "Computing";
    summary["attentionRequired"] = "urgent";
    EXPECT_EQ(roundTrip<MonitoredAppSummary>(summary), summary);
    json activity = json::parse(activityJson());
    activity["state"] = "Computing";
    EXPECT_THROW(roundTrip<AppActivityInfo>(activity), DecodeFailure);
}

TEST(RecordCodingTest, EmptyResultListsAreWrittenNotOmitted) {
    FileSearchResultsPayload refused;
    refused.query = "report";
    refused.error = std::string(FileSearchResultsPayload::kFullDiskAccessRequired);
    const auto text = core::encodeRecord(refused);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text), json::parse(R"({"query":"report","results":[],"durationMs":0.0,"error":"FULL_DISK_ACCESS_REQUIRED"})"));
}

}  // namespace
}  // namespace vantorel::protocol
