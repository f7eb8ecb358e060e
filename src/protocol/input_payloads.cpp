#include "protocol/input_payloads.h"

#include <algorithm>

#include "core/record.h"
#include "core/uuid.h"
#include "protocol/wire_names.h"

namespace vantorel::protocol {
namespace {
constexpr std::string_view kMouseButtonWire[] = {"left", "right", "middle"};
}  // namespace

std::string_view wireName(MouseButton value) { return wire::name(kMouseButtonWire, value); }
std::optional<MouseButton> mouseButtonFromWire(std::string_view text) {
    return wire::parse<MouseButton>(kMouseButtonWire, text);
}

VT_RECORD_TABLE(InputClickPayload,
                VT_FIELD(InputClickPayload, x),
                VT_FIELD(InputClickPayload, y),
                VT_FIELD(InputClickPayload, button).wireNames(kMouseButtonWire),
                VT_FIELD(InputClickPayload, clickCount),
                VT_FIELD(InputClickPayload, coordinateType))

VT_RECORD_TABLE(InputMouseDownPayload,
                VT_FIELD(InputMouseDownPayload, x),
                VT_FIELD(InputMouseDownPayload, y),
                VT_FIELD(InputMouseDownPayload, button).wireNames(kMouseButtonWire),
                VT_FIELD(InputMouseDownPayload, coordinateType))

VT_RECORD_TABLE(InputMouseUpPayload,
                VT_FIELD(InputMouseUpPayload, x),
                VT_FIELD(InputMouseUpPayload, y),
                VT_FIELD(InputMouseUpPayload, button).wireNames(kMouseButtonWire),
                VT_FIELD(InputMouseUpPayload, coordinateType))

VT_RECORD_TABLE(InputMouseMovePayload,
                VT_FIELD(InputMouseMovePayload, x),
                VT_FIELD(InputMouseMovePayload, y),
                VT_FIELD(InputMouseMovePayload, coordinateType))

VT_RECORD_TABLE(InputScrollPayload,
                VT_FIELD(InputScrollPayload, dx),
                VT_FIELD(InputScrollPayload, dy),
                VT_FIELD(InputScrollPayload, x),
                VT_FIELD(InputScrollPayload, y),
                VT_FIELD(InputScrollPayload, coordinateType))

VT_RECORD_TABLE(InputTextPayload,
                VT_FIELD(InputTextPayload, text))

VT_RECORD_TABLE(InputKeyPayload,
                VT_FIELD(InputKeyPayload, keyCode),
                VT_FIELD(InputKeyPayload, modifiers))

VT_RECORD_TABLE(NativeHumanRelayServer,
                VT_FIELD(NativeHumanRelayServer, urls),
                VT_FIELD(NativeHumanRelayServer, username),
                VT_FIELD(NativeHumanRelayServer, credential))

VT_RECORD_TABLE(NativeHumanRelayConfiguration,
                VT_FIELD(NativeHumanRelayConfiguration, attemptId),
                VT_FIELD(NativeHumanRelayConfiguration, issuedAt),
                VT_FIELD(NativeHumanRelayConfiguration, expiresAt),
                VT_FIELD(NativeHumanRelayConfiguration, iceServers))

VT_RECORD_TABLE(VmHumanSession,
                VT_FIELD(VmHumanSession, controllerId),
                VT_FIELD(VmHumanSession, validUntil),
                VT_FIELD(VmHumanSession, relay),
                VT_FIELD(VmHumanSession, restartFrom))

VT_RECORD_TABLE(NativeHumanInputReference,
                VT_FIELD(NativeHumanInputReference, deviceEpoch),
                VT_FIELD(NativeHumanInputReference, controllerId),
                VT_FIELD(NativeHumanInputReference, peerId),
                VT_FIELD(NativeHumanInputReference, claimId),
                VT_FIELD(NativeHumanInputReference, revision),
                VT_FIELD(NativeHumanInputReference, holder),
                VT_FIELD(NativeHumanInputReference, deviceId),
                VT_FIELD(NativeHumanInputReference, channelTokenHash))

VT_RECORD_TABLE(NativeInputOwner,
                VT_FIELD(NativeInputOwner, runtime),
                VT_FIELD(NativeInputOwner, controller),
                VT_FIELD(NativeInputOwner, peer),
                VT_FIELD(NativeInputOwner, claim),
                VT_FIELD(NativeInputOwner, epoch),
                VT_FIELD(NativeInputOwner, holder),
                VT_FIELD(NativeInputOwner, device))

namespace {
bool lengthWithin(const std::string& text, std::size_t most) { return !text.empty() && text.size() <= most; }
bool deviceText(const std::string& text) {
    return lengthWithin(text, 128) && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}
}  // namespace

bool NativeInputOwner::isValid() const {
    return core::isUuid(runtime) && core::isUuid(controller) && core::isUuid(peer) && lengthWithin(claim, 128) &&
           lengthWithin(epoch, 256) && lengthWithin(holder, 256) && deviceText(device);
}

bool NativeInputOwner::operator==(const NativeInputOwner& other) const {
    return (runtime == other.runtime || core::sameUuid(runtime, other.runtime)) && controller == other.controller && peer == other.peer &&
           claim == other.claim && epoch == other.epoch && holder == other.holder && device == other.device;
}

VT_RECORD_TABLE(Offer,
                VT_FIELD(Offer, sdp),
                VT_FIELD(Offer, vmSession))

VT_RECORD_TABLE(WebrtcAnswerPayload,
                VT_FIELD(WebrtcAnswerPayload, sdp))

VT_RECORD_TABLE(WebrtcIceCandidatePayload,
                VT_FIELD(WebrtcIceCandidatePayload, candidate),
                VT_FIELD(WebrtcIceCandidatePayload, sdpMid),
                VT_FIELD(WebrtcIceCandidatePayload, sdpMLineIndex))

VT_RECORD_TABLE(Controller,
                VT_FIELD(Controller, connectionId),
                VT_FIELD(Controller, vmSession))

}  // namespace vantorel::protocol
