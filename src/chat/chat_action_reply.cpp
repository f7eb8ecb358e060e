#include "chat/chat_action_reply.h"

#include "core/record.h"

namespace vantorel::chat {

std::string_view toString(ChatActionFailure failure) {
    switch (failure) {
        case ChatActionFailure::unavailable: return "CHAT_ACTION_UNAVAILABLE";
        case ChatActionFailure::changed: return "CHAT_ACTION_CHANGED";
        case ChatActionFailure::busy: return "CHAT_ACTION_BUSY";
        case ChatActionFailure::preview: return "CHAT_ACTION_PREVIEW_UNAVAILABLE";
    }
    return "CHAT_ACTION_UNAVAILABLE";
}

std::optional<ChatActionFailure> chatActionFailureFromWire(std::string_view code) {
    for (auto f : {ChatActionFailure::unavailable, ChatActionFailure::changed, ChatActionFailure::busy,
                   ChatActionFailure::preview})
        if (toString(f) == code) return f;
    return std::nullopt;
}

VT_RECORD_TABLE(ChatPreviewImage, VT_FIELD(ChatPreviewImage, data), VT_FIELD(ChatPreviewImage, mimeType),
                VT_FIELD(ChatPreviewImage, width), VT_FIELD(ChatPreviewImage, height))
VT_RECORD_TABLE(ChatAppliedResult, VT_FIELD(ChatAppliedResult, action), VT_FIELD(ChatAppliedResult, operationId),
                VT_FIELD(ChatAppliedResult, state), VT_FIELD(ChatAppliedResult, image))
VT_RECORD_TABLE(ChatStatusResult, VT_FIELD(ChatStatusResult, version), VT_FIELD(ChatStatusResult, power))
VT_RECORD_TABLE(ChatAppliedReply, VT_FIELD(ChatAppliedReply, success), VT_FIELD(ChatAppliedReply, command),
                VT_FIELD(ChatAppliedReply, result), VT_FIELD(ChatAppliedReply, error))
VT_RECORD_TABLE(ChatStatusReply, VT_FIELD(ChatStatusReply, success), VT_FIELD(ChatStatusReply, command),
                VT_FIELD(ChatStatusReply, result), VT_FIELD(ChatStatusReply, error))

ChatAppliedReply appliedReply(std::string action, std::string operationId, std::optional<ChatPreviewImage> image) {
    ChatAppliedReply reply;
    reply.success = true;
    reply.result = ChatAppliedResult{std::move(action), std::move(operationId), "applied", std::move(image)};
    return reply;
}

ChatStatusReply statusReply(power::ChatPowerSnapshot snapshot) {
    ChatStatusReply reply;
    reply.success = true;
    reply.result = ChatStatusResult{1, std::move(snapshot)};
    return reply;
}

ChatAppliedReply failureReply(ChatActionFailure failure) {
    ChatAppliedReply reply;
    reply.error = std::string(toString(failure));
    return reply;
}

}  // namespace vantorel::chat
