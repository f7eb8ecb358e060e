#pragma once
// The peer-connection library bound to GStreamer's webrtcbin. Each peer is one pipeline: webrtcbin as
// the answerer, a send-only video branch (H.264 through x264 at zero latency when the offer carries it,
// else VP8) and the data channels. The ICE agent never uses UPnP: it neither searches the network
// for gateways nor serves anything on it. webrtcbin reports on its own threads; every report is queued to the
// main thread through the scheduler before anything is touched.

#include <memory>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "media/video_frame_sink.h"
#include "media/webrtc_peer.h"

namespace vantorel::media {

struct GstPeerOptions {
    // Extra local addresses for ICE (test configuration: "127.0.0.1" inside a loopback-only namespace).
    std::vector<std::string> localIceAddresses;
    // Whether STUN servers of the peer's configuration are used; off in local mode, where the
    // viewer is on this machine or its network and no public server needs to be asked.
    bool useStunServers = true;
};

class GstPeerConnectionFactory final : public PeerConnectionFactory {
public:
    // Initialises GStreamer, keeps its webrtc debug output off and makes the DTLS certificate now, so
    // the first offer does not pay for it.
    GstPeerConnectionFactory(core::Scheduler& scheduler, GstPeerOptions options = {});
    std::shared_ptr<PeerConnection> createPeerConnection(const PeerConfiguration& configuration,
                                                         PeerConnectionObserver* observer) override;
    // An appsrc-fed source for the capture side; it keeps the newest frame that comes before the
    // peer links it.
    std::shared_ptr<VideoFrameSink> createVideoSource() override;

private:
    core::Scheduler& scheduler_;
    GstPeerOptions options_;
};

}  // namespace vantorel::media
