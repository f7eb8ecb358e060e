#pragma once
// Recording fakes of the peer-connection library and of the coordinator's roles.

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/video_frame_sink.h"
#include "media/webrtc_peer.h"
#include "media/webrtc_service.h"

namespace vantorel::media::fakes {

// An observer of a real peer that heeds nothing it reports.
class SilentObserver final : public PeerConnectionObserver {
public:
    void iceConnectionStateChanged(PeerConnection&, IceConnectionState) override {}
    void localCandidate(PeerConnection&, const IceCandidate&) override {}
    void remoteChannelOpened(PeerConnection&, std::shared_ptr<DataChannel>) override {}
    void remoteActivity(PeerConnection&) override {}
};

class FakeChannel final : public DataChannel {
public:
    FakeChannel(std::string label, bool ordered) : label_(std::move(label)), ordered_(ordered) {}
    std::string label() const override { return label_; }
    bool ordered() const override { return ordered_; }
    DataChannelState state() const override { return state_; }
    void setObserver(DataChannelObserver* observer) override { observer_ = observer; }
    bool send(const std::string& bytes, bool) override {
        sent.push_back(bytes);
        return true;
    }
    // The library reporting on the main thread.
    void receive(const std::string& bytes) {
        if (observer_) observer_->channelMessage(*this, bytes, false);
    }
    void reportState(DataChannelState state) {
        state_ = state;
        if (observer_) observer_->channelStateChanged(*this, state);
    }
    DataChannelObserver* observer() const { return observer_; }
    std::vector<std::string> sent;

private:
    std::string label_;
    bool ordered_;
    DataChannelState state_ = DataChannelState::open;
    DataChannelObserver* observer_ = nullptr;
};

class FakeSender final : public RtpSender {
public:
    RtpParameters parameters() const override { return current; }
    bool setParameters(const RtpParameters& parameters) override {
        current = parameters;
        ++writes;
        return true;
    }
    RtpParameters current;
    int writes = 0;
};

class FakePeer final : public PeerConnection {
public:
    FakePeer(PeerConfiguration configuration, PeerConnectionObserver* observer)
        : config(std::move(configuration)), observer(observer) {}

    void setRemoteOffer(const std::string& sdp, Done done) override {
        remoteOffers.push_back(sdp);
        remoteDone.push_back(std::move(done));
        events.push_back("setRemote");
    }
    bool hasRemoteDescription() const override { return remoteSet; }
    void addIceCandidate(const IceCandidate& candidate) override {
        candidates.push_back(candidate.sdp);
        events.push_back("candidate " + candidate.sdp);
    }
    std::shared_ptr<RtpSender> addVideoTrack(std::shared_ptr<VideoFrameSink> source, const std::string& trackId,
                                             const std::vector<std::string>& streamIds) override {
        events.push_back("track " + trackId + " " + streamIds.at(0));
        videoSource = std::move(source);
        return giveSender ? sender : nullptr;
    }
    void createAnswer(AnswerDone done) override {
        events.push_back("createAnswer");
        answerDone.push_back(std::move(done));
    }
    void setLocalAnswer(const std::string& sdp, Done done) override {
        events.push_back("setLocal " + sdp);
        localDone.push_back(std::move(done));
    }
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, bool ordered) override {
        auto channel = std::make_shared<FakeChannel>(label, ordered);
        localChannels.push_back(channel);
        return channel;
    }
    IceConnectionState iceConnectionState() const override { return ice; }
    PeerConfiguration configuration() const override { return config; }
    bool setConfiguration(const PeerConfiguration& configuration) override {
        if (!acceptConfiguration) return false;
        config = configuration;
        ++configurationWrites;
        return true;
    }
    void clearObserver() override { observer = nullptr; }
    // As the library does, a close still observed reports its closed state.
    void close() override {
        ++closes;
        if (observer) reportIce(IceConnectionState::closed);
    }

    // Completions, as the library delivers them on the main thread.
    void finishRemote(std::optional<std::string> error = std::nullopt) {
        if (!error) remoteSet = true;
        auto done = std::move(remoteDone.front());
        remoteDone.pop_front();
        done(std::move(error));
    }
    void finishAnswer(std::optional<std::string> sdp = std::string("answer-sdp")) {
        auto done = std::move(answerDone.front());
        answerDone.pop_front();
        done(sdp, sdp ? std::nullopt : std::optional<std::string>("failed"));
    }
    void finishLocal(std::optional<std::string> error = std::nullopt) {
        auto done = std::move(localDone.front());
        localDone.pop_front();
        done(std::move(error));
    }
    // Runs the whole negotiation to the answer.
    void finishNegotiation() {
        finishRemote();
        finishAnswer();
        finishLocal();
    }
    void reportIce(IceConnectionState state) {
        ice = state;
        if (observer) observer->iceConnectionStateChanged(*this, state);
    }
    // A receiver report from the viewer.
    void reportActivity() {
        if (observer) observer->remoteActivity(*this);
    }
    std::shared_ptr<FakeChannel> openRemoteChannel(const std::string& label) {
        auto channel = std::make_shared<FakeChannel>(label, label != "input-realtime");
        if (observer) observer->remoteChannelOpened(*this, channel);
        return channel;
    }

    PeerConfiguration config;
    PeerConnectionObserver* observer;
    std::vector<std::string> remoteOffers;
    std::deque<Done> remoteDone;
    std::deque<AnswerDone> answerDone;
    std::deque<Done> localDone;
    std::vector<std::string> candidates;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<FakeChannel>> localChannels;
    std::shared_ptr<VideoFrameSink> videoSource;
    std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
    bool giveSender = true;
    bool remoteSet = false;
    bool acceptConfiguration = true;
    int configurationWrites = 0;
    int closes = 0;
    IceConnectionState ice = IceConnectionState::newState;
};

class FakeFactory final : public PeerConnectionFactory {
public:
    std::shared_ptr<PeerConnection> createPeerConnection(const PeerConfiguration& configuration,
                                                         PeerConnectionObserver* observer) override {
        if (refuse) return nullptr;
        auto peer = std::make_shared<FakePeer>(configuration, observer);
        peers.push_back(peer);
        return peer;
    }
    std::shared_ptr<VideoFrameSink> createVideoSource() override { return std::make_shared<NullSource>(); }
    void releaseIdleResources() override { ++idleReleases; }
    FakePeer& last() { return *peers.back(); }

    struct NullSource final : VideoFrameSink {
        void pushFrame(const CapturedFrame&) override {}
    };
    std::vector<std::shared_ptr<FakePeer>> peers;
    bool refuse = false;
    int idleReleases = 0;
};

class RecordingDelegate final : public WebRTCServiceDelegate {
public:
    void withdrawHumanControl() override { calls.push_back("withdrawHumanControl"); }
    void stopCapture() override { calls.push_back("stopCapture"); }
    std::vector<std::string> calls;
};

// The connection an offer came on: records what answers it; `signedIn` is its account's state.
class RecordingOwner final : public PeerOwner {
public:
    bool accountSignedIn() const override { return signedIn; }
    void sendAnswer(const protocol::WebrtcAnswerPayload& payload) const override { answers.push_back(payload.sdp); }
    void sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) const override {
        candidates.push_back(payload);
    }
    void handleScreenshotCapture(std::optional<std::string> requestId) const override {
        screenshots.push_back(requestId.value_or("<none>") + " datachannel");
    }
    bool signedIn = true;
    mutable std::vector<std::string> answers;
    mutable std::vector<protocol::WebrtcIceCandidatePayload> candidates;
    mutable std::vector<std::string> screenshots;
};

class RecordingInput final : public InputService, public WebRTCInputDelegate {
public:
    void handleMouseMove(const protocol::InputMouseMovePayload& p) override { record("move", p.x, p.y, p.coordinateType); }
    void handleMouseDown(const protocol::InputMouseDownPayload& p) override { record("down", p.x, p.y, p.coordinateType); }
    void handleMouseUp(const protocol::InputMouseUpPayload& p) override { record("up", p.x, p.y, p.coordinateType); }
    void handleClick(const protocol::InputClickPayload& p) override {
        record("click", p.x, p.y, p.coordinateType);
        clickCounts.push_back(p.clickCount);
    }
    void handleScroll(const protocol::InputScrollPayload& p) override {
        record("scroll", p.dx, p.dy, p.coordinateType);
        scrollHadPoint = p.x.has_value() || p.y.has_value();
    }
    void handleText(const protocol::InputTextPayload&) override { events.push_back("text"); }
    void handleKey(const protocol::InputKeyPayload& p) override { events.push_back("key " + p.keyCode); }
    void releaseHeldInput() override { ++releases; }

    bool isStreamIdleTimerRunning() const override { return idleTimerRunning; }
    void startStreamIdleTimer() override { ++idleRestarts; }
    InputService* inputService() override { return this; }

    void record(const char* kind, double x, double y, const std::optional<std::string>& coordinateType) {
        events.push_back(kind);
        points.emplace_back(x, y);
        if (coordinateType) coordinateTypes += 1;
    }
    std::vector<std::string> events;
    std::vector<std::pair<double, double>> points;
    std::vector<int64_t> clickCounts;
    int coordinateTypes = 0;
    bool scrollHadPoint = false;
    bool idleTimerRunning = false;
    int idleRestarts = 0;
    int releases = 0;
};

// A stand-in for the compact-frame decoder of the remote-input area: "t" names the kind; the
// realtime lane takes only moves and scrolls.
inline std::optional<ViewerInput> decodeTestFrame(std::string_view bytes, ViewerLane lane) {
    const auto frame = nlohmann::json::parse(bytes, nullptr, false);
    if (!frame.is_object() || !frame.contains("t")) return std::nullopt;
    const std::string t = frame["t"];
    const bool realtimeKind = t == "mm" || t == "sc";
    if (realtimeKind != (lane == ViewerLane::realtime)) return std::nullopt;
    auto point = [&] { return ViewerPoint{frame.value("x", 0.0), frame.value("y", 0.0), std::nullopt}; };
    using namespace viewer_input;
    if (t == "mm") return Move{point()};
    if (t == "md") return Down{point(), protocol::MouseButton::left};
    if (t == "mu") return Up{point(), protocol::MouseButton::left};
    if (t == "cl") return Click{point(), protocol::MouseButton::right, frame.value("c", 1)};
    if (t == "sc") return Scroll{frame.value("dx", 0.0), frame.value("dy", 0.0), point()};
    if (t == "tx") return Text{frame.value("v", std::string())};
    if (t == "ky") return Key{frame.value("k", std::string()), {}};
    if (t == "ss") {
        if (frame.contains("rid")) return Screenshot{frame["rid"].get<std::string>()};
        return Screenshot{};
    }
    if (t == "st" || t == "fw" || t == "fa" || t == "ao") return NotActedOn{};
    return std::nullopt;
}

}  // namespace vantorel::media::fakes
