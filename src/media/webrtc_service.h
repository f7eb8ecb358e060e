#pragma once
// WebRTCService: the one peer connection to the browser viewer. The viewer offers, the agent answers
// with the screen as video track "video0" in stream "stream0", opens the in-band "data-transfer"
// channel and takes the viewer's "input-realtime" and "input-reliable" channels. A viewer-machine
// session, when the offer carries one, bounds the peer's life. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "media/webrtc_peer.h"
#include "media/webrtc_viewer_input.h"
#include "protocol/input_payloads.h"

namespace vantorel::media {

class VideoFrameSink;

// The coordinator as the service's delegate: the withdrawal of human control and the capture
// service.
class WebRTCServiceDelegate {
public:
    virtual ~WebRTCServiceDelegate() = default;
    virtual void withdrawHumanControl() = 0;
    virtual void stopCapture() = 0;
};

// What a peer belongs to: the account, session and signalling connection its offer came on, as the
// coordinator bound it. Whatever answers the offer (the answer, the local candidates, a data-channel
// request's reply over the signalling connection) goes out through it, to that connection only
// while it is the current one; the viewer's input and requests are served only while the offer's
// account is signed in.
class PeerOwner {
public:
    virtual ~PeerOwner() = default;
    virtual bool accountSignedIn() const = 0;
    virtual void sendAnswer(const protocol::WebrtcAnswerPayload& payload) const = 0;
    virtual void sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) const = 0;
    // The viewer's screenshot request on an input channel ("datachannel").
    virtual void handleScreenshotCapture(std::optional<std::string> requestId) const = 0;
};

// The session and relay checks of the remote-input area, installed by its owner. `nowMs` is wall
// time in milliseconds since 1970.
struct VmSessionChecks {
    std::function<bool(const protocol::VmHumanSession&, double nowMs)> validate;
    std::function<bool(const protocol::NativeHumanRelayConfiguration&, double nowMs)> validateRelay;
    std::function<bool(const protocol::VmHumanSession& offered, const protocol::VmHumanSession& current, bool restart,
                       double nowMs)>
        continues;
};

class WebRTCService final : private PeerConnectionObserver, private DataChannelObserver {
public:
    static constexpr const char* kStunServers[2] = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
    static constexpr int64_t kMinBitrateBps = 2'000'000;
    static constexpr int64_t kMaxBitrateBps = 6'000'000;
    static constexpr double kMaxFramerate = 30.0;
    static constexpr std::chrono::milliseconds kStatsInterval{30'000};
    // A viewer that reported at least once and then says nothing for this long is gone: a closed
    // page sends no goodbye, and ICE alone would stay connected for minutes.
    static constexpr std::chrono::milliseconds kViewerSilenceLimit{10'000};

    struct Dependencies {
        core::Scheduler& scheduler;
        std::shared_ptr<PeerConnectionFactory> factory;
        VmSessionChecks checks;
        ViewerInputDecoder decodeInput;
        // AnalyticsService.logEvent with no parameters of its own; fire and forget.
        std::function<void(const std::string& name)> logAnalyticsEvent;
    };

    explicit WebRTCService(Dependencies dependencies);
    ~WebRTCService() override;
    WebRTCService(const WebRTCService&) = delete;
    WebRTCService& operator=(const WebRTCService&) = delete;

    void setDelegate(std::weak_ptr<WebRTCServiceDelegate> delegate) { delegate_ = std::move(delegate); }
    void setInputDelegate(std::weak_ptr<WebRTCInputDelegate> delegate) { inputDelegate_ = std::move(delegate); }

    PeerConnectionFactory& factory() const { return *factory_; }
    // The viewer-machine session and relay checks this service applies.
    const VmSessionChecks& vmSessionChecks() const { return checks_; }
    // The local "data-transfer" channel of the current peer, for the coordinator's frames.
    std::shared_ptr<DataChannel> dataTransferChannel() const { return dataTransferChannel_; }

    // Signalling entry points (the coordinator's handlers). A fresh offer's peer belongs to `owner`;
    // a restart keeps the current peer's.
    void handleOffer(const std::string& sdp, std::shared_ptr<VideoFrameSink> videoSource,
                     std::optional<protocol::VmHumanSession> vmSession, std::shared_ptr<const PeerOwner> owner);
    void restartNegotiation(const std::string& sdp, const protocol::VmHumanSession& vmSession);
    void addIceCandidate(const std::string& candidate, std::optional<std::string> sdpMid, int32_t sdpMLineIndex);

    // The viewer-machine session.
    std::optional<std::string> currentVMController() const;
    void vmControllerChanged(std::optional<std::string> controllerId, std::optional<protocol::VmHumanSession> renewal);
    bool updateVmSession(const protocol::VmHumanSession& session, const std::shared_ptr<PeerConnection>& peer);
    void scheduleVmExpiry(const protocol::VmHumanSession& session, const std::shared_ptr<PeerConnection>& peer);
    void withdrawVmPeer();
    // The account whose offer made the peer signed out, or another signed in: the peer ends with
    // the steps of withdrawVmPeer(), for good, as a silent viewer's does.
    void endViewerPeer();
    // Called by the withdrawal of human control; no effect here.
    void withdrawProtectedPeer() {}

    // The ICE server list for an optional relay configuration: the STUN entry, then each relay server.
    static std::vector<IceServer> iceServers(const protocol::NativeHumanRelayConfiguration* relay);

    // Read-only views for the owner and tests.
    const std::optional<protocol::VmHumanSession>& vmSession() const { return vmSession_; }
    bool isPeerSetupInProgress() const { return isPeerSetupInProgress_; }
    bool hasPeerConnection() const { return peerConnection_ != nullptr; }
    size_t pendingIceCandidateCount() const { return pendingIceCandidates_.size(); }
    bool hasRealtimeChannel() const { return realtimeChannel_ != nullptr; }
    bool hasReliableChannel() const { return reliableChannel_ != nullptr; }
    bool isStatsTimerRunning() const { return statsTimer_.isActive(); }
    bool isRelayExpiryArmed() const { return relayExpiryTimer_.isActive(); }
    bool isViewerWatchArmed() const { return viewerWatch_.isActive(); }

private:
    // Peer set-up and negotiation.
    void prepareOffer(const std::string& sdp, std::shared_ptr<VideoFrameSink> videoSource,
                      const protocol::NativeHumanRelayConfiguration* relay, std::shared_ptr<const PeerOwner> owner);
    void negotiate(const std::string& sdp, const std::shared_ptr<PeerConnection>& peer,
                   std::shared_ptr<VideoFrameSink> initialVideoSource);
    bool negotiationCurrent(const std::shared_ptr<PeerConnection>& peer, const std::optional<std::string>& attempt) const;
    void addInitialVideoTrack(std::shared_ptr<VideoFrameSink> source, PeerConnection& peer);
    void handleIceState(PeerConnection& peer, IceConnectionState state);
    void peerUnreachable(int state, const char* event);
    void lostPeer(int state, const char* event);
    // Takes the peer out, closes it and drops its owner, channels and timers.
    void endPeer();
    // No peer follows at once: the memory its threads held goes back once they have ended.
    void trimArenasLater();
    void releaseHeldInput();

    // Library callbacks (already on the main thread).
    void iceConnectionStateChanged(PeerConnection& peer, IceConnectionState state) override;
    void localCandidate(PeerConnection& peer, const IceCandidate& candidate) override;
    void remoteChannelOpened(PeerConnection& peer, std::shared_ptr<DataChannel> channel) override;
    void remoteActivity(PeerConnection& peer) override;
    void channelStateChanged(DataChannel& channel, DataChannelState state) override;
    void channelMessage(DataChannel& channel, const std::string& bytes, bool binary) override;

    // Viewer channels.
    void handleOpenChannel(PeerConnection& peer, std::shared_ptr<DataChannel> channel);
    void handleChannelState(DataChannel& channel, DataChannelState state);
    void handleChannelMessage(DataChannel& channel, const std::string& bytes);
    void dispatchInput(const ViewerInput& input);
    void startStatsTimer();
    void statsTick();
    void stopStatsTimer();

    // The watch on a viewer that may vanish without a word.
    void heardFromViewer(bool arms);
    void scheduleViewerWatch(std::chrono::milliseconds delay);
    void checkViewerSilence();
    void stopViewerWatch();

    double nowMs() const;
    bool sessionExpired(const protocol::VmHumanSession& session) const;

    core::Scheduler& scheduler_;
    VmSessionChecks checks_;
    ViewerInputDecoder decodeInput_;
    std::function<void(const std::string&)> logAnalyticsEvent_;

    // The session state proper.
    std::weak_ptr<WebRTCServiceDelegate> delegate_;
    std::weak_ptr<WebRTCInputDelegate> inputDelegate_;
    std::shared_ptr<PeerConnectionFactory> factory_;
    core::TimerHandle relayExpiryTimer_;
    std::shared_ptr<PeerConnection> peerConnection_;
    std::shared_ptr<const PeerOwner> peerOwner_;  // set and cleared with peerConnection_
    std::vector<IceCandidate> pendingIceCandidates_;
    bool settingRemoteDescription_ = false;
    std::shared_ptr<DataChannel> realtimeChannel_;
    std::shared_ptr<DataChannel> reliableChannel_;
    std::shared_ptr<DataChannel> dataTransferChannel_;
    int64_t inputMsgCount_ = 0;
    int64_t inputStatsMM_ = 0;
    int64_t inputStatsCL_ = 0;
    int64_t inputStatsKY_ = 0;
    core::TimerHandle statsTimer_;
    core::TimerHandle viewerWatch_;
    int64_t lastHeardFromViewerMs_ = 0;  // uptime clock
    bool isPeerSetupInProgress_ = false;
    // The current peer's ICE is connected or completed: "remote_session_connected" goes out on
    // every move into one of the two from any other state.
    bool iceConnected_ = false;
    std::optional<protocol::VmHumanSession> vmSession_;

    core::Liveness liveness_;
};

}  // namespace vantorel::media
