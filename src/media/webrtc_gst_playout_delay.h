#pragma once
// The RTP playout-delay header extension, as the video payloader writes it: the smallest and the
// largest delay the receiver may hold a frame before showing it, both 0 (show it as it arrives).
// A screen is not a film: a viewer's click must show at once, and a picture held back for smooth
// play is a picture late. GStreamer ships no such extension; this is ours.

#include <cstdint>

typedef struct _GstRTPHeaderExtension GstRTPHeaderExtension;

namespace vantorel::media {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new extension element with the id the offer gave it (1-14), its reference the caller's (not
// floating). Writes three bytes, min = max = 0, in every packet.
GstRTPHeaderExtension* makePlayoutDelayExtension(uint8_t id);

}  // namespace vantorel::media
