// The protected-capture controller through every state, on fake streams, an admitting (or
// refusing) permit and virtual time.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/scheduler.h"
#include "media/native_human_capture.h"
#include "media/protected_screen_capture.h"
#include "operations/native_effect_fence.h"

namespace vantorel::media {
namespace {

using protocol::NativeHumanPeerContext;
using protocol::NativeInputOwner;

// A stream whose start and stop completions wait for the test.
class HeldStream final : public NativeHumanCaptureStream {
public:
    void start(Completion completion) override { starts.push_back(std::move(completion)); }
    void stop(Completion completion) override { stops.push_back(std::move(completion)); }
    void answerStart(std::exception_ptr error = nullptr) { take(starts)(error); }
    void answerStop(std::exception_ptr error = nullptr) { take(stops)(error); }
    std::vector<Completion> starts;
    std::vector<Completion> stops;

private:
    static Completion take(std::vector<Completion>& list) {
        EXPECT_FALSE(list.empty());
        if (list.empty()) return [](std::exception_ptr) {};
        auto completion = std::move(list.front());
        list.erase(list.begin());
        return completion;
    }
};

std::exception_ptr streamError() {
    return std::make_exception_ptr(CaptureStreamFailure({"org.vantorel.capture", -3805, "lost"}));
}

NativeHumanPeerContext peer() {
    NativeHumanPeerContext context;
    context.reference = {"epoch-1", "0f0e0d0c-0b0a-4908-8706-050403020100", "1a1b1c1d-1e1f-4a2b-8c3d-4e5f60718293",
                         "claim-1", 4, "holder-1", "device-1", "hash"};
    context.attemptId = "attempt-1";
    return context;
}

NativeInputOwner ownerOf(const NativeHumanPeerContext& context) {
    const auto& r = context.reference;
    return {"9D4C2C7A-2A8B-4C63-9F41-1B7E3C0C5D11", r.controllerId, r.peerId, r.claimId, r.deviceEpoch, r.holder,
            r.deviceId};
}

class ProtectedControllerTest : public ::testing::Test {
protected:
    ProtectedControllerTest() {
        NativeHumanCaptureIO io;
        io.discover = [this](uint32_t display, std::function<void(NativeHumanCaptureIO::DiscoverResult)> done) {
            discovered.push_back(display);
            pendingDiscovery = std::move(done);
        };
        io.make = [this](const NativeHumanCaptureTarget& target) -> std::shared_ptr<NativeHumanCaptureStream> {
            made.push_back(target.display);
            if (makeFails) throw NativeHumanCaptureFailure(NativeHumanCaptureError::unavailable);
            streams.push_back(std::make_shared<HeldStream>());
            return streams.back();
        };
        io.permit = [this](const NativeHumanPeerContext& context, std::string_view action,
                           const NativeHumanCaptureIO::Body& body) {
            permits.emplace_back(action);
            EXPECT_EQ(context, peer());
            if (!admitted) throw NativeHumanCaptureFailure(NativeHumanCaptureError::unavailable);
            auto fence = operations::NativeEffectFence::create(scheduler, [] {}, [this] { ++fenceBegins; });
            body(*fence);
            fence->close();
        };
        io.current = [this](const NativeHumanPeerContext&) { return current; };
        io.status = [this](const NativeHumanPeerContext& context, bool running) {
            EXPECT_EQ(context, peer());
            statuses.push_back(running);
        };
        controller = NativeHumanCaptureController::create(scheduler, std::move(io));
    }

    NativeHumanCaptureTarget target(uint32_t display, int64_t width = 3024, int64_t height = 1964) {
        return {display, width, height, {}};
    }
    void answerDiscovery(NativeHumanCaptureIO::DiscoverResult result) {
        ASSERT_TRUE(pendingDiscovery);
        auto done = std::move(pendingDiscovery);
        pendingDiscovery = nullptr;
        done(std::move(result));
        scheduler.runPending();
    }
    // A stream that runs for display 3.
    HeldStream& running() {
        const size_t before = streams.size();
        controller->submit(peer(), 3);
        answerDiscovery(target(3));
        EXPECT_EQ(streams.size(), before + 1);
        streams.back()->answerStart();
        scheduler.runPending();
        EXPECT_TRUE(controller->entryState().running);
        return *streams.back();
    }

    core::LogCapture logs;
    core::ManualScheduler scheduler;
    bool admitted = true;
    bool current = true;
    bool makeFails = false;
    int fenceBegins = 0;
    std::vector<uint32_t> discovered;
    std::function<void(NativeHumanCaptureIO::DiscoverResult)> pendingDiscovery;
    std::vector<uint32_t> made;
    std::vector<std::shared_ptr<HeldStream>> streams;
    std::vector<std::string> permits;
    std::vector<bool> statuses;
    std::shared_ptr<NativeHumanCaptureController> controller;
};

TEST_F(ProtectedControllerTest, APermittedRequestIsDiscoveredStartedFedAndStoppedEachStepInsideItsPermit) {
    controller->submit(peer(), 3);
    EXPECT_EQ(discovered, std::vector<uint32_t>{3});
    EXPECT_TRUE(controller->hasRequest());
    EXPECT_FALSE(controller->hasEntry());
    answerDiscovery(target(3));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(controller->entryState().starting);
    EXPECT_TRUE(statuses.empty());
    streams[0]->answerStart();
    scheduler.runPending();
    EXPECT_TRUE(controller->entryState().running);
    EXPECT_EQ(statuses, std::vector<bool>{true});
    // Discovery, set-up and the start each ran in a permit for "stream:start", the fence begun.
    EXPECT_EQ(permits, (std::vector<std::string>{"stream:start", "stream:start", "stream:start"}));
    EXPECT_EQ(fenceBegins, 3);

    int published = 0;
    EXPECT_TRUE(controller->deliver(streams[0].get(), [&] { ++published; }));
    EXPECT_EQ(published, 1);
    // Another stream's frame, or a frame while the peer is no longer current, is not published.
    HeldStream other;
    EXPECT_FALSE(controller->deliver(&other, [&] { ++published; }));
    current = false;
    EXPECT_FALSE(controller->deliver(streams[0].get(), [&] { ++published; }));
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(controller->entryState().running);
    current = true;

    bool quiescent = false;
    controller->stop([&] { quiescent = true; });
    EXPECT_FALSE(controller->hasRequest());
    EXPECT_TRUE(controller->entryState().stopping);
    EXPECT_FALSE(quiescent);
    streams[0]->answerStop();
    scheduler.runPending();
    EXPECT_TRUE(quiescent);
    EXPECT_FALSE(controller->hasEntry());
    EXPECT_EQ(statuses, (std::vector<bool>{true, false}));
}

TEST_F(ProtectedControllerTest, AFailedStopKeepsTheEntryAndItsWaitersUntilALaterStopSucceedsThenAllRunInOrder) {
    HeldStream& stream = running();
    std::vector<int> order;
    controller->stop([&] { order.push_back(1); });
    controller->stopOwned(ownerOf(peer()), [&] { order.push_back(2); });
    stream.answerStop(streamError());
    scheduler.runPending();
    const auto state = controller->entryState();
    EXPECT_TRUE(controller->hasEntry());
    EXPECT_TRUE(state.stopRequested);
    EXPECT_FALSE(state.stopping || state.running);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(controller->waiterCount(), 2u);

    controller->stop([&] { order.push_back(3); });
    ASSERT_EQ(stream.stops.size(), 1u);
    stream.answerStop();
    scheduler.runPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(controller->hasEntry());

    // With no entry a stop completes at once.
    bool ran = false;
    controller->stop([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(ProtectedControllerTest, StopOwnedMatchesOnTheSixIdentityFieldsAndNeverOnTheRuntime) {
    HeldStream& stream = running();
    const std::vector<std::function<void(NativeInputOwner&)>> differing = {
        [](NativeInputOwner& o) { o.controller = "00000000-0000-4000-8000-000000000000"; },
        [](NativeInputOwner& o) { o.peer = "00000000-0000-4000-8000-000000000000"; },
        [](NativeInputOwner& o) { o.claim = "claim-2"; },
        [](NativeInputOwner& o) { o.epoch = "epoch-2"; },
        [](NativeInputOwner& o) { o.holder = "holder-2"; },
        [](NativeInputOwner& o) { o.device = "device-2"; },
    };
    for (size_t i = 0; i < differing.size(); ++i) {
        NativeInputOwner owner = ownerOf(peer());
        differing[i](owner);
        bool ran = false;
        controller->stopOwned(owner, [&] { ran = true; });
        EXPECT_TRUE(ran) << "field " << i;
        EXPECT_TRUE(controller->entryState().running) << "field " << i;
        EXPECT_TRUE(stream.stops.empty()) << "field " << i;
    }
    NativeInputOwner otherRuntime = ownerOf(peer());
    otherRuntime.runtime = "11111111-2222-4333-8444-555555555555";
    bool ran = false;
    controller->stopOwned(otherRuntime, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(stream.stops.size(), 1u);
    stream.answerStop();
    scheduler.runPending();
    EXPECT_TRUE(ran);
}

TEST_F(ProtectedControllerTest, AStopWhileStartingStopsTheStreamOnceTheStartCompletes) {
    controller->submit(peer(), 3);
    answerDiscovery(target(3));
    HeldStream& stream = *streams.back();
    bool quiescent = false;
    controller->stop([&] { quiescent = true; });
    EXPECT_TRUE(stream.stops.empty());
    EXPECT_TRUE(controller->entryState().starting);
    stream.answerStart();
    scheduler.runPending();
    ASSERT_EQ(stream.stops.size(), 1u);
    EXPECT_TRUE(statuses.empty());  // it never ran
    stream.answerStop();
    scheduler.runPending();
    EXPECT_TRUE(quiescent);
    EXPECT_EQ(statuses, std::vector<bool>{false});
}

TEST_F(ProtectedControllerTest, InvalidTargetsAndRefusedStepsEndWithTheirLineAndStatusFalse) {
    struct Case {
        const char* name;
        NativeHumanCaptureIO::DiscoverResult result;
    };
    const std::vector<Case> cases = {
        {"width 0", target(3, 0, 10)},
        {"width 32769", target(3, 32'769, 10)},
        {"height 32769", target(3, 10, 32'769)},
        {"display 0", target(0)},
        {"another display", target(4)},
        {"discovery failed", core::unexpected(streamError())},
    };
    for (const auto& c : cases) {
        logs.clear();
        statuses.clear();
        controller->submit(peer(), 3);
        answerDiscovery(c.result);
        EXPECT_TRUE(logs.contains("[VantorelCapture] discovery_or_setup_failed")) << c.name;
        EXPECT_EQ(statuses, std::vector<bool>{false}) << c.name;
        EXPECT_FALSE(controller->hasRequest()) << c.name;
        EXPECT_TRUE(made.empty()) << c.name;
    }
    // The largest side is admitted.
    controller->submit(peer(), 3);
    answerDiscovery(target(3, 32'768, 1));
    EXPECT_EQ(made, std::vector<uint32_t>{3});

    // A refused permit or a peer that is not current never discovers.
    controller->stop(nullptr);
    streams.back()->answerStart();
    scheduler.runPending();
    streams.back()->answerStop();
    scheduler.runPending();
    discovered.clear();
    for (const bool refuse : {true, false}) {
        admitted = !refuse;
        current = refuse;
        statuses.clear();
        controller->submit(peer(), 3);
        EXPECT_TRUE(discovered.empty());
        EXPECT_EQ(statuses, std::vector<bool>{false});
        EXPECT_FALSE(controller->hasRequest());
    }
}

TEST_F(ProtectedControllerTest, FailedStartsMakesAndPublishesEndInTheStopPath) {
    // A start that fails.
    controller->submit(peer(), 3);
    answerDiscovery(target(3));
    streams.back()->answerStart(streamError());
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[VantorelCapture] start_or_permit_failed"));
    EXPECT_FALSE(controller->hasRequest());
    ASSERT_EQ(streams.back()->stops.size(), 1u);
    streams.back()->answerStop();
    scheduler.runPending();
    EXPECT_FALSE(controller->hasEntry());

    // A make that fails.
    makeFails = true;
    logs.clear();
    controller->submit(peer(), 3);
    answerDiscovery(target(3));
    EXPECT_TRUE(logs.contains("[VantorelCapture] discovery_or_setup_failed"));
    EXPECT_FALSE(controller->hasEntry());
    makeFails = false;

    // A frame whose time stamp is negative: not published, the line, then a stop.
    HeldStream& stream = running();
    platform::CaptureSample sample;
    sample.width = sample.height = 2;
    sample.stride = 8;
    struct Bytes final : platform::FrameBuffer {
        uint8_t bytes[16] = {};
        const uint8_t* data() const override { return bytes; }
        size_t size() const override { return 16; }
    };
    sample.pixels = std::make_shared<Bytes>();
    for (const double bad : {-1.0, std::numeric_limits<double>::infinity(), 9'000'000'001.0}) {
        sample.presentationSeconds = bad;
        EXPECT_THROW(ProtectedScreenCapture::videoFrame(sample), NativeHumanCaptureFailure);
    }
    sample.presentationSeconds = -1.0;
    logs.clear();
    EXPECT_FALSE(controller->deliver(&stream, [&] { ProtectedScreenCapture::videoFrame(sample); }));
    EXPECT_TRUE(logs.contains("[VantorelCapture] frame_permit_or_publish_failed"));
    EXPECT_EQ(stream.stops.size(), 1u);
    EXPECT_FALSE(controller->hasRequest());
    // A sample without pixels gives no frame and no error.
    sample.pixels.reset();
    EXPECT_FALSE(ProtectedScreenCapture::videoFrame(sample).has_value());

    // The stream failing on its own stops it too.
    stream.answerStop();
    scheduler.runPending();
    HeldStream& next = running();
    controller->failed(&next);
    EXPECT_EQ(next.stops.size(), 1u);
    EXPECT_FALSE(controller->entryState().running);
}

TEST_F(ProtectedControllerTest, NoCompletionIsDroppedNeitherPastSixteenNorFromAnotherThread) {
    HeldStream& stream = running();
    int ran = 0;
    for (int i = 0; i < 17; ++i) controller->stopOwned(ownerOf(peer()), [&] { ++ran; });
    EXPECT_EQ(controller->waiterCount(), 17u);
    // From another thread: nothing changes there; the completion waits for quiescence here.
    bool late = false;
    std::thread([&] { controller->stop([&] { late = true; }); }).join();
    EXPECT_TRUE(controller->hasEntry());
    scheduler.runPending();
    EXPECT_FALSE(late);
    stream.answerStop();
    scheduler.runPending();
    EXPECT_EQ(ran, 17);
    EXPECT_TRUE(late);

    // With nothing running, one from another thread runs on the next turn of the main thread.
    bool idle = false;
    std::thread([&] { controller->stopOwned(ownerOf(peer()), [&] { idle = true; }); }).join();
    EXPECT_FALSE(idle);
    scheduler.runPending();
    EXPECT_TRUE(idle);

    // A controller that goes away lets its waiters go on.
    HeldStream& last = running();
    bool released = false;
    controller->stop([&] { released = true; });
    ASSERT_EQ(last.stops.size(), 1u);
    controller.reset();
    scheduler.runPending();
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace vantorel::media
