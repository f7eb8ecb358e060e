#include "operations/native_wire_policy.h"

#include <array>
#include <utility>

#include "core/iso8601.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/uuid.h"
#include "protocol/envelope.h"

namespace vantorel::operations {

namespace {

using protocol::MessageType;
using Route = NativeWirePolicy::Route;

struct RouteEntry {
    MessageType type;
    Route route;
};

// One row per type, in case order (checked below), so a type's position is its row.
constexpr std::array<RouteEntry, protocol::kMessageTypeCount> kRoutes{{
    {MessageType::register_, Route::outbound},
    {MessageType::sessionCreated, Route::opening},
    {MessageType::heartbeat, Route::outbound},
    {MessageType::humanPeerOffer, Route::protected_},
    {MessageType::humanPeerAnswer, Route::outbound},
    {MessageType::humanPeerIce, Route::protected_},
    {MessageType::humanDesktopResult, Route::outbound},
    {MessageType::humanInputFrame, Route::protected_},
    {MessageType::humanInputFrameAck, Route::outbound},
    {MessageType::humanInputBind, Route::protected_},
    {MessageType::humanInputUnbind, Route::protected_},
    {MessageType::humanInputAck, Route::outbound},
    {MessageType::capabilityLeaseInstall, Route::protected_},
    {MessageType::capabilityLeaseRevoke, Route::protected_},
    {MessageType::capabilityLeaseAck, Route::outbound},
    {MessageType::nativeOperationExecute, Route::protected_},
    {MessageType::nativeOperationQuery, Route::protected_},
    {MessageType::nativeOperationReply, Route::outbound},
    {MessageType::nativePowerWithdrawal, Route::protected_},
    {MessageType::nativePowerWithdrawalAck, Route::outbound},
    {MessageType::nativeAuthorityReady, Route::outbound},
    {MessageType::webrtcOffer, Route::peer},
    {MessageType::webrtcAnswer, Route::outbound},
    {MessageType::webrtcIceCandidate, Route::peer},
    {MessageType::getWindows, Route::query},
    {MessageType::appsUpdated, Route::outbound},
    {MessageType::launchApp, Route::command},
    {MessageType::getInstalledApps, Route::query},
    {MessageType::installedAppsUpdated, Route::outbound},
    {MessageType::getAppIcons, Route::query},
    {MessageType::appIconsUpdated, Route::outbound},
    {MessageType::focusWindow, Route::command},
    {MessageType::focusApp, Route::command},
    {MessageType::startStream, Route::command},
    {MessageType::controllerChanged, Route::outbound},
    {MessageType::stopStream, Route::command},
    {MessageType::inputClick, Route::command},
    {MessageType::inputMouseDown, Route::command},
    {MessageType::inputMouseMove, Route::command},
    {MessageType::inputMouseUp, Route::command},
    {MessageType::inputScroll, Route::command},
    {MessageType::inputText, Route::command},
    {MessageType::inputKey, Route::command},
    {MessageType::permissionsStatus, Route::outbound},
    {MessageType::agentReady, Route::outbound},
    {MessageType::permissionRequired, Route::outbound},
    {MessageType::actionResult, Route::outbound},
    {MessageType::keepAwakeSet, Route::command},
    {MessageType::keepAwakeStop, Route::command},
    {MessageType::keepAwakeStatus, Route::query},
    {MessageType::lockScreen, Route::command},
    {MessageType::volumeMute, Route::command},
    {MessageType::volumeSet, Route::command},
    {MessageType::volumeAdjust, Route::command},
    {MessageType::screenshot, Route::command},
    {MessageType::mcpActivitySnapshot, Route::protected_},
    {MessageType::chatAction, Route::protected_},
    {MessageType::screenshotRead, Route::protected_},
    {MessageType::screenshotWA, Route::command},
    {MessageType::systemStatus, Route::query},
    {MessageType::scheduleTask, Route::command},
    {MessageType::cancelTask, Route::command},
    {MessageType::listTasks, Route::query},
    {MessageType::scheduledTaskTriggered, Route::outbound},
    {MessageType::getCursorPosition, Route::query},
    {MessageType::cursorPosition, Route::outbound},
    {MessageType::deviceNotification, Route::outbound},
    {MessageType::userSettingsUpdated, Route::settings},
    {MessageType::searchFiles, Route::query},
    {MessageType::openFile, Route::command},
    {MessageType::revealFile, Route::command},
    {MessageType::fileSearchResults, Route::outbound},
    {MessageType::readFileChunk, Route::query},
    {MessageType::readFileMetadata, Route::scopedFiles},
    {MessageType::getAuthorizedFolders, Route::scopedFiles},
    {MessageType::scopedFileAccess, Route::scopedFiles},
    {MessageType::readFileData, Route::query},
    {MessageType::fileTransferStart, Route::outbound},
    {MessageType::fileTransferError, Route::outbound},
    {MessageType::fileTransferAck, Route::transfer},
    {MessageType::cancelFileTransfer, Route::transfer},
    {MessageType::getClipboard, Route::query},
    {MessageType::setClipboardText, Route::command},
    {MessageType::clipboardSnapshot, Route::outbound},
    {MessageType::getClipboardHistory, Route::query},
    {MessageType::restoreClipboardItem, Route::command},
    {MessageType::clipboardHistoryResult, Route::outbound},
    {MessageType::pinClipboardItem, Route::command},
    {MessageType::resolveTarget, Route::query},
    {MessageType::deviceTelemetry, Route::outbound},
    {MessageType::deviceEvent, Route::outbound},
    {MessageType::trackWorkflow, Route::command},
    {MessageType::untrackWorkflow, Route::command},
    {MessageType::updateWorkflow, Route::command},
    {MessageType::openAppAndCapture, Route::command},
    {MessageType::openFileAndCapture, Route::command},
    {MessageType::revealFileAndCapture, Route::command},
}};

constexpr bool rowsInCaseOrder() {
    for (std::size_t i = 0; i < kRoutes.size(); ++i)
        if (static_cast<std::size_t>(kRoutes[i].type) != i) return false;
    return true;
}
static_assert(rowsInCaseOrder(), "route rows must follow the order of MessageType");

constexpr std::array<std::string_view, 7> kEnvelopeKeys{"type",       "sessionId", "timestamp", "protocolVersion",
                                                        "sourceRole", "requestId", "payload"};

bool isEnvelopeKey(std::string_view name) {
    for (const auto key : kEnvelopeKeys)
        if (key == name) return true;
    return false;
}

// The types the connection routes without its session and freshness checks.
bool isExempt(MessageType type) {
    switch (type) {
        case MessageType::sessionCreated:
        case MessageType::webrtcOffer:
        case MessageType::webrtcIceCandidate:
        case MessageType::controllerChanged:
        case MessageType::userSettingsUpdated:
            return true;
        default:
            return false;
    }
}

std::optional<std::string_view> stringMember(const core::json::Value& object, std::string_view name) {
    const auto value = object.find(name);
    if (!value || !value->isString()) return std::nullopt;
    return value->string();
}

// Digits of the fraction past the milliseconds that are not all zero: the parser keeps milliseconds
// (rounding down), so the instant written lies strictly after the one it returns.
bool hasSubMillisecondRest(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    for (std::size_t i = dot + 4; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') break;
        if (c != '0') return true;
    }
    return false;
}

// Either ISO-8601 form, at most 60.0 s from now in either direction.
bool isFresh(std::string_view text, std::int64_t nowMillis) {
    const auto sent = core::parseIso8601(text);
    if (!sent) return false;
    std::int64_t ahead = 0;
    if (__builtin_sub_overflow(*sent, nowMillis, &ahead)) return false;
    constexpr std::int64_t window = NativeWirePolicy::kTimestampWindowMillis;
    if (ahead < -window || ahead > window) return false;
    // Exactly 60 s ahead in whole milliseconds is more than 60 s once the dropped digits count.
    return !(ahead == window && hasSubMillisecondRest(text));
}

bool sameSession(const std::optional<std::string>& connection, std::string_view envelope) {
    return connection.has_value() && *connection == envelope;
}

// The permissive checks on the three members they read.
bool permissiveAllows(std::optional<std::string_view> role, std::optional<MessageType> type,
                      const std::optional<core::json::Value>& timestamp) {
    if (role == protocol::wireName(protocol::SourceRole::agent)) return false;
    if (type && isExempt(*type)) return true;
    if (!timestamp) return true;
    return timestamp->isString() && core::parseIso8601(timestamp->string()).has_value();
}

bool permissiveAllows(std::string_view data) {
    const auto document = core::json::parseObject(data, protocol::kFrameLimits);
    if (!document) return true;
    const auto frame = document->root();
    const auto typeName = stringMember(frame, "type");
    return permissiveAllows(stringMember(frame, "sourceRole"),
                            typeName ? protocol::messageTypeFromWire(*typeName) : std::nullopt, frame.find("timestamp"));
}

bool strictAllows(std::string_view data, const std::optional<std::string>& sessionId,
                  std::string_view protocolVersion, std::int64_t nowMillis) {
    const auto document = core::NativeRemoteInput::validatedObject(data);
    if (!document) return false;
    const auto frame = document->root();
    for (const auto& member : frame.members())
        if (!isEnvelopeKey(member.name)) return false;

    const auto typeName = stringMember(frame, "type");
    if (!typeName) return false;
    const auto type = protocol::messageTypeFromWire(*typeName);
    if (!type) return false;
    if (stringMember(frame, "protocolVersion") != protocolVersion) return false;
    const auto envelopeSession = stringMember(frame, "sessionId");
    if (!envelopeSession || envelopeSession->empty()) return false;
    const auto role = stringMember(frame, "sourceRole");
    if (!role) return false;
    const auto timestamp = stringMember(frame, "timestamp");
    if (!timestamp) return false;
    const auto payload = frame.find("payload");
    if (!payload || !payload->isObject()) return false;
    if (!isFresh(*timestamp, nowMillis)) return false;

    const auto requestIdValue = frame.find("requestId");
    if (requestIdValue) {
        if (!requestIdValue->isString()) return false;
        const std::size_t bytes = requestIdValue->string().size();
        if (bytes < 1 || bytes > NativeWirePolicy::kMaxRequestIdBytes) return false;
    }
    const bool hasRequestId = requestIdValue.has_value();

    const auto fromServer = *role == protocol::wireName(protocol::SourceRole::server);
    const auto fromBrowser = *role == protocol::wireName(protocol::SourceRole::browser);
    switch (NativeWirePolicy::route(*type)) {
        case Route::query:
        case Route::transfer:
            return (fromBrowser || fromServer) && sameSession(sessionId, *envelopeSession) && hasRequestId;
        case Route::scopedFiles:
            return fromServer && sameSession(sessionId, *envelopeSession) && hasRequestId;
        case Route::opening:
            return fromServer;
        case Route::settings:
            return fromServer && sameSession(sessionId, *envelopeSession);
        case Route::protected_:
        case Route::peer:
        case Route::command:
        case Route::outbound:
            return false;
    }
    return false;
}

}  // namespace

NativeWirePolicy::Route NativeWirePolicy::route(protocol::MessageType type) {
    return kRoutes[static_cast<std::size_t>(type)].route;
}

bool NativeWirePolicy::allowsLegacy(std::string_view data, int policy, const std::optional<std::string>& sessionId,
                                    std::string_view protocolVersion, std::int64_t nowMillis) {
    if (policy == kPermissive) return permissiveAllows(data);
    if (policy != kStrict) return false;
    return strictAllows(data, sessionId, protocolVersion, nowMillis);
}

bool NativeWirePolicy::allowsLegacy(const protocol::InboundFrame& frame, int policy,
                                    const std::optional<std::string>& sessionId,
                                    std::string_view protocolVersion, std::int64_t nowMillis) {
    if (policy != kPermissive) return allowsLegacy(frame.text(), policy, sessionId, protocolVersion, nowMillis);
    const auto& role = frame.member(protocol::EnvelopeMember::sourceRole);
    return permissiveAllows(role && role->isString() ? std::optional(role->string()) : std::nullopt,
                            frame.message().type, frame.member(protocol::EnvelopeMember::timestamp));
}

std::optional<std::string> NativeWirePolicy::screenshotReadRequestID(std::string_view data, int policy,
                                                                     const std::optional<std::string>& sessionId,
                                                                     std::string_view protocolVersion,
                                                                     std::int64_t nowMillis) {
    if (policy != kStrict || !sessionId || sessionId->empty()) return std::nullopt;
    const auto document = core::NativeRemoteInput::validatedObject(data);
    if (!document) return std::nullopt;
    const auto frame = document->root();
    // Names are unique, so seven known names are exactly the seven.
    if (frame.size() != kEnvelopeKeys.size()) return std::nullopt;
    for (const auto& member : frame.members())
        if (!isEnvelopeKey(member.name)) return std::nullopt;

    if (stringMember(frame, "type") != protocol::wireName(MessageType::screenshotRead)) return std::nullopt;
    if (stringMember(frame, "sourceRole") != protocol::wireName(protocol::SourceRole::server)) return std::nullopt;
    if (stringMember(frame, "sessionId") != *sessionId) return std::nullopt;
    if (stringMember(frame, "protocolVersion") != protocolVersion) return std::nullopt;
    const auto payload = frame.find("payload");
    if (!payload || !payload->isObject() || payload->size() != 0) return std::nullopt;

    const auto requestId = stringMember(frame, "requestId");
    if (!requestId || !requestId->starts_with(kPrivateSnapshotPrefix)) return std::nullopt;
    if (!core::isLowerUuid(requestId->substr(kPrivateSnapshotPrefix.size()))) return std::nullopt;

    const auto timestamp = stringMember(frame, "timestamp");
    if (!timestamp || !isFresh(*timestamp, nowMillis)) return std::nullopt;
    return std::string(*requestId);
}

}  // namespace vantorel::operations
