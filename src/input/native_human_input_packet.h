#pragma once
// Protected input frames of the lease-bound viewer: a compact input frame that also carries its
// "authority" (the binding's reference, the viewer's channel token, a sequence number and the send
// time), the "HUMAN_INPUT_FRAME" envelope that carries one over signalling, and the acknowledgement
// record. The decoders are strict and pure: any broken rule refuses the whole frame. Nothing here
// checks a packet against a binding (none is ever in force).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/record_decl.h"
#include "input/native_human_input.h"
#include "input/native_remote_input.h"

namespace vantorel::input {

struct NativeHumanInputProof {
    NativeHumanInputReference reference;
    std::string channelToken;  // a secret of the viewer: never logged
    std::int64_t sequence = 0;
    std::int64_t sentAt = 0;  // milliseconds since 1970
    bool operator==(const NativeHumanInputProof&) const = default;
};
VT_RECORD(NativeHumanInputProof);

// The payload of "HUMAN_INPUT_FRAME_ACK" (encoded only).
struct NativeHumanInputFrameAck {
    std::string t;
    std::string lane;
    NativeHumanInputReference reference;
    std::int64_t sequence = 0;
    bool operator==(const NativeHumanInputFrameAck&) const = default;
};
VT_RECORD(NativeHumanInputFrameAck);

struct NativeHumanInputPacket {
    NativeRemoteInput event;
    NativeHumanInputProof proof;
    NativeRemoteInput::Lane lane = NativeRemoteInput::Lane::reliable;

    static constexpr std::int64_t kEnvelopeFreshnessMillis = 60'000;
    static constexpr std::int64_t kSentAtToleranceMillis = 4'999;

    // Decodes a "HUMAN_INPUT_FRAME" envelope of this session at `nowMillis`. Throws
    // NativeHumanInputFailure (invalid; stale for an unreadable or out-of-window time) or whatever
    // decode throws.
    static NativeHumanInputPacket decodeSignaling(std::string_view bytes, const std::string& sessionId,
                                                  std::int64_t nowMillis);
    // Decodes one protected frame of a lane. Throws NativeHumanInputFailure(invalid), the strict
    // reader's failure, core::DecodeFailure for a proof member of the wrong type, or
    // NativeRemoteInputFailure for the compact frame.
    static NativeHumanInputPacket decode(std::string_view bytes, NativeRemoteInput::Lane lane, std::int64_t nowMillis);
};

namespace remote_input {
std::string_view toString(Failure failure);
}
// The compact decoder's refusal.
using NativeRemoteInputFailure = core::NativeFailure<remote_input::Failure>;

}  // namespace vantorel::input
