#include "protocol/envelope.h"

#include "core/iso8601.h"
#include "core/log.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(EmptyPayload)

namespace detail {

std::string formatSendTimestamp(std::int64_t nowMillis) { return core::formatIso8601Seconds(nowMillis).value_or(""); }

void logEncodeFailure(MessageType type) { core::log("Signaling", "Failed to encode " + std::string(wireName(type))); }

void reportDecodingFailure(MessageType type, const DecodeError& error) {
    if (!logsDecodingFailures(type)) return;
    core::log("SignalingService", "Error decoding " + std::string(wireName(type)) + ": " + error.description());
}

DecodeError parseError(core::json::ParseFailure failure) {
    return DecodeError{"", failure == core::json::ParseFailure::malformed ? "not valid JSON" : "refused"};
}

}  // namespace detail

bool logsDecodingFailures(MessageType type) {
    switch (type) {
        case MessageType::trackWorkflow:
        case MessageType::untrackWorkflow:
        case MessageType::updateWorkflow:
        case MessageType::openAppAndCapture:
        case MessageType::openFileAndCapture:
        case MessageType::revealFileAndCapture:
            return true;
        default:
            return false;
    }
}

std::optional<AnyMessage> decodeAnyMessage(const core::json::Value& frame) {
    if (!frame.isObject()) return std::nullopt;
    const auto type = frame.find("type");
    const auto session = frame.find("sessionId");
    if (!type || !type->isString() || !session || !session->isString()) return std::nullopt;
    const auto t = messageTypeFromWire(type->string());
    if (!t) return std::nullopt;
    return AnyMessage{*t, session->string()};
}

template <typename Text>
std::optional<InboundFrame> InboundFrame::readText(const Text& text) {
    // Picked into this thread's scratch: the reader sets every slot, so it needs no clearing first.
    thread_local EnvelopeMembers members;
    auto document = core::json::parseObject(text, kFrameLimits, kEnvelopeMembers, members);
    if (!document) return std::nullopt;
    const auto& type = members[0];
    const auto& session = members[1];
    if (!type || !type->isString()) return std::nullopt;
    const auto t = messageTypeFromWire(type->string());
    if (!t || !session || !session->isString()) {
        core::log("Signaling", "⚠️ Unrecognized message type: " + std::string(type->string()));
        return std::nullopt;
    }
    const auto& requestId = members[static_cast<std::size_t>(EnvelopeMember::requestId)];
    if (requestId && requestId->isString() && requestId->string().size() > kMaxRequestIdBytes) return std::nullopt;
    return std::optional<InboundFrame>(std::in_place, Parsed{}, std::string_view(text),
                                       AnyMessage{*t, session->string()}, std::move(*document), members);
}

std::optional<InboundFrame> InboundFrame::read(std::string_view text) { return readText(text); }

std::optional<InboundFrame> InboundFrame::read(const core::json::ReadAheadText& text) { return readText(text); }

}  // namespace vantorel::protocol
