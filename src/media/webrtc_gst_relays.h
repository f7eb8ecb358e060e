#pragma once
// The relay (TURN) servers of one webrtcbin, kept by us on its ICE agent's streams. webrtcbin's own
// list only grows ("add-turn-server" has no removal, and a server it already knows is not applied
// again), so the relays of a renewed viewer-machine session could not replace the earlier ones
// there; here every change forgets the stream's relays and sets exactly the current ones.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/webrtc_peer.h"

typedef struct _GstElement GstElement;

namespace vantorel::media {

struct GstRelay {
    enum class Transport { udp, tcp, tls };
    std::string host;  // as the address names it
    unsigned port = 0;
    Transport transport = Transport::udp;
    std::string username;
    std::string credential;  // never logged
    bool operator==(const GstRelay&) const = default;
};

// One relay per transport of a "turn:" or "turns:" address ("turn:" without a transport is UDP and
// TCP); none for any other address or for one that does not parse.
std::vector<GstRelay> relaysOfAddress(std::string_view url, const std::string& username,
                                      const std::string& credential);
// The relays of a whole ICE server list, in order; servers without both a user name and a
// credential carry none.
std::vector<GstRelay> relaysOf(const std::vector<IceServer>& servers);

// The identifiers of the webrtcbin's ICE streams (its transceivers' and its SCTP transport's), in
// ascending order without duplicates; empty before a description created them.
std::vector<unsigned> iceStreamIds(GstElement* webrtc);

// This machine's interface addresses as libnice gathers on them when it is named none: those of
// interfaces up and running, loopback and the virtual interfaces libnice leaves out (containers'
// and virtual machines') excepted; IPv6 link-local ones are left out too, since a named address
// carries no interface to scope them. (Read here, the one source built with libnice's headers.)
std::vector<std::string> interfaceAddresses();

// Makes `relays` the relays of every ICE stream the webrtcbin has now (a relay whose host cannot
// be resolved is left out and logged). False when the webrtcbin's ICE agent cannot be reached.
bool applyRelays(GstElement* webrtc, const std::vector<GstRelay>& relays);

}  // namespace vantorel::media
