// The viewer's peer belongs to the account, session and connection its offer came on: the coordinator
// against devplane with the real WebRTC service over the fake peer library, the real input service
// over a fake event poster, and the stream idle timer (like every timer of a minute or more) on
// virtual time.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../media/webrtc_fakes.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "media/webrtc_service.h"
#include "support/bound_request.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using media::fakes::FakeChannel;
using media::fakes::FakeFactory;
using media::fakes::FakePeer;

constexpr char kPeerProject[] = "demo-peer";

// The Qt event loop for the connection, virtual time for what waits a minute or more: those calls
// run only when the test advances.
class LongTimersOnVirtualTime final : public core::Scheduler {
public:
    explicit LongTimersOnVirtualTime(core::QtScheduler& real) : real_(real) {}
    const core::Clock& clock() const override { return real_.clock(); }
    void post(std::function<void()> fn) override { real_.post(std::move(fn)); }
    core::TimerHandle callAfter(std::chrono::milliseconds delay, std::function<void()> fn) override {
        if (delay < 1min) return real_.callAfter(delay, std::move(fn));
        return later_.callAfter(delay, std::move(fn));
    }
    core::TimerHandle callEvery(std::chrono::milliseconds interval, std::function<void()> fn) override {
        return real_.callEvery(interval, std::move(fn));
    }
    void runInBackground(std::function<void()> work, std::function<void()> done) override {
        real_.runInBackground(std::move(work), std::move(done));
    }
    void advance(std::chrono::milliseconds by) { later_.advance(by); }

private:
    core::QtScheduler& real_;
    core::ManualClock laterClock_{0};
    core::ManualScheduler later_{laterClock_};
};

class CoordinatorPeerDevplane : public DevplaneSuite<kPeerProject> {
protected:
    // Starts and signs in with `provider` through devplane's page, as a browser would; the session.
    std::optional<std::string> signIn(account::AuthProvider provider) {
        const auto opened = rig.workspace->opened.size();
        coordinator->account().signIn(provider);
        if (!waitUntil([&] { return rig.workspace->opened.size() > opened; })) return std::nullopt;
        const auto page = httpRequest("GET", QString::fromStdString(rig.workspace->opened.back()));
        if (page.status != 302) return std::nullopt;
        httpRequest("GET", QString::fromUtf8(page.location));
        return connectedSession();
    }
    // The session of the next connection of `uid` (a new one when `other` is given).
    std::optional<std::string> connectedSession(const std::optional<std::string>& other = std::nullopt) {
        const bool up = waitUntil(
            [&] {
                return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId() &&
                       state.sessionId() != other && coordinator->connectionAuthority().nativeConnectionEpoch();
            },
            15000);
        return up ? state.sessionId() : std::nullopt;
    }

    // The viewer of `session` offers and the control plane starts the stream; the peer the service
    // made for it, once capture runs.
    FakePeer* viewerStreams(const std::string& session) {
        const auto before = factory->peers.size();
        EXPECT_EQ(rig.inject(*devplane, session, "WEBRTC_OFFER", "offer-" + session, R"({"sdp":"viewer-offer"})"), 204);
        if (!waitUntil([&] { return factory->peers.size() > before; })) return nullptr;
        EXPECT_EQ(rig.inject(*devplane, session, "START_STREAM", "start-" + session, "{}", "server"), 204);
        if (!waitUntil([&] { return rig.capture.isStartRequested(); })) return nullptr;
        return &factory->last();
    }
    std::vector<QJsonObject> sentTo(const std::string& session, const char* type) const {
        std::vector<QJsonObject> out;
        for (const auto& m : DevplaneRig::sentOfType(*devplane, QString::fromLatin1(type)))
            if (m["sessionId"].toString().toStdString() == session) out.push_back(m);
        return out;
    }
    // Waits a moment for what might still arrive at devplane.
    static void settle() { waitUntil([] { return false; }, 300); }

    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler qt{clock};
    LongTimersOnVirtualTime scheduler{qt};
    DevplaneRig rig{*devplane, kPeerProject, clock, scheduler};
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    // Viewer-machine sessions and their relays are taken as they come.
    media::WebRTCService webrtc{media::WebRTCService::Dependencies{
        scheduler, factory,
        media::VmSessionChecks{[](const protocol::VmHumanSession&, double) { return true; },
                               [](const protocol::NativeHumanRelayConfiguration&, double) { return true; }, {}},
        coordinator::viewerInputDecoder(), {}}};
    state::AgentState state{{rig.config, "COORD-PEER-1", "Host", {}, &rig.defaults, {}, {}, false, {}}};
    std::shared_ptr<coordinator::AgentCoordinator> coordinator = [this] {
        rig.peerSession = coordinator::webrtcPeerSession(webrtc, rig.capture);
        rig.displayCapture->displays = {platform::CaptureDisplay{1, "eDP-1", true, 0, 0, 1920, 1080}};
        auto made = rig.makeCoordinator(state);
        made->capture().setScreenshotCapture({[](bool, std::optional<uint32_t>, media::CaptureFormat) {
                                                  media::DisplayCaptureResult shot;
                                                  shot.cgImage.image = QImage(64, 48, QImage::Format_RGB32);
                                                  shot.cgImage.image.fill(Qt::darkCyan);
                                                  shot.data = QByteArray(5'000, 'j');
                                                  shot.mimeType = "image/jpeg";
                                                  return std::optional(shot);
                                              },
                                              {}});
        webrtc.setDelegate(made->viewerPeerDelegate());
        webrtc.setInputDelegate(made->viewerPeerDelegate());
        made->start();
        return made;
    }();
};

// A's viewer offers and starts the stream; A signs out and B signs in. A's peer ends at the
// sign-out: nothing it still makes reaches B's session or anyone, its channels serve nothing, and
// the idle timer A's stream armed says nothing to B ten minutes later.
TEST_F(CoordinatorPeerDevplane, ASignedOutAccountsViewerReachesNothing) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    const auto a = signIn(account::AuthProvider::google);
    ASSERT_TRUE(a) << devplane->output().toStdString();
    FakePeer* peer = viewerStreams(*a);
    ASSERT_TRUE(peer);
    auto* observer = peer->observer;
    peer->finishRemote();
    peer->finishAnswer("late-answer");  // its local description is still being set
    const auto reliable = peer->openRemoteChannel("input-reliable");
    const auto transfer = peer->localChannels.at(0);
    reliable->receive(R"({"t":"cl","x":0.5,"y":0.5,"b":"left","c":1})");
    ASSERT_FALSE(rig.poster.events.empty()) << "A's viewer drives the desktop while A is signed in";

    coordinator->account().signOut();
    EXPECT_EQ(peer->closes, 1);
    EXPECT_FALSE(webrtc.hasPeerConnection());
    EXPECT_EQ(reliable->observer(), nullptr);
    EXPECT_FALSE(webrtc.isStatsTimerRunning());
    EXPECT_FALSE(rig.capture.isStartRequested());
    const auto b = signIn(account::AuthProvider::apple);
    ASSERT_TRUE(b) << devplane->output().toStdString();
    ASSERT_NE(*a, *b);
    ASSERT_EQ(*coordinator->signalingService().uid(), "devplane-apple-owner");

    // What A's peer still makes: its answer, a candidate, and its viewer's requests and input, with
    // the transfer channel open and then closed.
    const auto posted = rig.poster.events.size();
    peer->finishLocal();
    observer->localCandidate(*peer, media::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0});
    for (const auto channelState : {media::DataChannelState::open, media::DataChannelState::closed}) {
        transfer->reportState(channelState);
        const std::string rid = channelState == media::DataChannelState::open ? "shot-open" : "shot-closed";
        reliable->receive(R"({"t":"ss","rid":")" + rid + R"("})");
        reliable->receive(R"({"t":"tx","v":"typed after sign-out"})");
    }
    settle();
    EXPECT_TRUE(transfer->sent.empty());
    EXPECT_EQ(rig.poster.events.size(), posted);
    for (const char* rid : {"shot-open", "shot-closed"})
        EXPECT_FALSE(DevplaneRig::replyTo(*devplane, rid)) << rid;
    for (const char* type : {"WEBRTC_ANSWER", "WEBRTC_ICE_CANDIDATE"}) {
        EXPECT_TRUE(sentTo(*b, type).empty()) << type;
        EXPECT_TRUE(sentTo(*a, type).empty()) << type;
    }
    EXPECT_EQ(peer->closes, 1);

    // Ten minutes on: A's stream is over, and B hears nothing of it.
    scheduler.advance(601s);
    settle();
    for (const auto& result : sentTo(*b, "ACTION_RESULT"))
        EXPECT_NE(result["payload"].toObject()["command"], "STREAM_STOPPED");
    EXPECT_FALSE(logs.contains("Stream idle for"));
    coordinator->shutdown();
}

// A reconnects alone: the peer without a viewer-machine session lives on with its channels and
// serves A's viewer, capture stopped at the disconnect; what it made for the old connection (its
// answer, a candidate, a screenshot's WebSocket fallback) goes nowhere. A peer with a session is
// withdrawn with the connection's lease authority.
TEST_F(CoordinatorPeerDevplane, AReconnectKeepsThePeerButNotWhatItMadeForTheOldConnection) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    const auto first = signIn(account::AuthProvider::google);
    ASSERT_TRUE(first) << devplane->output().toStdString();
    FakePeer* peer = viewerStreams(*first);
    ASSERT_TRUE(peer);
    auto* observer = peer->observer;
    const media::IceCandidate candidate{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0};
    observer->localCandidate(*peer, candidate);
    ASSERT_TRUE(waitUntil([&] { return sentTo(*first, "WEBRTC_ICE_CANDIDATE").size() == 1; }))
        << "the peer's candidates go to the connection its offer came on";
    peer->finishRemote();
    peer->finishAnswer("answer-for-the-old-connection");
    const auto reliable = peer->openRemoteChannel("input-reliable");
    const auto transfer = peer->localChannels.at(0);

    ASSERT_EQ(devplane->dropSignaling().status, 204);
    ASSERT_TRUE(waitUntil([&] { return !coordinator->signalingService().isConnected(); }, 10000));
    const auto second = connectedSession();
    ASSERT_TRUE(second) << devplane->output().toStdString();
    EXPECT_FALSE(rig.capture.isStartRequested()) << "capture stops at the disconnect";

    logs.clear();
    peer->finishLocal();
    observer->localCandidate(*peer, candidate);
    EXPECT_EQ(logs.count("[Coordinator] WEBRTC_OFFER answer dropped: the connection changed"), 2u);
    reliable->receive(R"({"t":"cl","x":0.25,"y":0.5,"b":"left","c":1})");
    EXPECT_FALSE(rig.poster.events.empty()) << "A's viewer still drives the desktop";
    reliable->receive(R"({"t":"ss","rid":"shot-frames"})");
    ASSERT_TRUE(waitUntil([&] { return !transfer->sent.empty(); })) << "the picture goes on the data channel";
    transfer->reportState(media::DataChannelState::closed);
    reliable->receive(R"({"t":"ss","rid":"shot-fallback"})");
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[Coordinator] SCREENSHOT answer dropped: the connection changed"); }));
    settle();
    EXPECT_EQ(peer->closes, 0);
    EXPECT_TRUE(webrtc.hasPeerConnection());
    EXPECT_FALSE(DevplaneRig::replyTo(*devplane, "shot-fallback"));
    EXPECT_FALSE(DevplaneRig::replyTo(*devplane, "shot-frames"));
    for (const auto& session : {*first, *second}) {
        EXPECT_TRUE(sentTo(session, "WEBRTC_ANSWER").empty()) << session;
        EXPECT_EQ(sentTo(session, "WEBRTC_ICE_CANDIDATE").size(), session == *first ? 1u : 0u) << session;
    }

    // A viewer-machine peer does not outlive the connection's authority.
    protocol::VmHumanSession vm;
    vm.controllerId = "controller-a";
    vm.validUntil = clock.wallMillis() + 30'000;
    vm.relay.attemptId = "attempt-1";
    coordinator->stream().offer(
        {"viewer-offer", vm}, vm,
        boundRequest(coordinator->signalingService(), protocol::MessageType::webrtcOffer, std::nullopt));
    ASSERT_TRUE(webrtc.vmSession());
    FakePeer& vmPeer = factory->last();
    ASSERT_EQ(devplane->dropSignaling().status, 204);
    ASSERT_TRUE(waitUntil([&] { return vmPeer.closes == 1; }, 10000));
    EXPECT_FALSE(webrtc.vmSession());
    ASSERT_TRUE(connectedSession(second)) << devplane->output().toStdString();
    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
