#pragma once
// The peer-connection library as the WebRTC service sees it. The service's rules are written against
// these interfaces; webrtc_gst_peer.* binds them to GStreamer's webrtcbin, tests to fakes. No
// GStreamer headers here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::media {

class VideoFrameSink;

// Numbered as the library numbers them; the number is what log lines print.
enum class IceConnectionState : int {
    newState = 0,
    checking = 1,
    connected = 2,
    completed = 3,
    failed = 4,
    disconnected = 5,
    closed = 6,
};

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;  // never logged
};

struct PeerConfiguration {
    std::vector<IceServer> iceServers;
    bool unifiedPlan = true;
    bool gatherContinually = true;
};

struct IceCandidate {
    std::string sdp;  // the candidate's SDP line
    std::optional<std::string> sdpMid;
    int32_t sdpMLineIndex = 0;
};

struct RtpEncoding {
    std::optional<int64_t> minBitrateBps;
    std::optional<int64_t> maxBitrateBps;
    std::optional<double> maxFramerate;
    bool active = true;
};

enum class DegradationPreference : std::uint8_t { balanced, maintainFramerate, maintainResolution, disabled };

struct RtpParameters {
    std::vector<RtpEncoding> encodings;
    DegradationPreference degradation = DegradationPreference::balanced;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    virtual RtpParameters parameters() const = 0;
    virtual bool setParameters(const RtpParameters& parameters) = 0;
};

enum class DataChannelState : std::uint8_t { connecting, open, closing, closed };

// What a data channel reports to its observer; always called on the main thread.
class DataChannelObserver {
public:
    virtual ~DataChannelObserver() = default;
    virtual void channelStateChanged(class DataChannel& channel, DataChannelState state) = 0;
    virtual void channelMessage(class DataChannel& channel, const std::string& bytes, bool binary) = 0;
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual bool ordered() const = 0;
    virtual DataChannelState state() const = 0;
    // The observer is held weakly: the owner clears it before it goes away.
    virtual void setObserver(DataChannelObserver* observer) = 0;
    virtual bool send(const std::string& bytes, bool binary) = 0;
    // Bytes sent but not yet handed to the transport. Any thread.
    virtual std::uint64_t bufferedAmount() const { return 0; }
    // Holds the calling background thread until at most `threshold` bytes are buffered, the channel
    // leaves the open state, or `limit` passes. True when the channel is open with room to send.
    virtual bool waitForBufferedAmountLow(std::uint64_t threshold, std::chrono::milliseconds limit) {
        (void)threshold;
        (void)limit;
        return state() == DataChannelState::open;
    }
};

class PeerConnection;

// What a peer reports to its observer; always called on the main thread, never after
// clearObserver().
class PeerConnectionObserver {
public:
    virtual ~PeerConnectionObserver() = default;
    virtual void iceConnectionStateChanged(PeerConnection& peer, IceConnectionState state) = 0;
    virtual void localCandidate(PeerConnection& peer, const IceCandidate& candidate) = 0;
    virtual void remoteChannelOpened(PeerConnection& peer, std::shared_ptr<DataChannel> channel) = 0;
    // The viewer showed it is still there: a control report of the media it receives arrived. A
    // closed page sends nothing at all, so these stopping is how its end shows.
    virtual void remoteActivity(PeerConnection& peer) = 0;
};

// Completions report an error text (absent on success); they arrive on the main thread, as
// separate queued tasks, possibly after the peer was replaced.
class PeerConnection {
public:
    using Done = std::function<void(std::optional<std::string> error)>;
    using AnswerDone = std::function<void(std::optional<std::string> answerSdp, std::optional<std::string> error)>;

    virtual ~PeerConnection() = default;
    virtual void setRemoteOffer(const std::string& sdp, Done done) = 0;
    virtual bool hasRemoteDescription() const = 0;
    virtual void addIceCandidate(const IceCandidate& candidate) = 0;
    // The screen as track `trackId` of the streams; the sender, when the library gives one.
    virtual std::shared_ptr<RtpSender> addVideoTrack(std::shared_ptr<VideoFrameSink> source, const std::string& trackId,
                                                     const std::vector<std::string>& streamIds) = 0;
    virtual void createAnswer(AnswerDone done) = 0;
    virtual void setLocalAnswer(const std::string& sdp, Done done) = 0;
    // A local channel announced in band.
    virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, bool ordered) = 0;
    virtual IceConnectionState iceConnectionState() const = 0;
    virtual PeerConfiguration configuration() const = 0;
    // False when the peer refuses the configuration.
    virtual bool setConfiguration(const PeerConfiguration& configuration) = 0;
    virtual void clearObserver() = 0;
    virtual void close() = 0;
};

class PeerConnectionFactory {
public:
    virtual ~PeerConnectionFactory() = default;
    // None when the library cannot build one.
    virtual std::shared_ptr<PeerConnection> createPeerConnection(const PeerConfiguration& configuration,
                                                                 PeerConnectionObserver* observer) = 0;
    // A fresh video source for the next peer (the capture side pushes frames into it).
    virtual std::shared_ptr<VideoFrameSink> createVideoSource() = 0;
    // No peer remains for now: what the factory keeps running between peers may stop and give its
    // memory back; the next peer starts it again. Main thread.
    virtual void releaseIdleResources() {}
};

}  // namespace vantorel::media
