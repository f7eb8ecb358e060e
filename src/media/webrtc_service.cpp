#include "media/webrtc_service.h"

#include <utility>

#include <string>

#include "core/log.h"

namespace vantorel::media {
namespace {

constexpr const char* kTag = "WebRTC";

std::optional<std::string> attemptOf(const std::optional<protocol::VmHumanSession>& session) {
    if (!session) return std::nullopt;
    return session->relay.attemptId;
}

}  // namespace

WebRTCService::WebRTCService(Dependencies dependencies)
    : scheduler_(dependencies.scheduler),
      checks_(std::move(dependencies.checks)),
      decodeInput_(std::move(dependencies.decodeInput)),
      logAnalyticsEvent_(std::move(dependencies.logAnalyticsEvent)),
      factory_(std::move(dependencies.factory)) {}

WebRTCService::~WebRTCService() {
    relayExpiryTimer_.cancel();
    statsTimer_.cancel();
    viewerWatch_.cancel();
    for (auto* channel : {realtimeChannel_.get(), reliableChannel_.get()}) {
        if (channel) channel->setObserver(nullptr);
    }
    if (peerConnection_) {
        peerConnection_->clearObserver();
        peerConnection_->close();
    }
}

double WebRTCService::nowMs() const { return static_cast<double>(scheduler_.clock().wallMillis()); }

bool WebRTCService::sessionExpired(const protocol::VmHumanSession& session) const {
    return !(static_cast<double>(session.validUntil) > nowMs());
}

std::vector<IceServer> WebRTCService::iceServers(const protocol::NativeHumanRelayConfiguration* relay) {
    std::vector<IceServer> servers;
    servers.push_back(IceServer{{kStunServers[0], kStunServers[1]}, std::nullopt, std::nullopt});
    if (relay) {
        for (const auto& server : relay->iceServers) {
            servers.push_back(IceServer{server.urls, server.username, server.credential});
        }
    }
    return servers;
}

void WebRTCService::handleOffer(const std::string& sdp, std::shared_ptr<VideoFrameSink> videoSource,
                                std::optional<protocol::VmHumanSession> vmSession,
                                std::shared_ptr<const PeerOwner> owner) {
    if (vmSession) {
        if (vmSession->restartFrom) return;
        if (!checks_.validate || !checks_.validate(*vmSession, nowMs())) return;
    }
    vmSession_ = vmSession;
    prepareOffer(sdp, std::move(videoSource), vmSession ? &vmSession->relay : nullptr, std::move(owner));
    if (vmSession && peerConnection_) scheduleVmExpiry(*vmSession, peerConnection_);
}

void WebRTCService::restartNegotiation(const std::string& sdp, const protocol::VmHumanSession& vmSession) {
    if (!vmSession_ || !peerConnection_) return;
    if (!checks_.continues || !checks_.continues(vmSession, *vmSession_, true, nowMs())) return;
    auto peer = peerConnection_;
    if (updateVmSession(vmSession, peer)) negotiate(sdp, peer, nullptr);
}

void WebRTCService::prepareOffer(const std::string& sdp, std::shared_ptr<VideoFrameSink> videoSource,
                                 const protocol::NativeHumanRelayConfiguration* relay,
                                 std::shared_ptr<const PeerOwner> owner) {
    if (relay && (!checks_.validateRelay || !checks_.validateRelay(*relay, nowMs()))) {
        if (auto delegate = delegate_.lock()) {
            delegate->withdrawHumanControl();
            delegate->stopCapture();
        }
        return;
    }
    relayExpiryTimer_.cancel();
    relayExpiryTimer_ = {};
    isPeerSetupInProgress_ = true;
    if (peerConnection_) {
        core::log(kTag, "Closing previous peer connection before creating new one");
        peerConnection_->clearObserver();
        peerConnection_->close();
        peerConnection_.reset();
        peerOwner_.reset();
        // The viewer that drove the old peer lets go of nothing it still held.
        releaseHeldInput();
    }
    realtimeChannel_.reset();
    reliableChannel_.reset();
    dataTransferChannel_.reset();
    stopStatsTimer();
    stopViewerWatch();
    pendingIceCandidates_.clear();

    iceConnected_ = false;
    PeerConfiguration configuration;
    configuration.iceServers = iceServers(relay);
    configuration.unifiedPlan = true;
    configuration.gatherContinually = true;
    peerConnection_ = factory_->createPeerConnection(configuration, this);
    if (!peerConnection_) {
        core::log(kTag, "Failed to create peer connection");
        return;
    }
    peerOwner_ = std::move(owner);
    dataTransferChannel_ = peerConnection_->createDataChannel("data-transfer", true);
    negotiate(sdp, peerConnection_, std::move(videoSource));
}

bool WebRTCService::negotiationCurrent(const std::shared_ptr<PeerConnection>& peer,
                                       const std::optional<std::string>& attempt) const {
    return peer == peerConnection_ && attemptOf(vmSession_) == attempt;
}

void WebRTCService::negotiate(const std::string& sdp, const std::shared_ptr<PeerConnection>& peer,
                              std::shared_ptr<VideoFrameSink> initialVideoSource) {
    const auto attempt = attemptOf(vmSession_);
    settingRemoteDescription_ = true;
    auto token = liveness_.token();
    std::weak_ptr<PeerConnection> weakPeer = peer;
    peer->setRemoteOffer(sdp, [this, token, weakPeer, attempt, source = std::move(initialVideoSource)](
                                  std::optional<std::string> error) mutable {
        auto peer = weakPeer.lock();
        if (!token || !peer || !negotiationCurrent(peer, attempt)) return;
        settingRemoteDescription_ = false;
        if (error) {
            core::log(kTag, "setRemoteDescription error: " + *error);
            return;
        }
        for (const auto& candidate : pendingIceCandidates_) peer->addIceCandidate(candidate);
        pendingIceCandidates_.clear();
        if (source) addInitialVideoTrack(std::move(source), *peer);
        peer->createAnswer([this, token, weakPeer, attempt](std::optional<std::string> answer,
                                                             std::optional<std::string> error) {
            auto peer = weakPeer.lock();
            if (!token || !peer || !negotiationCurrent(peer, attempt)) return;
            if (error || !answer) {
                core::log(kTag, "Could not create SDP answer");
                return;
            }
            peer->setLocalAnswer(*answer, [this, token, weakPeer, attempt, sdp = *answer](std::optional<std::string> error) {
                auto peer = weakPeer.lock();
                if (!token || !peer || !negotiationCurrent(peer, attempt)) return;
                if (error) {
                    core::log(kTag, "setLocalDescription error: " + *error);
                    return;
                }
                isPeerSetupInProgress_ = false;
                if (peerOwner_) {
                    core::log("Coordinator", "Emitting WEBRTC_ANSWER");
                    peerOwner_->sendAnswer(protocol::WebrtcAnswerPayload{sdp});
                }
            });
        });
    });
}

void WebRTCService::addInitialVideoTrack(std::shared_ptr<VideoFrameSink> source, PeerConnection& peer) {
    auto sender = peer.addVideoTrack(std::move(source), "video0", {"stream0"});
    core::log(kTag, "Added video track to peer connection");
    if (!sender) return;
    auto parameters = sender->parameters();
    if (parameters.encodings.empty()) {
        parameters.encodings.push_back(RtpEncoding{kMinBitrateBps, kMaxBitrateBps, kMaxFramerate, true});
    } else {
        for (auto& encoding : parameters.encodings) {
            encoding.minBitrateBps = kMinBitrateBps;
            encoding.maxBitrateBps = kMaxBitrateBps;
            encoding.maxFramerate = kMaxFramerate;
        }
    }
    parameters.degradation = DegradationPreference::maintainResolution;
    sender->setParameters(parameters);
    core::log(kTag, "Encoding params set: min=2Mbps, max=6Mbps, degradation=maintainResolution");
}

void WebRTCService::addIceCandidate(const std::string& candidate, std::optional<std::string> sdpMid,
                                    int32_t sdpMLineIndex) {
    if (!peerConnection_) return;
    IceCandidate remote{candidate, std::move(sdpMid), sdpMLineIndex};
    if (settingRemoteDescription_ || !peerConnection_->hasRemoteDescription()) {
        pendingIceCandidates_.push_back(std::move(remote));
        core::log(kTag, "Queued remote ICE candidate (remoteDescription not set yet)");
        return;
    }
    peerConnection_->addIceCandidate(remote);
    core::log(kTag, "Added remote ICE candidate");
}

void WebRTCService::localCandidate(PeerConnection& peer, const IceCandidate& candidate) {
    if (&peer != peerConnection_.get()) return;
    protocol::WebrtcIceCandidatePayload payload{candidate.sdp, candidate.sdpMid, candidate.sdpMLineIndex};
    if (peerOwner_) {
        core::log("Coordinator", "Emitting WEBRTC_ICE_CANDIDATE");
        peerOwner_->sendIceCandidate(payload);
    }
}

void WebRTCService::iceConnectionStateChanged(PeerConnection& peer, IceConnectionState state) {
    handleIceState(peer, state);
}

void WebRTCService::handleIceState(PeerConnection& peer, IceConnectionState state) {
    if (&peer != peerConnection_.get()) return;
    const int number = static_cast<int>(state);
    core::log(kTag, "ICE Connection State: " + std::to_string(number));
    // webrtcbin often moves from checking straight to completed.
    const bool connected = state == IceConnectionState::connected || state == IceConnectionState::completed;
    if (connected && !std::exchange(iceConnected_, true) && logAnalyticsEvent_)
        logAnalyticsEvent_("remote_session_connected");
    if (!connected) iceConnected_ = false;
    switch (state) {
    case IceConnectionState::failed:
    case IceConnectionState::disconnected:
        peerUnreachable(number,
                        state == IceConnectionState::failed ? "remote_session_failed" : "remote_session_ended");
        break;
    case IceConnectionState::closed:
        lostPeer(number, "remote_session_ended");
        break;
    default:
        break;
    }
}

void WebRTCService::peerUnreachable(int state, const char* event) {
    stopViewerWatch();
    if (vmSession_) {
        if (sessionExpired(*vmSession_)) withdrawVmPeer();
    } else {
        lostPeer(state, event);
    }
}

void WebRTCService::lostPeer(int state, const char* event) {
    stopViewerWatch();
    if (isPeerSetupInProgress_) {
        core::log(kTag, "ICE state " + std::to_string(state) + " suppressed during peer setup");
        return;
    }
    if (logAnalyticsEvent_) logAnalyticsEvent_(event);
    core::log(kTag, "Peer disconnected — notifying delegate to stop capture");
    releaseHeldInput();
    if (auto delegate = delegate_.lock()) {
        delegate->withdrawHumanControl();
        delegate->stopCapture();
    }
}

void WebRTCService::releaseHeldInput() {
    auto input = inputDelegate_.lock();
    if (!input) return;
    if (auto* service = input->inputService()) service->releaseHeldInput();
}

}  // namespace vantorel::media
