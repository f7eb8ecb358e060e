#include "media/webrtc_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"
#include "core/scheduler.h"
#include "webrtc_fakes.h"

namespace vantorel::media {
namespace {

using namespace std::chrono_literals;
using fakes::FakeChannel;
using fakes::FakeFactory;
using fakes::FakePeer;

constexpr const char* kAttempt = "attempt-1";

class WebRTCServiceTest : public ::testing::Test {
protected:
    WebRTCServiceTest() {
        VmSessionChecks checks;
        checks.validate = [this](const protocol::VmHumanSession& s, double now) {
            return s.controllerId != "invalid" && static_cast<double>(s.validUntil) > now;
        };
        checks.validateRelay = [](const protocol::NativeHumanRelayConfiguration& r, double) {
            return r.attemptId != "refused";
        };
        checks.continues = [this](const protocol::VmHumanSession& offered, const protocol::VmHumanSession& current,
                                  bool restart, double now) {
            return restart && offered.controllerId == current.controllerId && offered.restartFrom &&
                   *offered.restartFrom == current.relay.attemptId && static_cast<double>(current.validUntil) > now;
        };
        service = std::make_unique<WebRTCService>(WebRTCService::Dependencies{
            scheduler, factory, checks, fakes::decodeTestFrame,
            [this](const std::string& name) { analytics.push_back(name); }});
        service->setDelegate(delegate);
        service->setInputDelegate(input);
    }

    int64_t now() const { return scheduler.clock().wallMillis(); }

    protocol::VmHumanSession session(int64_t lifeMs, std::string attempt = kAttempt) const {
        protocol::VmHumanSession s;
        s.controllerId = "controller-a";
        s.validUntil = now() + lifeMs;
        s.relay.attemptId = std::move(attempt);
        s.relay.iceServers = {{{"turn:relay.test:3478?transport=udp"}, "user", "secret"}};
        return s;
    }

    // A live peer: offered, answered, ICE connected.
    FakePeer& livePeer(std::optional<protocol::VmHumanSession> vm = std::nullopt) {
        service->handleOffer("offer", factory->createVideoSource(), std::move(vm), owner);
        auto& peer = factory->last();
        peer.finishNegotiation();
        peer.reportIce(IceConnectionState::connected);
        return peer;
    }

    core::ManualScheduler scheduler;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<fakes::RecordingDelegate> delegate = std::make_shared<fakes::RecordingDelegate>();
    std::shared_ptr<fakes::RecordingOwner> owner = std::make_shared<fakes::RecordingOwner>();
    std::shared_ptr<fakes::RecordingInput> input = std::make_shared<fakes::RecordingInput>();
    std::vector<std::string> analytics;
    std::unique_ptr<WebRTCService> service;
    core::LogCapture logs;
};

TEST_F(WebRTCServiceTest, IceServersAreTheStunEntryThenEachRelayServer) {
    const auto plain = WebRTCService::iceServers(nullptr);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].urls.size(), 2u);
    EXPECT_NE(plain[0].urls[0], plain[0].urls[1]);
    for (const auto& url : plain[0].urls) {
        EXPECT_EQ(url.rfind("stun:", 0), 0u) << url;
        EXPECT_NE(url.find(":19302"), std::string::npos) << url;
    }
    EXPECT_FALSE(plain[0].username);

    service->handleOffer("offer", nullptr, session(30'000), owner);
    const auto& servers = factory->last().config.iceServers;
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].urls, std::vector<std::string>{"turn:relay.test:3478?transport=udp"});
    EXPECT_EQ(servers[1].username, "user");
    EXPECT_EQ(servers[1].credential, "secret");
    EXPECT_TRUE(factory->last().config.unifiedPlan);
    EXPECT_TRUE(factory->last().config.gatherContinually);

    service->handleOffer("offer", nullptr, std::nullopt, owner);
    EXPECT_EQ(factory->last().config.iceServers.size(), 1u);
}

TEST_F(WebRTCServiceTest, FreshOfferAnswersAfterApplyingQueuedCandidatesInOrder) {
    service->addIceCandidate("before-peer", std::nullopt, 0);
    EXPECT_TRUE(logs.lines().empty()) << "a candidate without a peer is dropped silently";

    service->handleOffer("offer-sdp", factory->createVideoSource(), std::nullopt, owner);
    auto& peer = factory->last();
    ASSERT_EQ(peer.localChannels.size(), 1u);
    EXPECT_EQ(peer.localChannels[0]->label(), "data-transfer");
    EXPECT_TRUE(peer.localChannels[0]->ordered());
    EXPECT_EQ(service->dataTransferChannel(), peer.localChannels[0]);
    EXPECT_TRUE(service->isPeerSetupInProgress());

    service->addIceCandidate("c1", std::string("0"), 0);
    service->addIceCandidate("c2", std::nullopt, 0);
    EXPECT_EQ(logs.count("[WebRTC] Queued remote ICE candidate (remoteDescription not set yet)"), 2u);
    EXPECT_TRUE(peer.candidates.empty());

    peer.finishRemote();
    EXPECT_EQ(peer.events, (std::vector<std::string>{"setRemote", "candidate c1", "candidate c2", "track video0 stream0",
                                                     "createAnswer"}));
    EXPECT_EQ(service->pendingIceCandidateCount(), 0u);
    EXPECT_TRUE(logs.contains("[WebRTC] Added video track to peer connection"));
    EXPECT_TRUE(owner->answers.empty());

    peer.finishAnswer("the-answer");
    EXPECT_TRUE(owner->answers.empty()) << "the answer goes out only once it is the local description";
    peer.finishLocal();
    EXPECT_EQ(owner->answers, std::vector<std::string>{"the-answer"});
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting WEBRTC_ANSWER"));
    EXPECT_FALSE(service->isPeerSetupInProgress());

    service->addIceCandidate("c3", std::nullopt, 0);
    EXPECT_EQ(peer.candidates.back(), "c3");
    EXPECT_TRUE(logs.contains("[WebRTC] Added remote ICE candidate"));
}

TEST_F(WebRTCServiceTest, SenderGetsOneActiveEncodingOrBoundsOnEachOffered) {
    livePeer();
    auto sender = factory->last().sender;
    ASSERT_EQ(sender->current.encodings.size(), 1u);
    const auto& encoding = sender->current.encodings[0];
    EXPECT_EQ(encoding.minBitrateBps, 2'000'000);
    EXPECT_EQ(encoding.maxBitrateBps, 6'000'000);
    EXPECT_EQ(encoding.maxFramerate, 30.0);
    EXPECT_TRUE(encoding.active);
    EXPECT_EQ(sender->current.degradation, DegradationPreference::maintainResolution);
    EXPECT_TRUE(logs.contains("[WebRTC] Encoding params set: min=2Mbps, max=6Mbps, degradation=maintainResolution"));

    // Two offered encodings keep their count and their active flags.
    service->handleOffer("offer", factory->createVideoSource(), std::nullopt, owner);
    auto& second = factory->last();
    second.sender->current.encodings = {RtpEncoding{}, RtpEncoding{std::nullopt, std::nullopt, std::nullopt, false}};
    second.finishNegotiation();
    ASSERT_EQ(second.sender->current.encodings.size(), 2u);
    EXPECT_FALSE(second.sender->current.encodings[1].active);
    EXPECT_EQ(second.sender->current.encodings[1].maxBitrateBps, 6'000'000);

    // Without a sender nothing is written and no parameters line is logged again.
    logs.clear();
    service->handleOffer("offer", factory->createVideoSource(), std::nullopt, owner);
    factory->last().giveSender = false;
    factory->last().finishNegotiation();
    EXPECT_FALSE(logs.contains("Encoding params set"));
}

TEST_F(WebRTCServiceTest, SecondOfferClosesTheFirstAndIgnoresItsLateCompletions) {
    service->handleOffer("first", nullptr, std::nullopt, owner);
    auto first = factory->peers.back();
    service->addIceCandidate("early", std::nullopt, 0);
    service->handleOffer("second", nullptr, std::nullopt, owner);
    auto second = factory->peers.back();
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(first->observer, nullptr);
    EXPECT_TRUE(logs.contains("[WebRTC] Closing previous peer connection before creating new one"));
    EXPECT_EQ(service->pendingIceCandidateCount(), 0u) << "queued candidates belong to the replaced peer";

    first->finishRemote();
    EXPECT_EQ(first->events, std::vector<std::string>{"setRemote"}) << "the old peer's completion stops at once";
    second->finishNegotiation();
    EXPECT_EQ(owner->answers, std::vector<std::string>{"answer-sdp"});
}

// Each peer answers, sends its candidates and serves its viewer through the offer that made it, and
// only while that offer's account is signed in.
TEST_F(WebRTCServiceTest, APeerBelongsToTheOfferThatMadeIt) {
    const auto other = std::make_shared<fakes::RecordingOwner>();
    service->handleOffer("first", nullptr, std::nullopt, owner);
    auto first = factory->peers.back();
    first->finishRemote();
    first->finishAnswer();
    service->handleOffer("second", nullptr, std::nullopt, other);
    auto& second = factory->last();
    first->finishLocal();
    second.finishNegotiation();
    second.observer->localCandidate(second, IceCandidate{"candidate:2", std::string("0"), 0});
    EXPECT_TRUE(owner->answers.empty());
    EXPECT_TRUE(owner->candidates.empty());
    EXPECT_EQ(other->answers, std::vector<std::string>{"answer-sdp"});
    ASSERT_EQ(other->candidates.size(), 1u);
    EXPECT_EQ(other->candidates[0].candidate, "candidate:2");

    auto reliable = second.openRemoteChannel("input-reliable");
    input->idleTimerRunning = true;
    other->signedIn = false;
    for (const char* frame : {R"({"t":"cl","x":0.1,"y":0.2})", R"({"t":"tx","v":"hello"})", R"({"t":"ss","rid":"r-1"})"})
        reliable->receive(frame);
    EXPECT_TRUE(input->events.empty()) << "no input is posted for an account signed out";
    EXPECT_TRUE(other->screenshots.empty());
    EXPECT_EQ(input->idleRestarts, 0);
    other->signedIn = true;
    reliable->receive(R"({"t":"cl","x":0.1,"y":0.2})");
    reliable->receive(R"({"t":"ss","rid":"r-2"})");
    EXPECT_EQ(input->events, std::vector<std::string>{"click"});
    EXPECT_EQ(other->screenshots, std::vector<std::string>{"r-2 datachannel"});
}

// The account whose offer made the peer is no longer signed in: the peer ends for good, with or
// without a viewer-machine session, and its late completions, candidates and messages reach no one.
TEST_F(WebRTCServiceTest, ThePeerOfAnAccountNoLongerSignedInEnds) {
    for (const bool withSession : {false, true}) {
        SCOPED_TRACE(withSession ? "with a session" : "without one");
        delegate->calls.clear();
        service->handleOffer("offer", nullptr, withSession ? std::optional(session(30'000)) : std::nullopt, owner);
        auto& peer = factory->last();
        auto* observer = peer.observer;
        peer.finishRemote();
        peer.finishAnswer();
        auto reliable = peer.openRemoteChannel("input-reliable");
        ASSERT_TRUE(service->isStatsTimerRunning());
        ASSERT_EQ(service->isRelayExpiryArmed(), withSession);
        const int releases = input->releases;

        service->endViewerPeer();
        EXPECT_EQ(peer.closes, 1);
        EXPECT_FALSE(service->hasPeerConnection());
        EXPECT_FALSE(service->vmSession());
        EXPECT_FALSE(service->isRelayExpiryArmed());
        EXPECT_FALSE(service->isStatsTimerRunning());
        EXPECT_FALSE(service->hasReliableChannel());
        EXPECT_FALSE(service->dataTransferChannel());
        EXPECT_EQ(reliable->observer(), nullptr);
        EXPECT_EQ(input->releases - releases, 1);
        EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));

        peer.finishLocal();
        observer->localCandidate(peer, IceCandidate{"candidate:1", std::string("0"), 0});
        reliable->receive(R"({"t":"cl","x":0.1,"y":0.2})");
        EXPECT_TRUE(owner->answers.empty());
        EXPECT_TRUE(owner->candidates.empty());
        EXPECT_TRUE(input->events.empty());
        service->endViewerPeer();
        EXPECT_EQ(peer.closes, 1) << "ended once";
        EXPECT_EQ(delegate->calls.size(), 2u);
    }
}

TEST_F(WebRTCServiceTest, NegotiationErrorsAreLoggedAndSendNothing) {
    struct Case {
        const char* name;
        std::function<void(FakePeer&)> fail;
        const char* line;
    };
    const Case cases[] = {
        {"remote", [](FakePeer& p) { p.finishRemote("bad offer"); }, "[WebRTC] setRemoteDescription error: bad offer"},
        {"answer", [](FakePeer& p) { p.finishRemote(); p.finishAnswer(std::nullopt); }, "[WebRTC] Could not create SDP answer"},
        {"local", [](FakePeer& p) { p.finishRemote(); p.finishAnswer(); p.finishLocal("refused"); },
         "[WebRTC] setLocalDescription error: refused"},
    };
    for (const auto& c : cases) {
        logs.clear();
        service->handleOffer("offer", nullptr, std::nullopt, owner);
        c.fail(factory->last());
        EXPECT_TRUE(logs.contains(c.line)) << c.name;
        EXPECT_TRUE(service->isPeerSetupInProgress()) << c.name;
    }
    EXPECT_TRUE(owner->answers.empty());

    factory->refuse = true;
    service->handleOffer("offer", nullptr, std::nullopt, owner);
    EXPECT_TRUE(logs.contains("[WebRTC] Failed to create peer connection"));
    EXPECT_FALSE(service->hasPeerConnection());
}

TEST_F(WebRTCServiceTest, RefusedSessionsAndRelaysLeaveThePreviousPeer) {
    auto& peer = livePeer();
    auto invalid = session(30'000);
    invalid.controllerId = "invalid";
    service->handleOffer("offer", nullptr, invalid, owner);
    auto restart = session(30'000);
    restart.restartFrom = kAttempt;
    service->handleOffer("offer", nullptr, restart, owner);
    EXPECT_EQ(factory->peers.size(), 1u);
    EXPECT_EQ(peer.closes, 0);
    EXPECT_TRUE(delegate->calls.empty()) << "an invalid session is dropped without a reply or a stop";
    EXPECT_FALSE(service->vmSession());

    service->handleOffer("offer", nullptr, session(30'000, "refused"), owner);
    EXPECT_EQ(factory->peers.size(), 1u);
    EXPECT_EQ(peer.closes, 0);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));
}

TEST_F(WebRTCServiceTest, IceStatesWithoutASession) {
    service->handleOffer("offer", nullptr, std::nullopt, owner);
    auto& peer = factory->last();
    peer.reportIce(IceConnectionState::failed);
    EXPECT_TRUE(logs.contains("[WebRTC] ICE Connection State: 4"));
    EXPECT_TRUE(logs.contains("[WebRTC] ICE state 4 suppressed during peer setup"));
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(analytics.empty());

    peer.finishNegotiation();
    struct Case {
        IceConnectionState state;
        const char* event;
        bool lost;
    };
    const Case cases[] = {
        {IceConnectionState::checking, nullptr, false},
        {IceConnectionState::connected, "remote_session_connected", false},
        {IceConnectionState::completed, nullptr, false},
        {IceConnectionState::disconnected, "remote_session_ended", true},
        // Checking straight to completed is a move into a connected state too; completed to
        // connected is not.
        {IceConnectionState::checking, nullptr, false},
        {IceConnectionState::completed, "remote_session_connected", false},
        {IceConnectionState::connected, nullptr, false},
        {IceConnectionState::disconnected, "remote_session_ended", true},
        {IceConnectionState::connected, "remote_session_connected", false},
        {IceConnectionState::failed, "remote_session_failed", true},
        {IceConnectionState::closed, "remote_session_ended", true},
    };
    for (const auto& c : cases) {
        analytics.clear();
        delegate->calls.clear();
        const int releases = input->releases;
        peer.reportIce(c.state);
        const std::vector<std::string> expectedEvents =
            c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{};
        const std::vector<std::string> expectedCalls =
            c.lost ? std::vector<std::string>{"withdrawHumanControl", "stopCapture"} : std::vector<std::string>{};
        EXPECT_EQ(analytics, expectedEvents) << static_cast<int>(c.state);
        EXPECT_EQ(delegate->calls, expectedCalls) << static_cast<int>(c.state);
        EXPECT_EQ(input->releases - releases, c.lost ? 1 : 0) << static_cast<int>(c.state);
    }
    EXPECT_TRUE(service->hasPeerConnection()) << "a lost peer stays until the next offer";
}

TEST_F(WebRTCServiceTest, IceLossesWithASessionWaitForItsEnd) {
    auto& peer = livePeer(session(30'000));
    peer.reportIce(IceConnectionState::disconnected);
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_TRUE(service->vmSession());

    peer.reportIce(IceConnectionState::closed);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));
    EXPECT_TRUE(service->vmSession()) << "closed stops capture but keeps the session";

    delegate->calls.clear();
    scheduler.manualClock().setWall(now() + 30'000);
    peer.reportIce(IceConnectionState::failed);
    EXPECT_FALSE(service->vmSession());
    EXPECT_FALSE(service->hasPeerConnection());
    EXPECT_EQ(peer.closes, 1);
}

TEST_F(WebRTCServiceTest, ViewerChannelsDispatchCountAndReport) {
    auto& peer = livePeer();
    auto realtime = peer.openRemoteChannel("input-realtime");
    auto reliable = peer.openRemoteChannel("input-reliable");
    auto unknown = peer.openRemoteChannel("chat");
    EXPECT_TRUE(logs.contains("[WebRTC] Data channel opened: input-realtime"));
    EXPECT_TRUE(logs.contains("[WebRTC] Unknown data channel: chat"));
    EXPECT_EQ(unknown->observer(), nullptr);
    EXPECT_TRUE(service->isStatsTimerRunning());

    realtime->receive(R"({"t":"mm","x":0.1,"y":0.2})");
    realtime->receive(R"({"t":"mm","x":0.3,"y":0.4})");
    realtime->receive(R"({"t":"mm","x":0.5,"y":0.6})");
    reliable->receive(R"({"t":"cl","x":0.1,"y":0.9,"c":2})");
    realtime->receive(R"({"t":"sc","dx":1.1,"dy":-2.2,"x":0.5,"y":0.5})");
    realtime->receive(R"({"t":"cl","x":0.1,"y":0.9})");  // wrong lane: not counted
    reliable->receive("not json");                        // not counted
    unknown->receive(R"({"t":"ky","k":"a"})");            // not ours
    peer.localChannels[0]->receive(R"({"t":"ky","k":"a"})");
    EXPECT_EQ(input->events, (std::vector<std::string>{"move", "move", "move", "click", "scroll"}));
    EXPECT_EQ(input->clickCounts, std::vector<int64_t>{2});
    EXPECT_EQ(input->points[3], std::make_pair(double(0.1f), double(0.9f))) << "rounded to single precision";
    EXPECT_NE(input->points[3].first, 0.1);
    EXPECT_EQ(input->points[4], std::make_pair(double(1.1f), double(-2.2f)));
    EXPECT_FALSE(input->scrollHadPoint);
    EXPECT_EQ(input->coordinateTypes, 0);

    scheduler.advance(30s);
    EXPECT_TRUE(logs.contains("[WebRTC] InputDC stats (30s): mm=3 cl=1 ky=0 total=5"));
    logs.clear();
    scheduler.advance(30s);
    EXPECT_FALSE(logs.contains("InputDC stats")) << "the next period starts from zero and logs nothing idle";

    reliable->receive(R"({"t":"st","v":"start"})");
    reliable->receive(R"({"t":"ky","k":"a"})");
    scheduler.advance(30s);
    EXPECT_TRUE(logs.contains("[WebRTC] InputDC stats (30s): mm=0 cl=0 ky=1 total=2"));
}

TEST_F(WebRTCServiceTest, IdleTimerAndScreenshots) {
    auto& peer = livePeer();
    auto reliable = peer.openRemoteChannel("input-reliable");
    reliable->receive(R"({"t":"ky","k":"a"})");
    EXPECT_EQ(input->idleRestarts, 0) << "a timer that is not running is not started";
    input->idleTimerRunning = true;
    reliable->receive(R"({"t":"tx","v":"hello"})");
    EXPECT_EQ(input->idleRestarts, 1);
    reliable->receive(R"({"t":"ss","rid":"r-1"})");
    reliable->receive(R"({"t":"ss"})");
    EXPECT_EQ(input->idleRestarts, 1) << "a screenshot request never restarts it";
    EXPECT_EQ(owner->screenshots, (std::vector<std::string>{"r-1 datachannel", "<none> datachannel"}));
    EXPECT_EQ(logs.count("[Coordinator] SCREENSHOT received via DataChannel — P2P capture"), 2u);
}

TEST_F(WebRTCServiceTest, ChannelCloseDropsTheReferenceAndReleasesHeldInput) {
    auto& peer = livePeer();
    auto reliable = peer.openRemoteChannel("input-reliable");
    auto replacement = peer.openRemoteChannel("input-reliable");
    reliable->receive(R"({"t":"md","x":0.5,"y":0.5})");
    EXPECT_TRUE(input->events.empty()) << "a replaced channel is no longer dispatched";

    reliable->reportState(DataChannelState::closed);
    EXPECT_TRUE(logs.contains("[WebRTC] Data channel closed: input-reliable"));
    EXPECT_EQ(input->releases, 0) << "the replaced channel held nothing";
    EXPECT_TRUE(service->hasReliableChannel());

    replacement->reportState(DataChannelState::closing);
    EXPECT_EQ(input->releases, 0);
    replacement->reportState(DataChannelState::closed);
    EXPECT_FALSE(service->hasReliableChannel());
    EXPECT_EQ(input->releases, 1);
}

TEST_F(WebRTCServiceTest, ExpiredSessionWithdrawsThePeerOnce) {
    auto& peer = livePeer(session(20'000));
    auto reliable = peer.openRemoteChannel("input-reliable");
    EXPECT_EQ(service->currentVMController(), "controller-a");
    EXPECT_TRUE(service->isRelayExpiryArmed());

    scheduler.advance(19'999ms);
    EXPECT_TRUE(service->vmSession());
    scheduler.advance(1ms);
    EXPECT_FALSE(service->vmSession());
    EXPECT_FALSE(service->hasPeerConnection());
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(reliable->observer(), nullptr);
    EXPECT_FALSE(service->isStatsTimerRunning());
    EXPECT_EQ(input->releases, 1);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));
    EXPECT_EQ(service->currentVMController(), std::nullopt);

    scheduler.advance(120s);
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(delegate->calls.size(), 2u) << "withdrawn once";
}

TEST_F(WebRTCServiceTest, MessageAfterTheSessionEndWithdrawsBeforeDecoding) {
    auto& peer = livePeer(session(5'000));
    auto realtime = peer.openRemoteChannel("input-realtime");
    scheduler.manualClock().setWall(now() + 5'000);  // the timer has not run yet
    realtime->receive(R"({"t":"mm","x":0.1,"y":0.2})");
    EXPECT_TRUE(input->events.empty());
    EXPECT_FALSE(service->hasPeerConnection());
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));
    scheduler.advance(10s);
    EXPECT_EQ(delegate->calls.size(), 2u);
    EXPECT_FALSE(logs.contains("InputDC stats"));
}

TEST_F(WebRTCServiceTest, ControllerChangesAndRenewals) {
    service->vmControllerChanged(std::string("controller-b"), std::nullopt);
    EXPECT_TRUE(delegate->calls.empty()) << "no session: nothing happens";

    auto& peer = livePeer(session(20'000));
    service->vmControllerChanged(std::string("controller-a"), std::nullopt);
    EXPECT_TRUE(service->vmSession());
    EXPECT_TRUE(service->isRelayExpiryArmed());

    auto otherAttempt = session(50'000, "attempt-2");
    service->vmControllerChanged(std::string("controller-a"), otherAttempt);
    auto restartNamed = session(50'000);
    restartNamed.restartFrom = kAttempt;
    service->vmControllerChanged(std::string("controller-a"), restartNamed);
    EXPECT_EQ(service->vmSession()->validUntil, now() + 20'000) << "refused renewals leave the session";
    EXPECT_EQ(peer.configurationWrites, 0);

    auto renewal = session(50'000);
    service->vmControllerChanged(std::string("controller-a"), renewal);
    EXPECT_EQ(service->vmSession()->validUntil, renewal.validUntil);
    EXPECT_EQ(peer.configurationWrites, 1);
    EXPECT_EQ(peer.config.iceServers.size(), 2u);

    scheduler.advance(20s);
    EXPECT_TRUE(service->vmSession()) << "the timer of the earlier session does nothing";
    scheduler.advance(30s);
    EXPECT_FALSE(service->vmSession());

    livePeer(session(20'000));
    delegate->calls.clear();
    service->vmControllerChanged(std::nullopt, std::nullopt);
    EXPECT_FALSE(service->vmSession());
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));

    auto& refusing = livePeer(session(20'000));
    refusing.acceptConfiguration = false;
    service->vmControllerChanged(std::string("controller-a"), session(40'000));
    EXPECT_FALSE(service->vmSession()) << "a refused configuration withdraws the peer";
}

TEST_F(WebRTCServiceTest, PassedSessionFiresOneMillisecondLater) {
    livePeer(session(20'000));
    const auto current = *service->vmSession();
    scheduler.manualClock().setWall(now() + 25'000);
    service->scheduleVmExpiry(current, factory->peers.back());
    scheduler.advance(0ms);
    EXPECT_TRUE(service->vmSession());
    scheduler.advance(1ms);
    EXPECT_FALSE(service->vmSession());
}

TEST_F(WebRTCServiceTest, RestartNegotiatesOnTheSamePeer) {
    auto& peer = livePeer(session(20'000));
    auto reliable = peer.openRemoteChannel("input-reliable");
    auto restart = session(40'000, "attempt-2");
    restart.restartFrom = kAttempt;
    service->restartNegotiation("restart-offer", restart);
    EXPECT_EQ(factory->peers.size(), 1u);
    EXPECT_EQ(service->vmSession()->relay.attemptId, "attempt-2");
    ASSERT_EQ(peer.remoteOffers.size(), 2u);
    peer.finishRemote();
    EXPECT_EQ(peer.events.back(), "createAnswer") << "no second video track";
    peer.finishAnswer("restart-answer");
    peer.finishLocal();
    EXPECT_EQ(owner->answers.back(), "restart-answer");
    EXPECT_TRUE(service->hasReliableChannel());

    auto notContinuing = session(40'000, "attempt-3");
    notContinuing.restartFrom = "attempt-9";
    service->restartNegotiation("other", notContinuing);
    EXPECT_EQ(peer.remoteOffers.size(), 2u);
}

TEST_F(WebRTCServiceTest, LocalCandidatesGoOutOnlyForTheCurrentPeer) {
    service->handleOffer("offer", nullptr, std::nullopt, owner);
    auto first = factory->peers.back();
    service->handleOffer("offer", nullptr, std::nullopt, owner);
    auto& second = factory->last();
    first->observer = second.observer;  // a late report from the replaced peer
    first->observer->localCandidate(*first, IceCandidate{"old", std::nullopt, 0});
    second.observer->localCandidate(second, IceCandidate{"candidate:1", std::string("0"), 0});
    ASSERT_EQ(owner->candidates.size(), 1u);
    EXPECT_EQ(owner->candidates[0].candidate, "candidate:1");
    EXPECT_EQ(owner->candidates[0].sdpMid, "0");
    EXPECT_EQ(owner->candidates[0].sdpMLineIndex, 0);
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting WEBRTC_ICE_CANDIDATE"));
}

TEST_F(WebRTCServiceTest, WithdrawProtectedPeerChangesNothing) {
    auto& peer = livePeer(session(20'000));
    peer.openRemoteChannel("input-realtime");
    service->withdrawProtectedPeer();
    EXPECT_TRUE(service->vmSession());
    EXPECT_TRUE(service->hasPeerConnection());
    EXPECT_TRUE(service->hasRealtimeChannel());
    EXPECT_TRUE(service->isRelayExpiryArmed());
    EXPECT_TRUE(delegate->calls.empty());
}

// A closed viewer page sends nothing: its receiver reports stop, and that is the only sign. The
// peer is lost once and then ended, its channels and timers with it.
TEST_F(WebRTCServiceTest, ViewerSilentPastTheLimitIsLostOnceAndItsPeerEnded) {
    auto& peer = livePeer();
    auto reliable = peer.openRemoteChannel("input-reliable");
    reliable->receive(R"({"t":"md","x":0.5,"y":0.5})");
    analytics.clear();
    peer.reportActivity();
    ASSERT_TRUE(service->isViewerWatchArmed());
    ASSERT_TRUE(service->isStatsTimerRunning());

    scheduler.advance(WebRTCService::kViewerSilenceLimit - 1ms);
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(input->releases, 0);
    EXPECT_EQ(peer.closes, 0);
    scheduler.advance(1ms);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}));
    EXPECT_EQ(input->releases, 1) << "the held button is let go";
    EXPECT_EQ(analytics, std::vector<std::string>{"remote_session_ended"}) << "its own close adds nothing";
    EXPECT_TRUE(logs.contains("[WebRTC] Viewer silent for 10 s — treating the peer as gone"));
    EXPECT_FALSE(service->isViewerWatchArmed());
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(peer.observer, nullptr);
    EXPECT_EQ(factory->idleReleases, 1) << "no peer follows: the encoders may rest";
    EXPECT_FALSE(service->hasPeerConnection());
    EXPECT_FALSE(service->hasReliableChannel());
    EXPECT_EQ(reliable->observer(), nullptr);
    EXPECT_FALSE(service->isStatsTimerRunning());

    peer.reportActivity();  // late news of the closed peer
    scheduler.advance(60s);
    EXPECT_FALSE(service->isViewerWatchArmed());
    EXPECT_EQ(input->releases, 1) << "lost once, not again each period";
    EXPECT_EQ(delegate->calls.size(), 2u);
    EXPECT_EQ(analytics.size(), 1u);
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(factory->idleReleases, 1);

    // ICE disconnected is not silence: that peer is kept for a reconnection or the next offer.
    auto& second = livePeer();
    second.reportIce(IceConnectionState::disconnected);
    EXPECT_TRUE(service->hasPeerConnection());
    EXPECT_EQ(second.closes, 0);
    EXPECT_EQ(factory->idleReleases, 1) << "the kept peer still feeds its encoder";
}

TEST_F(WebRTCServiceTest, ReportsAndInputKeepTheViewerButInputAloneNeverArmsTheWatch) {
    // A viewer that takes no media sends no reports: its input alone never makes it watched.
    auto& quiet = livePeer();
    auto quietChannel = quiet.openRemoteChannel("input-reliable");
    for (int i = 0; i < 6; ++i) {
        quietChannel->receive(R"({"t":"ky","k":"a"})");
        scheduler.advance(20s);
    }
    EXPECT_FALSE(service->isViewerWatchArmed());
    EXPECT_TRUE(delegate->calls.empty());

    auto& peer = livePeer();
    auto reliable = peer.openRemoteChannel("input-reliable");
    for (int i = 0; i < 12; ++i) {
        peer.reportActivity();
        scheduler.advance(WebRTCService::kViewerSilenceLimit - 1s);
    }
    // Reports stop; input goes on and keeps the armed watch quiet.
    for (int i = 0; i < 5; ++i) {
        reliable->receive(R"({"t":"ky","k":"a"})");
        scheduler.advance(WebRTCService::kViewerSilenceLimit - 1s);
    }
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(input->releases, 1) << "only the first peer's replacement let go";
    scheduler.advance(1s);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawHumanControl", "stopCapture"}))
        << "lost the limit after the last input";
}

TEST_F(WebRTCServiceTest, ViewerWatchEndsWithItsPeer) {
    struct Case {
        const char* name;
        std::function<void(FakePeer&)> end;
        bool replaced;  // the peer is no longer the service's
        bool idle;      // and none follows it
    };
    const Case cases[] = {
        {"a new offer", [this](FakePeer&) { service->handleOffer("offer-2", nullptr, std::nullopt, owner); }, true, false},
        {"ICE disconnected", [](FakePeer& p) { p.reportIce(IceConnectionState::disconnected); }, false, false},
        {"ICE closed", [](FakePeer& p) { p.reportIce(IceConnectionState::closed); }, false, false},
        {"the session withdrawn", [this](FakePeer&) { service->withdrawVmPeer(); }, true, true},
        {"its account signed out", [this](FakePeer&) { service->endViewerPeer(); }, true, true},
    };
    for (const auto& c : cases) {
        auto& peer = livePeer();
        peer.reportActivity();
        const int before = input->releases;
        const int idleBefore = factory->idleReleases;
        c.end(peer);
        EXPECT_FALSE(service->isViewerWatchArmed()) << c.name;
        // Only an end that leaves no peer lets the encoders rest; a new offer keeps them warm.
        EXPECT_EQ(factory->idleReleases - idleBefore, c.idle ? 1 : 0) << c.name;
        logs.clear();
        if (c.replaced) peer.reportActivity();  // a late report of the old peer
        scheduler.advance(60s);
        EXPECT_FALSE(logs.contains("Viewer silent")) << c.name;
        EXPECT_EQ(input->releases - before, 1) << c.name << ": let go once, by the end itself";
    }
}

TEST_F(WebRTCServiceTest, SilenceFollowsTheSessionRulesOfALostIce) {
    auto& peer = livePeer(session(15'000));
    peer.reportActivity();
    scheduler.advance(WebRTCService::kViewerSilenceLimit);
    EXPECT_TRUE(logs.contains("Viewer silent"));
    EXPECT_TRUE(delegate->calls.empty()) << "a live session waits for its end";
    EXPECT_TRUE(service->vmSession());

    auto& second = livePeer(session(15'000));
    second.reportActivity();
    scheduler.manualClock().setWall(now() + 20'000);
    scheduler.advance(WebRTCService::kViewerSilenceLimit);
    EXPECT_FALSE(service->vmSession()) << "a session past its end is withdrawn";
    EXPECT_FALSE(service->hasPeerConnection());
}

}  // namespace
}  // namespace vantorel::media
