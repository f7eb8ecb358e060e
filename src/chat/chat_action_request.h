#pragma once
// A "CHAT_ACTION" frame as the agent receives it and its strict reader. Only this reader examines
// the frame (the signalling service's generic inbound checks do not apply to it), so every rule is
// here: exact key sets at each level, the connection's session and epoch, a deadline at most 25 s
// ahead, and typed, bounded arguments per action. A refused frame is dropped without a reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/chat_action_reply.h"
#include "core/expected.h"

namespace vantorel::chat {

struct ChatAppTarget {
    std::string bundleId;
    std::optional<std::string> windowId;  // a window number in decimal
    std::optional<std::string> expectedWindowTitle;
    bool operator==(const ChatAppTarget&) const = default;
};
VT_RECORD(ChatAppTarget);

struct ChatDocumentTarget {
    std::string fileId;
    std::string expectedVersion;
    std::string connectionId;
    std::string scopeFingerprint;
    bool operator==(const ChatDocumentTarget&) const = default;
};
VT_RECORD(ChatDocumentTarget);

// A chat's power change as the chat action hands it over.
struct ChatPowerChange {
    std::string command;  // "replace", "extend", "stop" or "preferences"
    std::string expectedVersion;
    std::optional<std::int64_t> durationMinutes;
    std::optional<bool> clamshell;
    std::optional<bool> preventDisplaySleep;
    std::optional<bool> dimWhenIdle;
    std::optional<std::int64_t> dimIdleThresholdSeconds;
    bool operator==(const ChatPowerChange&) const = default;
};
VT_RECORD(ChatPowerChange);

struct ChatPresentApp {
    ChatAppTarget target;
    bool open = false;  // "apps:open"; false for "apps:show"
    bool operator==(const ChatPresentApp&) const = default;
};
struct ChatPresentDocument {
    ChatDocumentTarget target;
    bool open = false;  // "documents:open"; false for "documents:show"
    bool operator==(const ChatPresentDocument&) const = default;
};
struct ChatPowerAction {
    ChatPowerChange change;
    bool operator==(const ChatPowerAction&) const = default;
};
struct ChatStatusAction {
    bool operator==(const ChatStatusAction&) const = default;
};

// What to do: presentApp, presentDocument, power or status.
struct ChatAction {
    using PresentApp = ChatPresentApp;
    using PresentDocument = ChatPresentDocument;
    using Power = ChatPowerAction;
    using Status = ChatStatusAction;
    std::variant<PresentApp, PresentDocument, Power, Status> value = Status{};
    bool operator==(const ChatAction&) const = default;
};

struct ChatActionRequest {
    static constexpr std::size_t kMaxFrameBytes = 8'191;
    static constexpr std::int64_t kMaxLeadMillis = 25'000;
    static constexpr std::string_view kRequestIdPrefix = "vantorel-private-chat-";

    std::string requestId;
    std::string ownerId;
    std::string deviceId;
    std::string sessionId;
    std::int64_t deadlineMillis = 0;  // "expiresAt": wall milliseconds since 1970
    std::optional<std::string> operationId;
    std::optional<std::string> name;
    ChatAction action;

    bool operator==(const ChatActionRequest&) const = default;

    // Pure; `nowMillis` is the wall clock. Every refusal is `unavailable`.
    static core::Expected<ChatActionRequest, ChatActionFailure> decode(std::string_view frame,
                                                                       const std::optional<std::string>& sessionId,
                                                                       const std::optional<std::string>& deviceEpoch,
                                                                       std::int64_t nowMillis);
};

}  // namespace vantorel::chat
