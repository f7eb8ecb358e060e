#include "protocol/envelope.h"

#include <cmath>

#include "core/iso8601.h"
#include "core/log.h"
#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {

using coding::Json;

// Outside text goes into a log line: control characters are escaped so it cannot forge lines.
std::string forLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// JSON cannot carry NaN or infinity; the library would silently write null instead.
bool allFinite(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_float:
            return std::isfinite(j.get<double>());
        case Json::value_t::object:
        case Json::value_t::array:
            for (const auto& v : j) {
                if (!allFinite(v)) return false;
            }
            return true;
        default:
            return true;
    }
}

void logEncodeFailure(MessageType type) {
    core::log("Signaling", "Failed to encode " + std::string(wireName(type)));
}

}  // namespace

void to_json(nlohmann::json& j, const EmptyPayload&) { j = Json::object(); }

void from_json(const nlohmann::json& j, EmptyPayload&) {
    if (!j.is_object()) coding::fail("expected object");
}

namespace detail {

std::string formatSendTimestamp(std::int64_t nowMillis) { return core::formatIso8601Seconds(nowMillis).value_or(""); }

std::optional<std::string> writeEnvelope(const EnvelopeHeader& h, const void* payload, PayloadWriter write) {
    try {
        Json j = Json::object();
        j["type"] = std::string(wireName(h.type));
        j["sessionId"] = h.sessionId;
        j["timestamp"] = h.timestamp;
        j["protocolVersion"] = h.protocolVersion;
        j["sourceRole"] = std::string(wireName(h.sourceRole));
        if (h.requestId) j["requestId"] = *h.requestId;
        Json p;
        write(p, payload);
        j["payload"] = std::move(p);
        if (!allFinite(j)) {
            logEncodeFailure(h.type);
            return std::nullopt;
        }
        return j.dump();  // strict: throws on text that is not UTF-8
    } catch (const std::exception&) {
        logEncodeFailure(h.type);
        return std::nullopt;
    }
}

core::Expected<EnvelopeHeader, DecodeError> readEnvelope(const nlohmann::json& frame, void* payload,
                                                         PayloadReader read) {
    try {
        coding::ObjectReader r(frame);
        EnvelopeHeader h;
        h.type = r.enumeration("type", &messageTypeFromWire);
        h.sessionId = r.string("sessionId");
        h.timestamp = r.string("timestamp");
        h.protocolVersion = r.string("protocolVersion");
        h.sourceRole = r.enumeration("sourceRole", &sourceRoleFromWire);
        h.requestId = r.optString("requestId");
        const Json& p = r.need("payload");
        try {
            read(p, payload);
        } catch (DecodeFailure& f) {
            f.prependKey("payload");
            throw;
        }
        return h;
    } catch (const DecodeFailure& f) {
        return core::unexpected(f.error());
    }
}

core::Expected<EnvelopeHeader, DecodeError> readEnvelopeText(std::string_view text, void* payload,
                                                             PayloadReader read) {
    const Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return core::unexpected(DecodeError{"", "not valid JSON"});
    return readEnvelope(j, payload, read);
}

void reportDecodingFailure(MessageType type, const DecodeError& error) {
    if (!logsDecodingFailures(type)) return;
    core::log("SignalingService",
              "Error decoding " + std::string(wireName(type)) + ": " + forLog(error.description()));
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

std::optional<AnyMessage> decodeAnyMessage(const nlohmann::json& frame) {
    if (!frame.is_object()) return std::nullopt;
    auto type = frame.find("type");
    auto session = frame.find("sessionId");
    if (type == frame.end() || !type->is_string() || session == frame.end() || !session->is_string()) {
        return std::nullopt;
    }
    auto t = messageTypeFromWire(type->get_ref<const std::string&>());
    if (!t) return std::nullopt;
    return AnyMessage{*t, session->get<std::string>()};
}

InboundFrame::InboundFrame(AnyMessage message, std::unique_ptr<nlohmann::json> json)
    : message_(std::move(message)), json_(std::move(json)) {}
InboundFrame::InboundFrame(InboundFrame&&) noexcept = default;
InboundFrame& InboundFrame::operator=(InboundFrame&&) noexcept = default;
InboundFrame::~InboundFrame() = default;

std::optional<InboundFrame> InboundFrame::read(std::string_view text) {
    auto j = std::make_unique<Json>(Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false));
    if (j->is_discarded() || !j->is_object()) return std::nullopt;
    auto message = decodeAnyMessage(*j);
    if (!message) {
        auto type = j->find("type");
        if (type != j->end() && type->is_string()) {
            core::log("Signaling", "⚠️ Unrecognized message type: " + forLog(type->get_ref<const std::string&>()));
        }
        return std::nullopt;
    }
    return InboundFrame(std::move(*message), std::move(j));
}

}  // namespace vantorel::protocol
