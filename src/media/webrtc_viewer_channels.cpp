// The second half of WebRTCService: the viewer's input channels, their statistics and the
// viewer-machine session that bounds the peer.

#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/memory.h"
#include "media/webrtc_service.h"

namespace vantorel::media {

namespace {
// Long enough for the closed peer's GStreamer and ICE threads to have joined.
constexpr std::chrono::seconds kArenaTrimDelay{5};
}  // namespace
namespace {

constexpr const char* kTag = "WebRTC";
constexpr const char* kRealtimeLabel = "input-realtime";
constexpr const char* kReliableLabel = "input-reliable";

// Coordinates and deltas travel on at single precision.
double single(double value) {
    const volatile float narrowed = static_cast<float>(value);
    return static_cast<double>(narrowed);
}

}  // namespace

void WebRTCService::remoteChannelOpened(PeerConnection& peer, std::shared_ptr<DataChannel> channel) {
    handleOpenChannel(peer, std::move(channel));
}

void WebRTCService::channelStateChanged(DataChannel& channel, DataChannelState state) {
    handleChannelState(channel, state);
}

void WebRTCService::channelMessage(DataChannel& channel, const std::string& bytes, bool /*binary*/) {
    handleChannelMessage(channel, bytes);
}

void WebRTCService::handleOpenChannel(PeerConnection& peer, std::shared_ptr<DataChannel> channel) {
    if (&peer != peerConnection_.get() || !channel) return;
    const std::string label = channel->label();
    core::log(kTag, "Data channel opened: " + label);
    if (label == kRealtimeLabel) {
        realtimeChannel_ = channel;
        channel->setObserver(this);
    } else if (label == kReliableLabel) {
        reliableChannel_ = channel;
        channel->setObserver(this);
    } else {
        core::log(kTag, "Unknown data channel: " + label);
    }
    if (!statsTimer_.isActive()) startStatsTimer();
}

void WebRTCService::handleChannelState(DataChannel& channel, DataChannelState state) {
    if (state != DataChannelState::closed) return;
    core::log(kTag, "Data channel closed: " + channel.label());
    bool held = false;
    if (&channel == realtimeChannel_.get()) {
        realtimeChannel_.reset();
        held = true;
    } else if (&channel == reliableChannel_.get()) {
        reliableChannel_.reset();
        held = true;
    }
    // A press whose release would have come on this channel must not stay down.
    if (held) releaseHeldInput();
}

void WebRTCService::handleChannelMessage(DataChannel& channel, const std::string& bytes) {
    const bool realtime = &channel == realtimeChannel_.get();
    if (!realtime && &channel != reliableChannel_.get()) return;
    heardFromViewer(false);
    if (vmSession_ && sessionExpired(*vmSession_)) {
        withdrawVmPeer();
        return;
    }
    if (!decodeInput_) return;
    auto input = decodeInput_(bytes, realtime ? ViewerLane::realtime : ViewerLane::reliable);
    if (!input) return;
    inputMsgCount_ += 1;
    dispatchInput(*input);
}

void WebRTCService::dispatchInput(const ViewerInput& input) {
    using namespace viewer_input;
    if (std::holds_alternative<Move>(input)) inputStatsMM_ += 1;
    if (std::holds_alternative<Click>(input)) inputStatsCL_ += 1;
    if (std::holds_alternative<Key>(input)) inputStatsKY_ += 1;
    if (std::holds_alternative<NotActedOn>(input)) return;

    // Nothing is served for an account that is no longer the one signed in.
    if (!peerOwner_ || !peerOwner_->accountSignedIn()) return;
    auto delegate = inputDelegate_.lock();
    if (!delegate) return;
    if (const auto* screenshot = std::get_if<Screenshot>(&input)) {
        core::log("Coordinator", "SCREENSHOT received via DataChannel — P2P capture");
        peerOwner_->handleScreenshotCapture(screenshot->requestId);
        return;
    }
    if (delegate->isStreamIdleTimerRunning()) delegate->startStreamIdleTimer();
    auto* service = delegate->inputService();
    if (!service) return;
    if (const auto* e = std::get_if<Move>(&input)) {
        service->handleMouseMove({single(e->point.x), single(e->point.y), std::nullopt});
    } else if (const auto* e = std::get_if<Down>(&input)) {
        service->handleMouseDown({single(e->point.x), single(e->point.y), e->button, std::nullopt});
    } else if (const auto* e = std::get_if<Up>(&input)) {
        service->handleMouseUp({single(e->point.x), single(e->point.y), e->button, std::nullopt});
    } else if (const auto* e = std::get_if<Click>(&input)) {
        service->handleClick({single(e->point.x), single(e->point.y), e->button, e->count, std::nullopt});
    } else if (const auto* e = std::get_if<Scroll>(&input)) {
        service->handleScroll({single(e->dx), single(e->dy), std::nullopt, std::nullopt, std::nullopt});
    } else if (const auto* e = std::get_if<Text>(&input)) {
        service->handleText({e->text});
    } else if (const auto* e = std::get_if<Key>(&input)) {
        service->handleKey({e->key, e->modifiers});
    }
}

void WebRTCService::startStatsTimer() {
    auto token = liveness_.token();
    statsTimer_ = scheduler_.callAfter(kStatsInterval, [this, token] {
        if (!token) return;
        statsTick();
        startStatsTimer();
    });
}

void WebRTCService::stopStatsTimer() {
    statsTimer_.cancel();
    statsTimer_ = {};
}

void WebRTCService::statsTick() {
    if (inputMsgCount_ <= 0) return;
    core::log(kTag, "InputDC stats (30s): mm=" + std::to_string(inputStatsMM_) + " cl=" + std::to_string(inputStatsCL_) +
                        " ky=" + std::to_string(inputStatsKY_) + " total=" + std::to_string(inputMsgCount_));
    inputMsgCount_ = 0;
    inputStatsMM_ = 0;
    inputStatsCL_ = 0;
    inputStatsKY_ = 0;
}

void WebRTCService::remoteActivity(PeerConnection& peer) {
    if (&peer != peerConnection_.get()) return;
    heardFromViewer(true);
}

// Reports arm the watch; input only keeps an armed watch quiet: a viewer that takes no media sends
// no reports and must not be taken for gone.
void WebRTCService::heardFromViewer(bool arms) {
    if (!arms && !viewerWatch_.isActive()) return;
    lastHeardFromViewerMs_ = scheduler_.clock().uptimeMillis();
    if (!viewerWatch_.isActive()) scheduleViewerWatch(kViewerSilenceLimit);
}

// One timer for the whole watch: each firing looks at the last sign of life and sleeps again for
// what is left of the limit.
void WebRTCService::scheduleViewerWatch(std::chrono::milliseconds delay) {
    auto token = liveness_.token();
    viewerWatch_ = scheduler_.callAfter(delay, [this, token] {
        if (token) checkViewerSilence();
    });
}

void WebRTCService::checkViewerSilence() {
    const std::chrono::milliseconds silent{scheduler_.clock().uptimeMillis() - lastHeardFromViewerMs_};
    if (silent < kViewerSilenceLimit) {
        scheduleViewerWatch(kViewerSilenceLimit - silent);
        return;
    }
    viewerWatch_ = {};
    core::log(kTag, "Viewer silent for " + std::to_string(silent.count() / 1000) + " s — treating the peer as gone");
    // Unlike an ICE loss, silence is not waited out: the viewer's page is gone, so once the
    // lost-peer steps have run the peer is ended too, and its threads and timers with it.
    const bool lostNow = !vmSession_ && !isPeerSetupInProgress_;
    peerUnreachable(static_cast<int>(IceConnectionState::disconnected), "remote_session_ended");
    if (lostNow && peerConnection_) {
        core::log(kTag, "Closing the silent viewer's peer connection");
        endPeer();
        trimArenasLater();
    }
}

// The peer's threads each kept a malloc arena; once they have ended, give the freed pages back
// rather than holding the stream's peak for the rest of the run.
void WebRTCService::trimArenasLater() {
    scheduler_.callAfter(kArenaTrimDelay, [token = liveness_.token()] {
        if (token) core::releaseFreedMemory();
    });
}

void WebRTCService::stopViewerWatch() {
    viewerWatch_.cancel();
    viewerWatch_ = {};
}

std::optional<std::string> WebRTCService::currentVMController() const {
    if (!vmSession_ || sessionExpired(*vmSession_) || !peerConnection_) return std::nullopt;
    const auto state = peerConnection_->iceConnectionState();
    if (state != IceConnectionState::connected && state != IceConnectionState::completed) return std::nullopt;
    return vmSession_->controllerId;
}

void WebRTCService::vmControllerChanged(std::optional<std::string> controllerId,
                                        std::optional<protocol::VmHumanSession> renewal) {
    if (!vmSession_) return;
    if (!controllerId || *controllerId != vmSession_->controllerId) {
        withdrawVmPeer();
        return;
    }
    if (sessionExpired(*vmSession_)) {
        withdrawVmPeer();
        return;
    }
    if (!renewal || !peerConnection_ || sessionExpired(*vmSession_)) return;
    if (renewal->controllerId != vmSession_->controllerId) return;
    if (!checks_.validate || !checks_.validate(*renewal, nowMs())) return;
    if (renewal->restartFrom || renewal->relay.attemptId != vmSession_->relay.attemptId) return;
    updateVmSession(*renewal, peerConnection_);
}

bool WebRTCService::updateVmSession(const protocol::VmHumanSession& session,
                                    const std::shared_ptr<PeerConnection>& peer) {
    auto configuration = peer->configuration();
    configuration.iceServers = iceServers(&session.relay);
    if (!peer->setConfiguration(configuration)) {
        withdrawVmPeer();
        return false;
    }
    vmSession_ = session;
    scheduleVmExpiry(session, peer);
    return true;
}

void WebRTCService::scheduleVmExpiry(const protocol::VmHumanSession& session,
                                     const std::shared_ptr<PeerConnection>& peer) {
    relayExpiryTimer_.cancel();
    // At least 1 ms: a session already over is withdrawn by the next turn of the timer.
    const auto delay = std::chrono::milliseconds(
        std::max<int64_t>(session.validUntil - scheduler_.clock().wallMillis(), 1));
    auto token = liveness_.token();
    std::weak_ptr<PeerConnection> weakPeer = peer;
    const auto attempt = session.relay.attemptId;
    const auto validUntil = session.validUntil;
    relayExpiryTimer_ = scheduler_.callAfter(delay, [this, token, weakPeer, attempt, validUntil] {
        // The check runs as its own task on the main queue.
        scheduler_.post([this, token, weakPeer, attempt, validUntil] {
            auto peer = weakPeer.lock();
            if (!token || !peer || peer != peerConnection_ || !vmSession_) return;
            if (vmSession_->relay.attemptId != attempt || vmSession_->validUntil != validUntil) return;
            withdrawVmPeer();
        });
    });
}

// The observer is cleared before the close, so the peer's own closing states run nothing here.
// No peer follows at once: what the factory keeps warm between peers may rest until the next offer.
void WebRTCService::endPeer() {
    if (auto peer = std::move(peerConnection_)) {
        peerConnection_.reset();
        peer->clearObserver();
        peer->close();
        factory_->releaseIdleResources();
    }
    peerOwner_.reset();
    for (auto* channel : {realtimeChannel_.get(), reliableChannel_.get()}) {
        if (channel) channel->setObserver(nullptr);
    }
    realtimeChannel_.reset();
    reliableChannel_.reset();
    dataTransferChannel_.reset();
    pendingIceCandidates_.clear();
    iceConnected_ = false;
    stopStatsTimer();
    stopViewerWatch();
}

void WebRTCService::withdrawVmPeer() {
    vmSession_.reset();
    relayExpiryTimer_.cancel();
    relayExpiryTimer_ = {};
    endPeer();
    // The channels no longer report their closing: let go of held input here.
    releaseHeldInput();
    if (auto delegate = delegate_.lock()) {
        delegate->withdrawHumanControl();
        delegate->stopCapture();
    }
}

void WebRTCService::endViewerPeer() {
    if (!peerConnection_ && !vmSession_) return;
    const bool hadPeer = peerConnection_ != nullptr;
    if (hadPeer) core::log(kTag, "Closing the viewer's peer connection: its account is no longer signed in");
    withdrawVmPeer();
    if (hadPeer) trimArenasLater();
}

}  // namespace vantorel::media
