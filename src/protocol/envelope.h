#pragma once
// The envelope of every control-plane message, its writer and its readers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decode_error.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/record.h"
#include "protocol/message_type.h"

namespace vantorel::protocol {

using DecodeError = core::DecodeError;
using DecodeFailure = core::DecodeFailure;

inline constexpr std::string_view kProtocolVersion = "0.1.0";

// What an inbound frame may be: the largest message the control plane sends, and the reader's
// nesting bound.
inline constexpr core::json::Limits kFrameLimits{2'097'152, 256};
// The longest request id any request may carry, in bytes of UTF-8.
inline constexpr std::size_t kMaxRequestIdBytes = 128;

// Requests without parameters. Written as {}; read, the payload must be an object whose content is ignored.
struct EmptyPayload {
    bool operator==(const EmptyPayload&) const = default;
};
VT_RECORD(EmptyPayload);

// First-pass view of an incoming frame; every other key is ignored. The session id is a view into
// the frame it was read from.
struct AnyMessage {
    MessageType type{};
    std::string_view sessionId;
};

// `Text` std::string_view: the three texts view into the parsed frame (see InboundFrame::decodeBorrowed).
template <typename Payload, typename Text = std::string>
struct BaseEnvelope {
    MessageType type{};
    Text sessionId;
    Text timestamp;  // not parsed when read
    Text protocolVersion;
    SourceRole sourceRole{};
    std::optional<std::string> requestId;
    Payload payload{};
};

template <typename P, typename Text>
const core::RecordTable<BaseEnvelope<P, Text>>& recordTable(core::RecordTag<BaseEnvelope<P, Text>>) {
    using E = BaseEnvelope<P, Text>;
    using TypeName = std::string_view (*)(MessageType);
    using RoleName = std::string_view (*)(SourceRole);
    static const core::RecordTable<E> table{
        VT_FIELD(E, type).template wireForms<&messageTypeFromWire, static_cast<TypeName>(&wireName)>(),
        VT_FIELD(E, sessionId),
        VT_FIELD(E, timestamp),
        VT_FIELD(E, protocolVersion),
        VT_FIELD(E, sourceRole).template wireForms<&sourceRoleFromWire, static_cast<RoleName>(&wireName)>(),
        VT_FIELD(E, requestId),
        VT_FIELD(E, payload),
    };
    return table;
}

namespace detail {
std::string formatSendTimestamp(std::int64_t nowMillis);
void logEncodeFailure(MessageType type);
void reportDecodingFailure(MessageType type, const DecodeError& error);
DecodeError parseError(core::json::ParseFailure failure);
}  // namespace detail

// The envelope the agent writes: its current session (empty when it has none), the time of sending in
// whole UTC seconds (empty when the time cannot be written, see encodeEnvelope), protocol "0.1.0", role
// "agent", and the request id only when answering one.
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
// encoded (a non-finite number, text that is not UTF-8, no timestamp) logs
// "[Signaling] Failed to encode <TYPE>" and returns none.
template <typename P>
std::optional<std::string> encodeEnvelope(const BaseEnvelope<P>& e) {
    std::optional<std::string> text;
    if (!e.timestamp.empty()) text = core::encodeRecord(e);
    if (!text) detail::logEncodeFailure(e.type);
    return text;
}

// Strict decoding of a complete envelope with payload record P, from a parsed frame or from text
// (read under kFrameLimits). Nothing is logged.
template <typename P>
core::Expected<BaseEnvelope<P>, DecodeError> decodeParsedEnvelope(const core::json::Value& frame) {
    return core::decodeRecord<BaseEnvelope<P>>(frame);
}
template <typename P>
core::Expected<BaseEnvelope<P>, DecodeError> decodeEnvelope(std::string_view text) {
    auto document = core::json::parseObject(text, kFrameLimits);
    if (!document) return core::unexpected(detail::parseError(document.error()));
    return decodeParsedEnvelope<P>(document->root());
}

// The six request types whose decoding failures are logged.
bool logsDecodingFailures(MessageType type);

// Reads AnyMessage from a parsed frame: an object with a known string `type` and a string `sessionId`.
std::optional<AnyMessage> decodeAnyMessage(const core::json::Value& frame);

// The envelope's members in the order of BaseEnvelope's table, which reads them by position (the
// envelope tests hold the two lists together).
inline constexpr std::string_view kEnvelopeMembers[] = {"type",       "sessionId", "timestamp", "protocolVersion",
                                                        "sourceRole", "requestId", "payload"};
enum class EnvelopeMember : std::size_t { type, sessionId, timestamp, protocolVersion, sourceRole, requestId, payload };
using EnvelopeMembers = std::array<std::optional<core::json::Value>, std::size(kEnvelopeMembers)>;

// The envelope as routing hands it to a handler: the texts other than the request id view into the
// frame it was decoded from.
template <typename P>
using BorrowedEnvelope = BaseEnvelope<P, std::string_view>;

// One incoming text frame, parsed once.
class InboundFrame {
public:
    // Parses the text under kFrameLimits and reads its AnyMessage view. Text that is not a JSON object
    // (or is refused: too large, too deep, a member name given twice), or has no string `type`, gives
    // none silently; an object whose string `type` does not make an AnyMessage (unknown wire name, or
    // no string `sessionId`) logs "[Signaling] ⚠️ Unrecognized message type: <type>" first. A frame
    // whose string `requestId` is longer than kMaxRequestIdBytes gives none silently: no request
    // carries such an id, and nothing reads or remembers it.
    // The frame views `text`, which must outlive it. Text with room for the reader's read-ahead is
    // parsed where it lies, other text from a copy.
    static std::optional<InboundFrame> read(std::string_view text);
    static std::optional<InboundFrame> read(const core::json::ReadAheadText& text);

    const AnyMessage& message() const { return message_; }
    // The whole frame, for the receivers that read it themselves.
    core::json::Value root() const { return document_.root(); }
    // The text it was read from, which the caller keeps; decoders that read bytes take the frame as it.
    std::string_view text() const { return text_; }
    operator std::string_view() const { return text_; }
    // A top-level envelope member, picked while the frame was read; none when absent.
    const std::optional<core::json::Value>& member(EnvelopeMember which) const {
        return members_[static_cast<std::size_t>(which)];
    }

    // The complete envelope under record P. A failure is returned; see decode() for the logging form.
    // The envelope's members were picked while the reader checked the frame, and its type read.
    template <typename P>
    core::Expected<BaseEnvelope<P>, DecodeError> tryDecode() const {
        return decodeAs<BaseEnvelope<P>>();
    }

    // As tryDecode(), but a failure gives none, after "[SignalingService] Error decoding <TYPE>: <error>"
    // for the six logged types (TRACK_WORKFLOW, UNTRACK_WORKFLOW, UPDATE_WORKFLOW and the three
    // open-and-capture requests) and silently for every other type.
    template <typename P>
    std::optional<BaseEnvelope<P>> decode() const {
        return decodeReported<BaseEnvelope<P>>();
    }

    // As decode(), without copying the session id, timestamp and protocol version: they view into
    // this frame, so the envelope must not outlive it. Checked and refused exactly as decode().
    template <typename P>
    std::optional<BorrowedEnvelope<P>> decodeBorrowed() const {
        return decodeReported<BorrowedEnvelope<P>>();
    }

private:
    struct Parsed {};
    template <typename Text>
    static std::optional<InboundFrame> readText(const Text& text);

public:
    // Made by read() only (the tag cannot be named elsewhere), in place in its result.
    InboundFrame(Parsed, std::string_view text, AnyMessage message, core::json::Document&& document,
                 const EnvelopeMembers& members)
        : text_(text), message_(message), document_(std::move(document)), members_(members) {}

private:

    // Reads the envelope's members into `envelope`; the failure, if any.
    template <typename E>
    std::optional<DecodeError> readInto(E& envelope) const {
        envelope.type = message_.type;
        try {
            core::readFound(core::tableOf<E>(), members_, &envelope, 1);
        } catch (const DecodeFailure& failure) {
            return failure.error();
        }
        return std::nullopt;
    }
    template <typename E>
    core::Expected<E, DecodeError> decodeAs() const {
        E envelope;
        if (auto failure = readInto(envelope)) return core::unexpected(std::move(*failure));
        return envelope;
    }
    // Decoded where it is returned: an envelope is too large to move about per frame.
    template <typename E>
    std::optional<E> decodeReported() const {
        std::optional<E> envelope(std::in_place);
        if (auto failure = readInto(*envelope)) {
            detail::reportDecodingFailure(message_.type, *failure);
            return std::nullopt;
        }
        return envelope;
    }

    std::string_view text_;
    AnyMessage message_;
    core::json::Document document_;
    EnvelopeMembers members_;
};

}  // namespace vantorel::protocol
