// Live display following and the protected-capture hand-off of CaptureService, against a fake
// capturer on virtual time.

#include <gtest/gtest.h>

#include <QCoroTask>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/scheduler.h"
#include "media/capture_service.h"
#include "operations/native_effect_fence.h"
#include "platform/fake/fake_display_capture.h"
#include "platform/fake/fake_memory_pressure.h"
#include "support/task_runner.h"

namespace vantorel::media {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::FakeCaptureStream;
using protocol::ShowAppError;
using FollowResult = CaptureService::FollowResult;

class FrameSink final : public VideoFrameSink {
public:
    void pushFrame(const CapturedFrame& frame) override { frames.push_back(frame); }
    std::vector<CapturedFrame> frames;
};

CaptureError refusal() { return {"org.vantorel.capture", -3815, "display gone"}; }

bool failedWith(const std::optional<FollowResult>& result, ShowAppError error) {
    return result && !result->has_value() && result->error().is(error);
}

class CaptureFollowTest : public ::testing::Test {
protected:
    CaptureFollowTest() {
        capture->displays = {{7, "left", true, 0, 0, 1512, 982}, {9, "right", false, 1512, 0, 1920, 1080}};
    }

    // A live stream of display 7 (a frame delivered); its generation.
    std::string live() {
        service.prepareVideoSource([this] { return sink; });
        service.startCapture(std::nullopt);
        scheduler.runPending();
        stream()->deliverFrame(1.0);
        return service.liveGeneration().value_or("");
    }
    std::shared_ptr<std::optional<FollowResult>> follow(uint32_t display, const std::string& generation,
                                                        CaptureService::FollowValidate validate = {}) {
        auto out = std::make_shared<std::optional<FollowResult>>();
        testing::keepResult(service.followLiveDisplay(display, generation, std::move(validate)), out);
        return out;
    }
    std::shared_ptr<FakeCaptureStream> stream() const { return capture->streams.front(); }

    core::LogCapture logs;
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::FakeDisplayCapture> capture = std::make_shared<platform::FakeDisplayCapture>(scheduler);
    std::shared_ptr<platform::FakeMemoryPressure> pressure = std::make_shared<platform::FakeMemoryPressure>();
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    CaptureService service{scheduler, capture, nullptr, pressure};
};

TEST_F(CaptureFollowTest, TheDisplayAlreadyCapturedReturnsAtOnceAndAMoveIsNoRestart) {
    const std::string generation = live();
    ASSERT_FALSE(generation.empty());
    auto same = follow(7, generation);
    scheduler.runPending();
    ASSERT_TRUE(same->has_value() && (*same)->has_value());
    EXPECT_EQ(***same, 7u);
    EXPECT_EQ(stream()->configurationUpdates + stream()->displayUpdates, 0);
    EXPECT_FALSE(service.isFollowingDisplay());

    logs.clear();
    auto moved = follow(9, generation);
    scheduler.runPending();
    scheduler.advance(50ms);
    ASSERT_TRUE(moved->has_value() && (*moved)->has_value());
    EXPECT_EQ(***moved, 9u);
    EXPECT_FALSE(service.isFollowingDisplay());
    // The same stream, now on display 9 at three quarters of its size.
    ASSERT_EQ(capture->streams.size(), 1u);
    EXPECT_EQ(stream()->display.displayID, 9u);
    EXPECT_EQ(stream()->configuration.width, 1440u);
    EXPECT_EQ(stream()->configuration.height, 810u);
    EXPECT_EQ(service.currentDisplayID(), 9u);
    EXPECT_EQ(service.liveGeneration(), generation);
    EXPECT_TRUE(logs.contains("[Capture] Config: normal quality (1440x810, queueDepth=4)"));
    stream()->deliverFrame(2.0);
    EXPECT_EQ(sink->frames.back().width, 1440u);
    EXPECT_FALSE(logs.contains("[Capture] Started capturing display"));
    EXPECT_FALSE(logs.contains("throttled"));
    EXPECT_FALSE(logs.contains("First frame processed"));
}

TEST_F(CaptureFollowTest, ASecondFollowOfTheSameGenerationPollsUntilTheFirstEndsOrThreeSeconds) {
    const std::string generation = live();
    stream()->holdUpdates = true;
    auto first = follow(9, generation);
    scheduler.runPending();
    ASSERT_TRUE(service.isFollowingDisplay());
    int polls = 0;
    auto second = follow(7, generation, [&]() -> core::Expected<void, std::any> {
        ++polls;
        return {};
    });
    scheduler.runPending();
    EXPECT_EQ(polls, 1);
    scheduler.advance(50ms);
    EXPECT_EQ(polls, 2);
    scheduler.advance(100ms);
    EXPECT_EQ(polls, 4);
    // The first move finishes: the second goes on and moves the stream back.
    stream()->holdUpdates = false;
    stream()->releaseUpdate();
    scheduler.runPending();
    stream()->releaseUpdate();
    scheduler.runPending();
    scheduler.advance(50ms);
    ASSERT_TRUE(first->has_value() && (*first)->has_value());
    EXPECT_EQ(***first, 9u);
    scheduler.advance(50ms);
    ASSERT_TRUE(second->has_value() && (*second)->has_value());
    EXPECT_EQ(***second, 7u);
    EXPECT_EQ(service.currentDisplayID(), 7u);

    // A move that never finishes: both callers get streamChanged at 3 s.
    stream()->holdUpdates = true;
    auto stuck = follow(9, generation);
    scheduler.runPending();
    auto waiting = follow(9, generation);
    scheduler.advance(2950ms);
    EXPECT_FALSE(stuck->has_value());
    EXPECT_FALSE(waiting->has_value());
    scheduler.advance(50ms);
    EXPECT_TRUE(failedWith(*stuck, ShowAppError::streamChanged));
    EXPECT_TRUE(failedWith(*waiting, ShowAppError::streamChanged));
    // The abandoned move keeps its mark until it ends itself.
    EXPECT_TRUE(service.isFollowingDisplay());
    stream()->holdUpdates = false;
    stream()->releaseUpdate();
    scheduler.runPending();
    EXPECT_FALSE(service.isFollowingDisplay());
}

TEST_F(CaptureFollowTest, AnotherGenerationANewStreamOrAMissingDisplayFailAtOnce) {
    service.prepareVideoSource([this] { return sink; });
    service.startCapture(std::nullopt);
    scheduler.runPending();
    // Started, no frame yet: not live.
    auto early = follow(9, "0b0c0d0e-0000-4000-8000-000000000000");
    EXPECT_TRUE(failedWith(*early, ShowAppError::streamChanged));

    stream()->deliverFrame(1.0);
    const std::string generation = *service.liveGeneration();
    stream()->holdUpdates = true;
    auto moving = follow(9, generation);
    scheduler.runPending();
    auto other = follow(9, "0b0c0d0e-0000-4000-8000-000000000000");
    EXPECT_TRUE(failedWith(*other, ShowAppError::streamChanged));

    stream()->holdUpdates = false;
    stream()->releaseUpdate();
    scheduler.runPending();
    scheduler.advance(50ms);
    ASSERT_TRUE(moving->has_value());
    auto missing = follow(12, generation);
    scheduler.runPending();
    EXPECT_TRUE(failedWith(*missing, ShowAppError::streamChanged));
}

TEST_F(CaptureFollowTest, ValidateFailingBetweenTheTwoUpdatesUndoesTheConfiguration) {
    const std::string generation = live();
    struct Moved {};
    auto result = follow(9, generation, [this]() -> core::Expected<void, std::any> {
        if (stream()->configurationUpdates == 1 && stream()->displayUpdates == 0) return core::unexpected(std::any(Moved{}));
        return {};
    });
    scheduler.runPending();
    scheduler.advance(50ms);
    ASSERT_TRUE(result->has_value() && !(*result)->has_value());
    const auto& failure = (*result)->error();
    EXPECT_EQ(failure.kind, CaptureService::FollowFailure::Kind::caller);
    EXPECT_TRUE(std::any_cast<Moved>(&failure.cause) != nullptr);
    EXPECT_EQ(stream()->configurationUpdates, 2);
    EXPECT_EQ(stream()->displayUpdates, 0);
    EXPECT_EQ(stream()->configuration.width, 1134u);
    EXPECT_EQ(stream()->display.displayID, 7u);
    EXPECT_EQ(service.currentDisplayID(), 7u);
    EXPECT_FALSE(service.isFollowingDisplay());
}

TEST_F(CaptureFollowTest, RefusedUpdatesAndAStopDuringTheMove) {
    const std::string generation = live();
    // The size refused: its error, nothing undone.
    stream()->updateAnswers = {refusal()};
    auto sized = follow(9, generation);
    scheduler.runPending();
    scheduler.advance(50ms);
    ASSERT_TRUE(sized->has_value() && !(*sized)->has_value());
    EXPECT_EQ((*sized)->error().kind, CaptureService::FollowFailure::Kind::capture);
    EXPECT_EQ((*sized)->error().capture.code, -3815);
    EXPECT_EQ(stream()->configurationUpdates, 1);
    // The display refused: the size is undone.
    stream()->updateAnswers = {std::nullopt, refusal()};
    auto displayed = follow(9, generation);
    scheduler.runPending();
    scheduler.advance(50ms);
    ASSERT_TRUE(displayed->has_value() && !(*displayed)->has_value());
    EXPECT_EQ(stream()->configurationUpdates, 3);
    EXPECT_EQ(stream()->configuration.width, 1134u);
    EXPECT_EQ(service.currentDisplayID(), 7u);

    // Stopped while moving: streamChanged at the commit, and no display is left.
    stream()->holdUpdates = true;
    auto stopped = follow(9, generation);
    scheduler.runPending();
    service.stopCapture();
    stream()->holdUpdates = false;
    stream()->releaseUpdate();
    scheduler.runPending();
    scheduler.advance(50ms);
    EXPECT_TRUE(failedWith(*stopped, ShowAppError::streamChanged));
    EXPECT_FALSE(service.currentDisplayID());
}

// ---- the protected-capture hand-off ----

protocol::NativeHumanPeerContext protectedPeer() {
    protocol::NativeHumanPeerContext context;
    context.reference.controllerId = "0f0e0d0c-0b0a-4908-8706-050403020100";
    context.attemptId = "attempt";
    return context;
}

class ProtectedHandOffTest : public CaptureFollowTest {
protected:
    ProtectedHandOffTest() {
        capture->displays.push_back({11, "wide", false, 3432, 0, 3024, 1964});
        service.configureProtectedCapture(
            [this](const protocol::NativeHumanPeerContext&, std::string_view, const NativeHumanCaptureIO::Body& body) {
                auto fence = operations::NativeEffectFence::create(scheduler, [] {});
                body(*fence);
                fence->close();
            },
            [](const protocol::NativeHumanPeerContext&) { return true; },
            [this](const protocol::NativeHumanPeerContext&, bool running) { statuses.push_back(running); });
    }
    NativeHumanCaptureController& controller() { return *service.protectedController(); }
    // A protected stream of display 11, running.
    std::shared_ptr<FakeCaptureStream> protectedStream() {
        controller().submit(protectedPeer(), 11);
        scheduler.runPending();
        return capture->lastStream();
    }

    std::vector<bool> statuses;
};

TEST_F(ProtectedHandOffTest, WarningPressureGivesAThreeQuarterStreamOfDepthThreeWhoseFramesReachTheSource) {
    service.prepareVideoSource([this] { return sink; });
    pressure->report(platform::MemoryPressureEvent::warning);
    auto stream = protectedStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->display.displayID, 11u);
    EXPECT_EQ(stream->configuration.width, 2268u);
    EXPECT_EQ(stream->configuration.height, 1473u);
    EXPECT_EQ(stream->configuration.queueDepth, 3u);
    EXPECT_EQ(stream->configuration.framesPerSecond, 30);
    EXPECT_TRUE(stream->configuration.showsCursor);
    EXPECT_TRUE(stream->running);
    EXPECT_EQ(statuses, std::vector<bool>{true});
    EXPECT_EQ(service.currentDisplayID(), 11u);
    EXPECT_TRUE(service.hasFrameWatchdog());
    EXPECT_TRUE(service.protectedCaptureBusy());
    EXPECT_FALSE(service.protectedCaptureIsQuiescent());

    // One sample at a time reaches the main thread.
    stream->deliverFrame(2.0);
    stream->deliverFrame(2.1);
    scheduler.runPending();
    ASSERT_EQ(sink->frames.size(), 1u);
    EXPECT_EQ(sink->frames[0].timestampNs, 2'000'000'000);
    // Samples without pixels are ignored, the first one logged.
    platform::CaptureSample empty;
    empty.presentationSeconds = 3.0;
    for (int i = 0; i < 2; ++i) {
        stream->deliver(empty);
        scheduler.runPending();
    }
    EXPECT_EQ(logs.count("[VantorelCapture] non_image_sample_ignored"), 1u);
    EXPECT_TRUE(controller().entryState().running);

    // A negative time stamp stops it; the end clears the display and the watchdogs.
    stream->deliverFrame(-1.0);
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[VantorelCapture] frame_permit_or_publish_failed"));
    EXPECT_FALSE(stream->running);
    EXPECT_EQ(statuses, (std::vector<bool>{true, false}));
    EXPECT_FALSE(service.currentDisplayID());
    EXPECT_FALSE(service.hasFrameWatchdog());
    EXPECT_TRUE(service.protectedCaptureIsQuiescent());
}

TEST_F(ProtectedHandOffTest, MakeRefusesUnderCriticalPressureWithoutASourceAndWhileALegacyStopIsInFlight) {
    // No video source.
    protectedStream();
    EXPECT_TRUE(logs.contains("[VantorelCapture] discovery_or_setup_failed"));
    EXPECT_EQ(capture->streams.size(), 0u);

    // A legacy stop that failed once and whose retry hangs: refused until the retry's limit.
    live();
    stream()->stopAnswers = {refusal()};
    service.stopCapture();
    stream()->stopNeverAnswers = true;
    EXPECT_EQ(service.pendingStops(), 1);
    EXPECT_FALSE(service.protectedCaptureIsQuiescent());
    logs.clear();
    protectedStream();
    EXPECT_EQ(capture->streams.size(), 1u);
    EXPECT_TRUE(logs.contains("[VantorelCapture] discovery_or_setup_failed"));
    EXPECT_FALSE(service.protectedCaptureIsQuiescent());
    scheduler.advance(CaptureService::kStopRetryLimit);
    EXPECT_EQ(service.pendingStops(), 0);
    EXPECT_TRUE(service.protectedCaptureIsQuiescent());
    auto made = protectedStream();
    ASSERT_EQ(capture->streams.size(), 2u);
    EXPECT_EQ(made->display.displayID, 11u);
    EXPECT_EQ(made->configuration.queueDepth, 4u);
    EXPECT_EQ(made->configuration.width, 2268u);
    service.stopCapture();
    scheduler.runPending();

    // One whose retry answers is quiescent again as soon as it does.
    service.startCapture(std::nullopt);
    scheduler.runPending();
    auto legacy = capture->lastStream();
    EXPECT_FALSE(service.protectedCaptureIsQuiescent());  // a stream is held
    legacy->stopAnswers = {refusal()};
    service.stopCapture();
    EXPECT_FALSE(service.protectedCaptureIsQuiescent());
    scheduler.runPending();
    EXPECT_TRUE(service.protectedCaptureIsQuiescent());

    // Critical pressure stops everything and refuses the next.
    pressure->report(platform::MemoryPressureEvent::critical);
    scheduler.runPending();
    EXPECT_FALSE(controller().hasEntry());
    const size_t before = capture->streams.size();
    logs.clear();
    protectedStream();
    EXPECT_EQ(capture->streams.size(), before);
    EXPECT_TRUE(logs.contains("[VantorelCapture] discovery_or_setup_failed"));
}

TEST_F(ProtectedHandOffTest, StopCaptureAndAFailingStreamStopTheProtectedStream) {
    service.prepareVideoSource([this] { return sink; });
    auto stream = protectedStream();
    ASSERT_TRUE(stream && stream->running);
    service.stopCapture();
    scheduler.runPending();
    EXPECT_FALSE(stream->running);
    EXPECT_FALSE(controller().hasEntry());

    auto next = protectedStream();
    ASSERT_TRUE(next && next->running);
    next->failWith({"org.vantorel.capture", -3805, "lost"});
    scheduler.runPending();
    EXPECT_TRUE(logs.contains("[VantorelCapture] stream_delegate_failed code=-3805"));
    EXPECT_FALSE(next->running);
    EXPECT_FALSE(controller().hasEntry());
    EXPECT_TRUE(service.protectedCaptureIsQuiescent());
}

}  // namespace
}  // namespace vantorel::media
