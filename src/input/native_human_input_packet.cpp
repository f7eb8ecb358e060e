#include "input/native_human_input_packet.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/iso8601.h"
#include "core/json.h"
#include "core/record.h"
#include "core/strict_json.h"

namespace vantorel::input {

VT_RECORD_TABLE(NativeHumanInputProof, VT_FIELD(NativeHumanInputProof, reference),
                VT_FIELD(NativeHumanInputProof, channelToken), VT_FIELD(NativeHumanInputProof, sequence),
                VT_FIELD(NativeHumanInputProof, sentAt))
VT_RECORD_TABLE(NativeHumanInputFrameAck, VT_FIELD(NativeHumanInputFrameAck, t),
                VT_FIELD(NativeHumanInputFrameAck, lane), VT_FIELD(NativeHumanInputFrameAck, reference),
                VT_FIELD(NativeHumanInputFrameAck, sequence))

namespace remote_input {
std::string_view toString(Failure failure) { return failure == Failure::malformed ? "malformed" : "invalid"; }
}  // namespace remote_input

namespace {

using E = NativeHumanInputError;

constexpr std::array<std::string_view, 7> kEnvelopeKeys = {"type",      "sourceRole", "sessionId", "protocolVersion",
                                                           "timestamp", "requestId",  "payload"};
constexpr std::array<std::string_view, 2> kPayloadKeys = {"lane", "frame"};
constexpr std::array<std::string_view, 4> kAuthorityKeys = {"reference", "channelToken", "sequence", "sentAt"};
constexpr std::array<std::string_view, 8> kReferenceKeys = {"deviceEpoch", "controllerId", "peerId",   "claimId",
                                                            "revision",    "holder",       "deviceId", "channelTokenHash"};

template <std::size_t N>
bool hasExactly(const core::json::Value& object, const std::array<std::string_view, N>& keys) {
    if (!object.isObject() || object.size() != N) return false;
    for (const core::json::Member member : object.members()) {
        if (std::find(keys.begin(), keys.end(), member.name) == keys.end()) return false;
    }
    return true;
}

std::optional<std::string_view> stringAt(const core::json::Value& object, std::string_view key) {
    const auto value = object.find(key);
    if (!value || !value->isString()) return std::nullopt;
    return value->string();
}

core::json::Document read(std::string_view bytes) {
    auto document = core::NativeRemoteInput::validatedObject(bytes);
    if (!document) throw core::NativeFailure<core::json::ParseFailure>(document.error());
    return std::move(*document);
}

// The object written back as JSON, leaving out one member.
std::string rewrite(const core::json::Value& object, std::string_view without = {}) {
    core::json::Writer writer;
    writer.beginObject();
    for (const core::json::Member member : object.members()) {
        if (!without.empty() && member.name == without) continue;
        writer.key(member.name);
        writer.value(member.value);
    }
    writer.endObject();
    auto text = std::move(writer).result();
    if (!text) fail(E::invalid);
    return std::move(*text);
}

bool inSafeRange(std::int64_t value) { return value >= 1 && value <= kMaxSafeInteger; }

}  // namespace

NativeHumanInputPacket NativeHumanInputPacket::decodeSignaling(std::string_view bytes, const std::string& sessionId,
                                                               std::int64_t nowMillis) {
    const core::json::Document document = read(bytes);
    const core::json::Value root = document.root();
    if (sessionId.empty()) fail(E::invalid);
    if (!hasExactly(root, kEnvelopeKeys)) fail(E::invalid);
    if (stringAt(root, "type") != std::optional<std::string_view>("HUMAN_INPUT_FRAME") ||
        stringAt(root, "sourceRole") != std::optional<std::string_view>("browser") ||
        stringAt(root, "sessionId") != std::optional<std::string_view>(sessionId) ||
        stringAt(root, "protocolVersion") != std::optional<std::string_view>("0.1.0"))
        fail(E::invalid);
    const auto requestId = stringAt(root, "requestId");
    if (!requestId || requestId->empty() || requestId->size() > 128) fail(E::invalid);
    const auto timestamp = stringAt(root, "timestamp");
    if (!timestamp) fail(E::invalid);
    const auto payload = root.find("payload");
    if (!payload || !hasExactly(*payload, kPayloadKeys)) fail(E::invalid);
    const auto lane = stringAt(*payload, "lane");
    if (!lane || (*lane != "reliable" && *lane != "realtime")) fail(E::invalid);
    const auto frame = payload->find("frame");
    if (!frame || !frame->isObject()) fail(E::invalid);

    auto sent = core::parseIso8601Millis(*timestamp);
    if (!sent) sent = core::parseIso8601Seconds(*timestamp);
    if (!sent) fail(E::stale);
    const __int128 difference = static_cast<__int128>(*sent) - nowMillis;
    if (difference >= kEnvelopeFreshnessMillis || difference <= -kEnvelopeFreshnessMillis) fail(E::stale);

    return decode(rewrite(*frame), *lane == "reliable" ? NativeRemoteInput::Lane::reliable
                                                       : NativeRemoteInput::Lane::realtime,
                  nowMillis);
}

NativeHumanInputPacket NativeHumanInputPacket::decode(std::string_view bytes, NativeRemoteInput::Lane lane,
                                                      std::int64_t nowMillis) {
    const core::json::Document document = read(bytes);
    const core::json::Value root = document.root();
    const auto authority = root.find("authority");
    if (!authority || !authority->isObject()) fail(E::invalid);
    if (!hasExactly(*authority, kAuthorityKeys)) fail(E::invalid);
    const auto reference = authority->find("reference");
    if (!reference || !hasExactly(*reference, kReferenceKeys)) fail(E::invalid);

    NativeHumanInputProof proof;
    core::readRecord(*authority, proof);
    validate(proof.reference);
    if (proof.channelToken.size() != 43 || !isDeviceIdText(proof.channelToken)) fail(E::invalid);
    if (!inSafeRange(proof.sequence) || !inSafeRange(proof.sentAt) || !inSafeRange(nowMillis)) fail(E::invalid);
    const std::int64_t skew = nowMillis > proof.sentAt ? nowMillis - proof.sentAt : proof.sentAt - nowMillis;
    if (skew > kSentAtToleranceMillis) fail(E::invalid);

    auto event = NativeRemoteInput::decodeDataChannel(rewrite(root, "authority"), lane);
    if (!event) throw NativeRemoteInputFailure(event.error());
    return NativeHumanInputPacket{std::move(*event), std::move(proof), lane};
}

}  // namespace vantorel::input
