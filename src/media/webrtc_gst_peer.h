#pragma once
// The peer-connection library bound to GStreamer's webrtcbin. Each peer is one pipeline: webrtcbin as
// the answerer, a send-only video branch (the payloader of H.264 when the offer carries it, else VP8;
// its packets ask the viewer to show each frame as it arrives where the offer knows the playout-delay
// header extension) and the data channels. The encoders (x264 at zero latency, VP8) run in pipelines of their own that
// outlive the peers. The ICE agent never uses UPnP: it neither searches the network for gateways nor
// serves anything on it. webrtcbin reports on its own threads; every report is queued to the main
// thread through the scheduler before anything is touched.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler.h"
#include "media/video_frame_sink.h"
#include "media/webrtc_peer.h"

namespace vantorel::media {

// The encoders' settings (x264 at zero latency with the fastest preset; VP8 in real time). Key
// frames come at most this many frames apart: a viewer that loses the picture asks for one (60
// cost two points more of a core on a changing desktop). One thread: a second (x264's slices)
// bought neither CPU nor a sooner first frame at 1440x810.
struct VideoEncoderSettings {
    static constexpr int kKeyFrameInterval = 300;
    static constexpr int kThreads = 1;
};

struct GstPeerOptions {
    // Local addresses for ICE. Once one is named the ICE agent gathers on the named ones only.
    std::vector<std::string> localIceAddresses;
    // Whether this machine's interface addresses, as libnice finds them when none is named, are
    // named too, read again for every peer (interfaces come and go while the agent runs).
    bool interfaceAddresses = false;
    // Whether the ICE agent also gathers TCP candidates, which listen on every address it gathers on.
    bool iceTcp = true;
    // Whether STUN servers of the peer's configuration are used; off in local mode, where the
    // viewer is on this machine or its network and no public server needs to be asked.
    bool useStunServers = true;

    // Local mode: devplane hands the viewer's offer over loopback, and the media answer on loopback
    // (for a browser allowed loopback candidates) and on this machine's interface addresses (for a
    // browser as it comes, which never uses loopback), over UDP only, so nothing listens on TCP off
    // loopback. Only the ICE credentials and the DTLS fingerprint of the offer admit a peer.
    static GstPeerOptions localMode();
};


class VideoEncoderPipeline;
class PipelineRetirer;

class GstPeerConnectionFactory final : public PeerConnectionFactory {
public:
    // Initialises GStreamer and keeps its webrtc debug output off now; makes the DTLS certificate and
    // starts the H.264 encoder on a thread of its own, so neither the start nor the first offer pays
    // for them. Encoders are kept for the factory's life and serve one peer at a time; they rest
    // while no peer remains. A closed peer's pipeline stops on a thread of the factory's, not in the
    // way of the next offer.
    GstPeerConnectionFactory(core::Scheduler& scheduler, GstPeerOptions options = {});
    ~GstPeerConnectionFactory() override;
    std::shared_ptr<PeerConnection> createPeerConnection(const PeerConfiguration& configuration,
                                                         PeerConnectionObserver* observer) override;
    // An appsrc-fed source for the capture side; it keeps the newest frame that comes before the
    // peer links it.
    std::shared_ptr<VideoFrameSink> createVideoSource() override;
    // Stops the encoders that no peer feeds, once the closed peers' pipelines have stopped; the
    // next peer starts its encoder again.
    void releaseIdleResources() override;

private:
    // The running encoder of the codec; a failed one is replaced. Null when none can be built.
    std::shared_ptr<VideoEncoderPipeline> encoderFor(bool h264);

    core::Scheduler& scheduler_;
    GstPeerOptions options_;
    std::mutex encodersMutex_;
    std::shared_ptr<VideoEncoderPipeline> h264Encoder_;
    std::shared_ptr<VideoEncoderPipeline> vp8Encoder_;
    std::uint64_t encodersHandedOut_ = 0;  // under encodersMutex_
    // Closed peers' pipelines stop on its thread; declared last, so it ends (waiting for them) first.
    std::shared_ptr<PipelineRetirer> retirer_;
    // Makes the DTLS certificate and the H.264 encoder off the starting thread; joined on destruction.
    std::thread warmup_;
};

}  // namespace vantorel::media
