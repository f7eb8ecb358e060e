#pragma once
// The control-plane message types and sender roles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantorel::protocol {

// Case order is part of the protocol (route tables are indexed by it).
// `register` is a C++ keyword, hence the trailing underscore.
enum class MessageType : std::uint8_t {
    register_,
    sessionCreated,
    heartbeat,
    humanPeerOffer,
    humanPeerAnswer,
    humanPeerIce,
    humanDesktopResult,
    humanInputFrame,
    humanInputFrameAck,
    humanInputBind,
    humanInputUnbind,
    humanInputAck,
    capabilityLeaseInstall,
    capabilityLeaseRevoke,
    capabilityLeaseAck,
    nativeOperationExecute,
    nativeOperationQuery,
    nativeOperationReply,
    nativePowerWithdrawal,
    nativePowerWithdrawalAck,
    nativeAuthorityReady,
    webrtcOffer,
    webrtcAnswer,
    webrtcIceCandidate,
    getWindows,
    appsUpdated,
    launchApp,
    getInstalledApps,
    installedAppsUpdated,
    getAppIcons,
    appIconsUpdated,
    focusWindow,
    focusApp,
    startStream,
    controllerChanged,
    stopStream,
    inputClick,
    inputMouseDown,
    inputMouseMove,
    inputMouseUp,
    inputScroll,
    inputText,
    inputKey,
    permissionsStatus,
    agentReady,
    permissionRequired,
    actionResult,
    keepAwakeSet,
    keepAwakeStop,
    keepAwakeStatus,
    lockScreen,
    volumeMute,
    volumeSet,
    volumeAdjust,
    screenshot,
    mcpActivitySnapshot,
    chatAction,
    screenshotRead,
    screenshotWA,
    systemStatus,
    scheduleTask,
    cancelTask,
    listTasks,
    scheduledTaskTriggered,
    getCursorPosition,
    cursorPosition,
    deviceNotification,
    userSettingsUpdated,
    searchFiles,
    openFile,
    revealFile,
    fileSearchResults,
    readFileChunk,
    readFileMetadata,
    getAuthorizedFolders,
    scopedFileAccess,
    readFileData,
    fileTransferStart,
    fileTransferError,
    fileTransferAck,
    cancelFileTransfer,
    getClipboard,
    setClipboardText,
    clipboardSnapshot,
    getClipboardHistory,
    restoreClipboardItem,
    clipboardHistoryResult,
    pinClipboardItem,
    resolveTarget,
    deviceTelemetry,
    deviceEvent,
    trackWorkflow,
    untrackWorkflow,
    updateWorkflow,
    openAppAndCapture,
    openFileAndCapture,
    revealFileAndCapture,
};

inline constexpr std::size_t kMessageTypeCount = 97;

// Who may send a type: in = control plane (or viewer through it) to the agent,
// out = agent to control plane, both, or none (declared, neither sent nor handled).
enum class Direction : std::uint8_t { in, out, both, none };

// The wire name, exactly as sent ("REGISTER", "SCREENSHOT_WA", ...).
std::string_view wireName(MessageType type);

// Exact, case-sensitive match against the 97 wire names.
std::optional<MessageType> messageTypeFromWire(std::string_view text);

Direction direction(MessageType type);

// The messages that answer `type` (for REGISTER, the control plane's SESSION_CREATED); empty when none.
std::span<const MessageType> answeredWith(MessageType type);

// Whether `answer`, sent in answer to `request`, carries the request's `requestId`.
// NATIVE_AUTHORITY_READY, WEBRTC_ANSWER, HUMAN_INPUT_FRAME_ACK, PERMISSION_REQUIRED and the state
// messages re-sent after an offer go out without one.
bool answerCarriesRequestId(MessageType request, MessageType answer);

// All 97 types in case order.
std::span<const MessageType> allMessageTypes();

enum class SourceRole : std::uint8_t { browser, agent, server };

std::string_view wireName(SourceRole role);
std::optional<SourceRole> sourceRoleFromWire(std::string_view text);

}  // namespace vantorel::protocol
