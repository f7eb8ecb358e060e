#include "protocol/input_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;

constexpr std::string_view kMouseButtonWire[] = {"left", "right", "middle"};
}  // namespace

std::string_view wireName(MouseButton value) { return coding::enumWire(kMouseButtonWire, value); }
std::optional<MouseButton> mouseButtonFromWire(std::string_view text) {
    return coding::enumFromWire<MouseButton>(kMouseButtonWire, text);
}

void to_json(Json& j, const InputClickPayload& v) {
    j = Json::object();
    j["x"] = v.x;
    j["y"] = v.y;
    j["button"] = std::string(wireName(v.button));
    j["clickCount"] = v.clickCount;
    put(j, "coordinateType", v.coordinateType);
}
void from_json(const Json& j, InputClickPayload& v) {
    ObjectReader r(j);
    v.x = r.number("x");
    v.y = r.number("y");
    v.button = r.enumeration("button", &mouseButtonFromWire);
    v.clickCount = r.int64("clickCount");
    v.coordinateType = r.optString("coordinateType");
}

void to_json(Json& j, const InputMouseDownPayload& v) {
    j = Json::object();
    j["x"] = v.x;
    j["y"] = v.y;
    j["button"] = std::string(wireName(v.button));
    put(j, "coordinateType", v.coordinateType);
}
void from_json(const Json& j, InputMouseDownPayload& v) {
    ObjectReader r(j);
    v.x = r.number("x");
    v.y = r.number("y");
    v.button = r.enumeration("button", &mouseButtonFromWire);
    v.coordinateType = r.optString("coordinateType");
}

void to_json(Json& j, const InputMouseUpPayload& v) {
    j = Json::object();
    j["x"] = v.x;
    j["y"] = v.y;
    j["button"] = std::string(wireName(v.button));
    put(j, "coordinateType", v.coordinateType);
}
void from_json(const Json& j, InputMouseUpPayload& v) {
    ObjectReader r(j);
    v.x = r.number("x");
    v.y = r.number("y");
    v.button = r.enumeration("button", &mouseButtonFromWire);
    v.coordinateType = r.optString("coordinateType");
}

void to_json(Json& j, const InputMouseMovePayload& v) {
    j = Json::object();
    j["x"] = v.x;
    j["y"] = v.y;
    put(j, "coordinateType", v.coordinateType);
}
void from_json(const Json& j, InputMouseMovePayload& v) {
    ObjectReader r(j);
    v.x = r.number("x");
    v.y = r.number("y");
    v.coordinateType = r.optString("coordinateType");
}

void to_json(Json& j, const InputScrollPayload& v) {
    j = Json::object();
    j["dx"] = v.dx;
    j["dy"] = v.dy;
    put(j, "x", v.x);
    put(j, "y", v.y);
    put(j, "coordinateType", v.coordinateType);
}
void from_json(const Json& j, InputScrollPayload& v) {
    ObjectReader r(j);
    v.dx = r.number("dx");
    v.dy = r.number("dy");
    v.x = r.optNumber("x");
    v.y = r.optNumber("y");
    v.coordinateType = r.optString("coordinateType");
}

void to_json(Json& j, const InputTextPayload& v) {
    j = Json::object();
    j["text"] = v.text;
}
void from_json(const Json& j, InputTextPayload& v) {
    ObjectReader r(j);
    v.text = r.string("text");
}

void to_json(Json& j, const InputKeyPayload& v) {
    j = Json::object();
    j["keyCode"] = v.keyCode;
    j["modifiers"] = v.modifiers;
}
void from_json(const Json& j, InputKeyPayload& v) {
    ObjectReader r(j);
    v.keyCode = r.string("keyCode");
    v.modifiers = r.stringList("modifiers");
}

void to_json(Json& j, const NativeHumanRelayServer& v) {
    j = Json::object();
    j["urls"] = v.urls;
    j["username"] = v.username;
    j["credential"] = v.credential;
}
void from_json(const Json& j, NativeHumanRelayServer& v) {
    ObjectReader r(j);
    v.urls = r.stringList("urls");
    v.username = r.string("username");
    v.credential = r.string("credential");
}

void to_json(Json& j, const NativeHumanRelayConfiguration& v) {
    j = Json::object();
    j["attemptId"] = v.attemptId;
    j["issuedAt"] = v.issuedAt;
    j["expiresAt"] = v.expiresAt;
    j["iceServers"] = v.iceServers;
}
void from_json(const Json& j, NativeHumanRelayConfiguration& v) {
    ObjectReader r(j);
    v.attemptId = r.string("attemptId");
    v.issuedAt = r.int64("issuedAt");
    v.expiresAt = r.int64("expiresAt");
    v.iceServers = r.list<NativeHumanRelayServer>("iceServers");
}

void to_json(Json& j, const VmHumanSession& v) {
    j = Json::object();
    j["controllerId"] = v.controllerId;
    j["validUntil"] = v.validUntil;
    j["relay"] = v.relay;
    put(j, "restartFrom", v.restartFrom);
}
void from_json(const Json& j, VmHumanSession& v) {
    ObjectReader r(j);
    v.controllerId = r.string("controllerId");
    v.validUntil = r.int64("validUntil");
    v.relay = r.record<NativeHumanRelayConfiguration>("relay");
    v.restartFrom = r.optString("restartFrom");
}

void to_json(Json& j, const Offer& v) {
    j = Json::object();
    j["sdp"] = v.sdp;
    put(j, "vmSession", v.vmSession);
}
void from_json(const Json& j, Offer& v) {
    ObjectReader r(j);
    v.sdp = r.string("sdp");
    v.vmSession = r.optRecord<VmHumanSession>("vmSession");
}

void to_json(Json& j, const WebrtcAnswerPayload& v) {
    j = Json::object();
    j["sdp"] = v.sdp;
}
void from_json(const Json& j, WebrtcAnswerPayload& v) {
    ObjectReader r(j);
    v.sdp = r.string("sdp");
}

void to_json(Json& j, const WebrtcIceCandidatePayload& v) {
    j = Json::object();
    j["candidate"] = v.candidate;
    put(j, "sdpMid", v.sdpMid);
    put(j, "sdpMLineIndex", v.sdpMLineIndex);
}
void from_json(const Json& j, WebrtcIceCandidatePayload& v) {
    ObjectReader r(j);
    v.candidate = r.string("candidate");
    v.sdpMid = r.optString("sdpMid");
    v.sdpMLineIndex = r.optInteger<std::int32_t>("sdpMLineIndex");
}

void to_json(Json& j, const Controller& v) {
    j = Json::object();
    put(j, "connectionId", v.connectionId);
    put(j, "vmSession", v.vmSession);
}
void from_json(const Json& j, Controller& v) {
    ObjectReader r(j);
    v.connectionId = r.optString("connectionId");
    v.vmSession = r.optRecord<VmHumanSession>("vmSession");
}

}  // namespace vantorel::protocol
