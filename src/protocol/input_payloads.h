#pragma once
// Remote input and WebRTC signalling records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"

namespace vantorel::protocol {

// Mouse buttons, matched exactly.
enum class MouseButton : std::uint8_t { left, right, middle };
std::string_view wireName(MouseButton value);
std::optional<MouseButton> mouseButtonFromWire(std::string_view text);

// Request "INPUT_CLICK". `coordinateType` is "normalized" (absent reads the same) or "pixels".
struct InputClickPayload {
    double x = 0.0;
    double y = 0.0;
    MouseButton button = MouseButton::left;
    std::int64_t clickCount = 0;
    std::optional<std::string> coordinateType;
};
VT_RECORD(InputClickPayload);

// Request "INPUT_MOUSE_DOWN".
struct InputMouseDownPayload {
    double x = 0.0;
    double y = 0.0;
    MouseButton button = MouseButton::left;
    std::optional<std::string> coordinateType;
};
VT_RECORD(InputMouseDownPayload);

// Request "INPUT_MOUSE_UP".
struct InputMouseUpPayload {
    double x = 0.0;
    double y = 0.0;
    MouseButton button = MouseButton::left;
    std::optional<std::string> coordinateType;
};
VT_RECORD(InputMouseUpPayload);

// Request "INPUT_MOUSE_MOVE".
struct InputMouseMovePayload {
    double x = 0.0;
    double y = 0.0;
    std::optional<std::string> coordinateType;
};
VT_RECORD(InputMouseMovePayload);

// Request "INPUT_SCROLL": pixel distances, optionally at a point.
struct InputScrollPayload {
    double dx = 0.0;
    double dy = 0.0;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> coordinateType;
};
VT_RECORD(InputScrollPayload);

// Request "INPUT_TEXT".
struct InputTextPayload {
    std::string text;
};
VT_RECORD(InputTextPayload);

// Request "INPUT_KEY".
struct InputKeyPayload {
    std::string keyCode;
    std::vector<std::string> modifiers;
};
VT_RECORD(InputKeyPayload);

// One relay server of a relay configuration. The credentials are runtime values: never logged or stored.
struct NativeHumanRelayServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};
VT_RECORD(NativeHumanRelayServer);

// Short-lived relay (TURN) credentials for one connection attempt of the viewer.
struct NativeHumanRelayConfiguration {
    using Server = NativeHumanRelayServer;

    std::string attemptId;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;
    std::vector<NativeHumanRelayServer> iceServers;
};
VT_RECORD(NativeHumanRelayConfiguration);

// The viewer-machine session of an offer or controller change; times in milliseconds since 1970.
struct VmHumanSession {
    std::string controllerId;
    std::int64_t validUntil = 0;
    NativeHumanRelayConfiguration relay;
    std::optional<std::string> restartFrom;
};
VT_RECORD(VmHumanSession);

// The identity of one viewer input binding as the private human path admits it.
struct NativeHumanInputReference {
    std::string deviceEpoch;
    std::string controllerId;
    std::string peerId;
    std::string claimId;
    std::int64_t revision = 0;
    std::string holder;
    std::string deviceId;
    std::string channelTokenHash;
    bool operator==(const NativeHumanInputReference&) const = default;
};
VT_RECORD(NativeHumanInputReference);

// The admitted private viewer peer: its binding and the relay attempt it connected through.
struct NativeHumanPeerContext {
    NativeHumanInputReference reference;
    std::string attemptId;
    bool operator==(const NativeHumanPeerContext&) const = default;
};

// The remote human owner of synthetic input, as the input ownership journal records it: the
// runtime of the input driver that admitted it and the identity of the viewer's binding.
struct NativeInputOwner {
    std::string runtime;     // UUID text, upper case as stored
    std::string controller;  // a UUID in its 36-character form, either letter case
    std::string peer;        // likewise
    std::string claim;       // 1 to 128 bytes of UTF-8
    std::string epoch;       // 1 to 256 bytes
    std::string holder;      // 1 to 256 bytes
    std::string device;      // 1 to 128 of A-Z a-z 0-9 "_" "-"

    // The rules, checked in the order controller, peer, claim, epoch, holder, device (runtime, a
    // UUID by type where the record is decoded, is checked first).
    bool isValid() const;
    // Every field equal; the runtime as a UUID (either letter case), the texts exactly.
    bool operator==(const NativeInputOwner& other) const;
};
VT_RECORD(NativeInputOwner);

// Request "WEBRTC_OFFER".
struct Offer {
    std::string sdp;
    std::optional<VmHumanSession> vmSession;
};
VT_RECORD(Offer);

// "WEBRTC_ANSWER".
struct WebrtcAnswerPayload {
    std::string sdp;
};
VT_RECORD(WebrtcAnswerPayload);

// "WEBRTC_ICE_CANDIDATE", both directions. `sdpMLineIndex` must fit 32 bits; absent reads as 0.
struct WebrtcIceCandidatePayload {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<std::int32_t> sdpMLineIndex;
};
VT_RECORD(WebrtcIceCandidatePayload);

// Request "CONTROLLER_CHANGED".
struct Controller {
    std::optional<std::string> connectionId;
    std::optional<VmHumanSession> vmSession;
};
VT_RECORD(Controller);

// The offer record under the name the request handlers use for it.
using WebrtcOfferPayload = Offer;

}  // namespace vantorel::protocol
