#pragma once
// What the GStreamer peer reads from an offer and how it writes ICE server addresses for webrtcbin.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/webrtc_peer.h"

namespace vantorel::media {

struct OfferedVideoCodec {
    std::string name;  // "H264" or "VP8"
    int payloadType = -1;
};

// The video codec to answer with, from the first video section of the offer: constrained-baseline
// H.264 in packetization mode 1 when offered, any H.264 in mode 1 next, VP8 last; none when the
// offer is unreadable or carries neither.
std::optional<OfferedVideoCodec> chooseVideoCodec(std::string_view offerSdp);

// The id (1-14, the one-byte header's) the first video section of the offer gives the RTP header
// extension `uri` for what the agent sends ("a=extmap:<id>[/<direction>] <uri>", a direction that
// lets the offerer receive); none when it names none or the offer is unreadable.
std::optional<uint8_t> offeredVideoExtension(std::string_view offerSdp, std::string_view uri);

// "stun:host:port" as webrtcbin's stun-server takes it ("stun://host:port"); none for other schemes.
std::optional<std::string> stunServerUri(std::string_view url);

// The one STUN server a peer asks: the first stun: address among its ICE servers, as stunServerUri
// writes it; none when none is listed or STUN servers are not used at all (local mode).
std::optional<std::string> peerStunServer(const std::vector<IceServer>& servers, bool useStunServers);

// "turn:host:3478?transport=udp" (or "turns:") with its user and credential as add-turn-server takes
// it: "turn://<user>:<credential>@host:3478?transport=udp", both percent-encoded. The result carries
// the credential: it is never logged.
std::optional<std::string> turnServerUri(std::string_view url, std::string_view user, std::string_view credential);

}  // namespace vantorel::media
