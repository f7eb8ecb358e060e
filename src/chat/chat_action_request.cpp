#include "chat/chat_action_request.h"

#include <cmath>
#include <initializer_list>
#include <set>

#include "core/record.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace vantorel::chat {

VT_RECORD_TABLE(ChatAppTarget, VT_FIELD(ChatAppTarget, bundleId), VT_FIELD(ChatAppTarget, windowId),
                VT_FIELD(ChatAppTarget, expectedWindowTitle))
VT_RECORD_TABLE(ChatDocumentTarget, VT_FIELD(ChatDocumentTarget, fileId), VT_FIELD(ChatDocumentTarget, expectedVersion),
                VT_FIELD(ChatDocumentTarget, connectionId), VT_FIELD(ChatDocumentTarget, scopeFingerprint))
VT_RECORD_TABLE(ChatPowerChange, VT_FIELD(ChatPowerChange, command), VT_FIELD(ChatPowerChange, expectedVersion),
                VT_FIELD(ChatPowerChange, durationMinutes), VT_FIELD(ChatPowerChange, clamshell),
                VT_FIELD(ChatPowerChange, preventDisplaySleep), VT_FIELD(ChatPowerChange, dimWhenIdle),
                VT_FIELD(ChatPowerChange, dimIdleThresholdSeconds))

namespace {

using core::json::Type;
using core::json::Value;

constexpr std::int64_t kMaxDurationMinutes = 150'119'987'579;
constexpr std::int64_t kMaxThresholdSeconds = 9'007'199'254'740'991;

struct Refused {};

void require(bool condition) {
    if (!condition) throw Refused{};
}

// The object's member names are exactly `names` (the reader already refused duplicates).
bool hasExactKeys(const Value& object, std::initializer_list<std::string_view> names) {
    if (!object.isObject() || object.size() != names.size()) return false;
    for (auto name : names)
        if (!object.find(name)) return false;
    return true;
}

std::string_view stringAt(const Value& object, std::string_view name) {
    auto v = object.find(name);
    require(v && v->isString());
    return v->string();
}

bool isAsciiWord(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// ^[A-Za-z0-9_-]{1,max}$
bool isIdentifier(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    for (char c : text)
        if (!isAsciiWord(c)) return false;
    return true;
}

// ^[a-f0-9]{64}$
bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// ^[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+$
bool isBundleId(std::string_view text) {
    if (text.size() > 256) return false;
    std::size_t labels = 0, run = 0;
    for (char c : text) {
        if (c == '.') {
            if (run == 0) return false;
            ++labels;
            run = 0;
        } else if (isAsciiWord(c) && c != '_') {
            ++run;
        } else {
            return false;
        }
    }
    if (run == 0) return false;
    return labels + 1 >= 2;
}

// A decimal unsigned 32-bit number, an optional leading "+", not 0.
bool isWindowNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + std::uint64_t(c - '0');
        if (value > 0xFFFF'FFFFu) return false;
    }
    return value != 0;
}

std::int64_t exactInt64(const Value& v) {
    switch (v.type()) {
        case Type::integer: return v.int64();
        case Type::number: {
            const double d = v.number();
            require(std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
                    d < 9223372036854775808.0);
            return static_cast<std::int64_t>(d);
        }
        default: throw Refused{};
    }
}

template <typename R>
R readTarget(const Value& arguments) {
    R target{};
    try {
        core::readRecord(arguments, target);
    } catch (const core::DecodeFailure&) {
        throw Refused{};
    }
    return target;
}

void appAction(const Value& arguments, bool open, ChatAction& out) {
    auto target = readTarget<ChatAppTarget>(arguments);
    for (auto member : arguments.members())
        require(member.name == "bundleId" || member.name == "windowId" || member.name == "expectedWindowTitle");
    if (open) require(hasExactKeys(arguments, {"bundleId"}));
    require(isBundleId(target.bundleId));
    if (target.windowId) require(isWindowNumber(*target.windowId));
    if (target.expectedWindowTitle) {
        require(!target.expectedWindowTitle->empty() && target.expectedWindowTitle->size() <= 2048);
        require(target.windowId.has_value());
    }
    auto& present = out.value.emplace<ChatAction::PresentApp>();
    present.target = std::move(target);
    present.open = open;
}

void documentAction(const Value& arguments, bool open, ChatAction& out) {
    auto target = readTarget<ChatDocumentTarget>(arguments);
    require(hasExactKeys(arguments, {"fileId", "expectedVersion", "connectionId", "scopeFingerprint"}));
    require(core::isLowerUuid(target.fileId));
    require(isLowerHex64(target.expectedVersion));
    require(isIdentifier(target.connectionId, 200));
    require(isLowerHex64(target.scopeFingerprint));
    auto& present = out.value.emplace<ChatAction::PresentDocument>();
    present.target = std::move(target);
    present.open = open;
}

void powerAction(const Value& arguments, ChatAction& out) {
    auto change = readTarget<ChatPowerChange>(arguments);
    require(isLowerHex64(change.expectedVersion));
    bool duration = false, settings = false;
    if (change.command == "stop") {
        require(hasExactKeys(arguments, {"command", "expectedVersion"}));
    } else if (change.command == "extend") {
        require(hasExactKeys(arguments, {"command", "expectedVersion", "durationMinutes"}));
        duration = true;
    } else if (change.command == "preferences") {
        require(hasExactKeys(arguments, {"command", "expectedVersion", "clamshell", "preventDisplaySleep",
                                         "dimWhenIdle", "dimIdleThresholdSeconds"}));
        settings = true;
    } else if (change.command == "replace") {
        require(hasExactKeys(arguments, {"command", "expectedVersion", "durationMinutes", "clamshell",
                                         "preventDisplaySleep", "dimWhenIdle", "dimIdleThresholdSeconds"}));
        duration = settings = true;
    } else {
        throw Refused{};
    }
    if (duration) {
        require(change.durationMinutes.has_value());
        require(*change.durationMinutes >= (change.command == "extend" ? 1 : 0));
        require(*change.durationMinutes <= kMaxDurationMinutes);
    }
    if (settings) {
        require(change.clamshell && change.preventDisplaySleep && change.dimWhenIdle);
        require(change.dimIdleThresholdSeconds && *change.dimIdleThresholdSeconds >= 0 &&
                *change.dimIdleThresholdSeconds <= kMaxThresholdSeconds);
    }
    out.value.emplace<ChatAction::Power>().change = std::move(change);
}

ChatActionRequest decodeOrThrow(std::string_view frame, const std::optional<std::string>& sessionId,
                                const std::optional<std::string>& deviceEpoch, std::int64_t nowMillis) {
    require(sessionId && !sessionId->empty());
    require(frame.size() <= ChatActionRequest::kMaxFrameBytes);
    auto document = core::NativeRemoteInput::validatedObject(frame);
    require(document.has_value());
    const Value root = document->root();
    require(hasExactKeys(root,
                         {"type", "sessionId", "sourceRole", "timestamp", "protocolVersion", "requestId", "payload"}));
    require(stringAt(root, "type") == "CHAT_ACTION");
    require(stringAt(root, "sourceRole") == "server");
    require(stringAt(root, "sessionId") == *sessionId);
    require(stringAt(root, "protocolVersion") == "0.1.0");
    const auto requestId = stringAt(root, "requestId");
    require(requestId.starts_with(ChatActionRequest::kRequestIdPrefix) &&
            core::isLowerUuid(requestId.substr(ChatActionRequest::kRequestIdPrefix.size())));

    const Value payload = *root.find("payload");
    require(hasExactKeys(payload, {"ownerId", "deviceEpoch", "expiresAt", "request"}));
    require(deviceEpoch.has_value());
    require(stringAt(payload, "deviceEpoch") == *deviceEpoch);
    const auto ownerId = stringAt(payload, "ownerId");
    require(!ownerId.empty() && ownerId.size() <= 128);
    const std::int64_t expiresAt = exactInt64(*payload.find("expiresAt"));
    const Value request = *payload.find("request");
    require(request.isObject());
    const auto deviceId = stringAt(request, "deviceId");
    require(isIdentifier(deviceId, 128));
    // Strictly later than now and at most 25 s ahead; compared without overflow.
    require(expiresAt > nowMillis && expiresAt - nowMillis <= ChatActionRequest::kMaxLeadMillis);

    ChatActionRequest out;
    out.requestId = std::string(requestId);
    out.ownerId = std::string(ownerId);
    out.deviceId = std::string(deviceId);
    out.sessionId = *sessionId;
    out.deadlineMillis = expiresAt;
    if (hasExactKeys(request, {"deviceId"})) {
        out.action.value.emplace<ChatAction::Status>();
        return out;
    }
    require(hasExactKeys(request, {"deviceId", "operationId", "action", "arguments"}));
    const auto operationId = stringAt(request, "operationId");
    require(core::isUuid(operationId));
    const auto action = stringAt(request, "action");
    const Value arguments = *request.find("arguments");
    require(arguments.isObject());
    if (action == "apps:open" || action == "apps:show") {
        appAction(arguments, action == "apps:open", out.action);
    } else if (action == "documents:open" || action == "documents:show") {
        documentAction(arguments, action == "documents:open", out.action);
    } else if (action == "power:change") {
        powerAction(arguments, out.action);
    } else {
        throw Refused{};
    }
    out.operationId = std::string(operationId);
    out.name = std::string(action);
    return out;
}

}  // namespace

core::Expected<ChatActionRequest, ChatActionFailure> ChatActionRequest::decode(
    std::string_view frame, const std::optional<std::string>& sessionId, const std::optional<std::string>& deviceEpoch,
    std::int64_t nowMillis) {
    try {
        return decodeOrThrow(frame, sessionId, deviceEpoch, nowMillis);
    } catch (const Refused&) {
        return core::unexpected(ChatActionFailure::unavailable);
    }
}

}  // namespace vantorel::chat
