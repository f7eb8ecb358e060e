#pragma once
// The envelope of every control-plane message, its writer and its readers.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "protocol/decode_error.h"
#include "protocol/message_type.h"

namespace vantorel::protocol {

inline constexpr std::string_view kProtocolVersion = "0.1.0";

// Requests without parameters. Written as {}; read, the payload must be an object whose content is ignored.
struct EmptyPayload {
    bool operator==(const EmptyPayload&) const = default;
};
void to_json(nlohmann::json& j, const EmptyPayload& v);
void from_json(const nlohmann::json& j, EmptyPayload& v);

// First-pass view of an incoming frame; every other key is ignored.
struct AnyMessage {
    MessageType type{};
    std::string sessionId;
};

template <typename Payload>
struct BaseEnvelope {
    MessageType type{};
    std::string sessionId;
    std::string timestamp;  // not parsed when read
    std::string protocolVersion;
    SourceRole sourceRole{};
    std::optional<std::string> requestId;
    Payload payload{};
};

namespace detail {
struct EnvelopeHeader {
    MessageType type{};
    std::string sessionId;
    std::string timestamp;
    std::string protocolVersion;
    SourceRole sourceRole{};
    std::optional<std::string> requestId;
};
using PayloadWriter = void (*)(nlohmann::json&, const void*);
using PayloadReader = void (*)(const nlohmann::json&, void*);

std::optional<std::string> writeEnvelope(const EnvelopeHeader& header, const void* payload, PayloadWriter write);
core::Expected<EnvelopeHeader, DecodeError> readEnvelope(const nlohmann::json& frame, void* payload,
                                                         PayloadReader read);
core::Expected<EnvelopeHeader, DecodeError> readEnvelopeText(std::string_view text, void* payload,
                                                             PayloadReader read);
void reportDecodingFailure(MessageType type, const DecodeError& error);
std::string formatSendTimestamp(std::int64_t nowMillis);

template <typename P>
void writePayload(nlohmann::json& j, const void* p) {
    to_json(j, *static_cast<const P*>(p));
}
template <typename P>
void readPayload(const nlohmann::json& j, void* p) {
    from_json(j, *static_cast<P*>(p));
}
template <typename P>
BaseEnvelope<P> assemble(EnvelopeHeader&& h, P&& payload) {
    return BaseEnvelope<P>{h.type,         std::move(h.sessionId),  std::move(h.timestamp),
                           std::move(h.protocolVersion), h.sourceRole, std::move(h.requestId),
                           std::move(payload)};
}
}  // namespace detail

// The envelope the agent writes: its current session (empty when it has none), the time of sending in
// whole UTC seconds, protocol "0.1.0", role "agent", and the request id only when answering one.
template <typename P>
BaseEnvelope<P> makeAgentEnvelope(MessageType type, std::string sessionId, std::int64_t nowMillis,
                                  std::optional<std::string> requestId, P payload) {
    return BaseEnvelope<P>{type,
                           std::move(sessionId),
                           detail::formatSendTimestamp(nowMillis),
                           std::string(kProtocolVersion),
                           SourceRole::agent,
                           std::move(requestId),
                           std::move(payload)};
}

// Compact JSON text of the envelope; `requestId` only when present. When the envelope cannot be
// encoded (a non-finite number, text that is not UTF-8) logs "[Signaling] Failed to encode <TYPE>"
// and returns none.
template <typename P>
std::optional<std::string> encodeEnvelope(const BaseEnvelope<P>& e) {
    const detail::EnvelopeHeader h{e.type, e.sessionId, e.timestamp, e.protocolVersion, e.sourceRole, e.requestId};
    return detail::writeEnvelope(h, &e.payload, &detail::writePayload<P>);
}

// Strict decoding of a complete envelope with payload record P, from parsed JSON or from text.
// Nothing is logged.
template <typename P>
core::Expected<BaseEnvelope<P>, DecodeError> decodeParsedEnvelope(const nlohmann::json& frame) {
    P payload{};
    auto h = detail::readEnvelope(frame, &payload, &detail::readPayload<P>);
    if (!h) return core::unexpected(h.error());
    return detail::assemble(std::move(h.value()), std::move(payload));
}
template <typename P>
core::Expected<BaseEnvelope<P>, DecodeError> decodeEnvelope(std::string_view text) {
    P payload{};
    auto h = detail::readEnvelopeText(text, &payload, &detail::readPayload<P>);
    if (!h) return core::unexpected(h.error());
    return detail::assemble(std::move(h.value()), std::move(payload));
}

// The six request types whose decoding failures are logged.
bool logsDecodingFailures(MessageType type);

// Reads AnyMessage from a parsed frame: an object with a known string `type` and a string `sessionId`.
std::optional<AnyMessage> decodeAnyMessage(const nlohmann::json& frame);

// One incoming text frame, parsed once.
class InboundFrame {
public:
    // Parses the text and reads its AnyMessage view. Text that is not a JSON object, or has no string
    // `type`, gives none silently; an object whose string `type` does not make an AnyMessage (unknown
    // wire name, or no string `sessionId`) logs "[Signaling] ⚠️ Unrecognized message type: <type>" first.
    static std::optional<InboundFrame> read(std::string_view text);

    InboundFrame(InboundFrame&&) noexcept;
    InboundFrame& operator=(InboundFrame&&) noexcept;
    ~InboundFrame();

    const AnyMessage& message() const { return message_; }
    const nlohmann::json& json() const { return *json_; }

    // The complete envelope under record P. A failure is returned; see decode() for the logging form.
    template <typename P>
    core::Expected<BaseEnvelope<P>, DecodeError> tryDecode() const {
        return decodeParsedEnvelope<P>(*json_);
    }

    // As tryDecode(), but a failure gives none, after "[SignalingService] Error decoding <TYPE>: <error>"
    // for the six logged types (TRACK_WORKFLOW, UNTRACK_WORKFLOW, UPDATE_WORKFLOW and the three
    // open-and-capture requests) and silently for every other type.
    template <typename P>
    std::optional<BaseEnvelope<P>> decode() const {
        auto r = tryDecode<P>();
        if (!r) {
            detail::reportDecodingFailure(message_.type, r.error());
            return std::nullopt;
        }
        return std::move(r).value();
    }

private:
    InboundFrame(AnyMessage message, std::unique_ptr<nlohmann::json> json);

    AnyMessage message_;
    std::unique_ptr<nlohmann::json> json_;
};

}  // namespace vantorel::protocol
