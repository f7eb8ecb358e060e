#pragma once
// The answers to a "CHAT_ACTION" request: one "ACTION_RESULT" whose payload is a ChatActionReply,
// with an applied result, a status result, or a failure code and no result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "core/record_decl.h"
#include "power/ownership/native_human_power_commands.h"

namespace vantorel::chat {

enum class ChatActionFailure : std::uint8_t { unavailable, changed, busy, preview };
// "CHAT_ACTION_UNAVAILABLE", "CHAT_ACTION_CHANGED", "CHAT_ACTION_BUSY", "CHAT_ACTION_PREVIEW_UNAVAILABLE".
std::string_view toString(ChatActionFailure failure);
// Exact and case-sensitive; any other text is none.
std::optional<ChatActionFailure> chatActionFailureFromWire(std::string_view code);
using ChatActionError = core::NativeFailure<ChatActionFailure>;

struct ChatPreviewImage {
    std::string data;  // standard base64, padded, one line
    std::string mimeType = "image/jpeg";
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ChatPreviewImage&) const = default;
};
VT_RECORD(ChatPreviewImage);

struct ChatAppliedResult {
    std::string action;
    std::string operationId;
    std::string state = "applied";
    std::optional<ChatPreviewImage> image;
    bool operator==(const ChatAppliedResult&) const = default;
};
VT_RECORD(ChatAppliedResult);

struct ChatStatusResult {
    std::int64_t version = 1;
    power::ChatPowerSnapshot power;
    bool operator==(const ChatStatusResult&) const = default;
};
VT_RECORD(ChatStatusResult);

template <typename Result>
struct ChatActionReply {
    static constexpr std::string_view kCommand = "CHAT_ACTION";
    bool success = false;
    std::string command = std::string(kCommand);
    std::optional<Result> result;
    std::optional<std::string> error;
    bool operator==(const ChatActionReply&) const = default;
};
using ChatAppliedReply = ChatActionReply<ChatAppliedResult>;
using ChatStatusReply = ChatActionReply<ChatStatusResult>;
VT_RECORD(ChatAppliedReply);
VT_RECORD(ChatStatusReply);

ChatAppliedReply appliedReply(std::string action, std::string operationId, std::optional<ChatPreviewImage> image);
ChatStatusReply statusReply(power::ChatPowerSnapshot snapshot);
// A failure carries no result (written with the applied form).
ChatAppliedReply failureReply(ChatActionFailure failure);

}  // namespace vantorel::chat
