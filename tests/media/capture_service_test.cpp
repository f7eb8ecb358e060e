// CaptureService against a fake capturer, fake memory readings and virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/scheduler.h"
#include "media/capture_service.h"
#include "platform/fake/fake_display_capture.h"
#include "platform/fake/fake_memory_pressure.h"
#include "platform/fake/fake_process_memory.h"

namespace vantorel::media {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::FakeCaptureStream;
using platform::MemoryPressureEvent;
namespace errors = platform::capture_errors;

class RecordingSink final : public VideoFrameSink {
public:
    void pushFrame(const CapturedFrame& frame) override { frames.push_back(frame); }
    void setOnFrameWanted(std::function<void()> wanted) override { wantFrame = std::move(wanted); }
    std::vector<CapturedFrame> frames;
    std::function<void()> wantFrame;
};

CaptureError transientError() { return {std::string(errors::kCaptureDomain), errors::kConnectionLost, "connection lost"}; }

class CaptureServiceTest : public ::testing::Test {
protected:
    CaptureServiceTest() {
        capture->displays = {{7, "screen", true, 0, 0, 1512, 982}, {9, "HDMI-1", false, 1512, 0, 1920, 1080}};
        service.setOnCriticalMemoryPressure([this] { ++criticalCalls; });
    }

    void prepareSource() {
        service.prepareVideoSource([this] { return sink; });
    }
    // A start that runs through every queued step.
    void startNow(std::optional<uint32_t> display = std::nullopt) {
        service.startCapture(display);
        scheduler.runPending();
    }
    std::shared_ptr<FakeCaptureStream> stream() const { return capture->lastStream(); }
    bool logged(std::string_view text) const { return logs.contains(text); }

    core::LogCapture logs;
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::FakeDisplayCapture> capture = std::make_shared<platform::FakeDisplayCapture>(scheduler);
    std::shared_ptr<platform::FakeProcessMemory> memory = std::make_shared<platform::FakeProcessMemory>();
    std::shared_ptr<platform::FakeMemoryPressure> pressure = std::make_shared<platform::FakeMemoryPressure>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    CaptureService service{scheduler, capture, memory, pressure};
    int criticalCalls = 0;
};

TEST_F(CaptureServiceTest, StartCapturesThePrimaryDisplayAtThreeQuartersAndLogsTheFirstFrameOncePerStart) {
    prepareSource();
    startNow();
    ASSERT_NE(stream(), nullptr);
    EXPECT_EQ(stream()->display.displayID, 7u);
    EXPECT_EQ(stream()->configuration.width, 1134u);
    EXPECT_EQ(stream()->configuration.height, 736u);
    EXPECT_EQ(stream()->configuration.queueDepth, 4u);
    EXPECT_EQ(stream()->configuration.framesPerSecond, 30);
    EXPECT_TRUE(stream()->configuration.showsCursor);
    EXPECT_EQ(stream()->configuration.pixelFormat, platform::PixelFormat::i420);  // what the encoders take
    EXPECT_TRUE(logged("[Capture] Using default display 7"));
    EXPECT_TRUE(logged("[Capture] Config: normal quality (1134x736, queueDepth=4)"));
    EXPECT_TRUE(logged("[Capture] Started capturing display 7: 1512x982"));
    EXPECT_EQ(service.currentDisplayID(), 7u);
    EXPECT_FALSE(service.liveGeneration());

    stream()->deliverFrame(1.5);
    stream()->deliverFrame(1.5333);
    ASSERT_EQ(sink->frames.size(), 2u);
    EXPECT_EQ(sink->frames[0].timestampNs, 1'500'000'000);
    EXPECT_EQ(sink->frames[0].width, 1134u);
    EXPECT_EQ(sink->frames[0].stride, 1134u * 4);
    EXPECT_EQ(logs.count("[Capture] First frame processed at timeStampNs: "), 1u);
    EXPECT_TRUE(logged("[Capture] First frame processed at timeStampNs: 1500000000"));
    const auto live = service.liveGeneration();
    ASSERT_TRUE(live);

    scheduler.advance(3s);
    startNow();
    EXPECT_TRUE(logged("[Capture] Stopping previous capture before restarting"));
    EXPECT_EQ(capture->streams[0]->stopCalls, 1);
    stream()->deliverFrame(5.0);
    EXPECT_EQ(logs.count("[Capture] First frame processed at timeStampNs: "), 2u);
    EXPECT_NE(service.liveGeneration(), live);
    capture->streams[0]->deliverFrame(5.1);  // the replaced stream delivers nothing
    EXPECT_EQ(sink->frames.size(), 3u);
}

// A still screen gives no frames; the viewer's key frame needs one, asked of the capturer.
TEST_F(CaptureServiceTest, TheVideoSourceWantingAFrameAsksTheCapturerForOne) {
    prepareSource();
    startNow();
    ASSERT_TRUE(sink->wantFrame);
    EXPECT_EQ(capture->frameRequests, 0);
    sink->wantFrame();
    EXPECT_EQ(capture->frameRequests, 1);

    // A source outliving its service and capturer (a closing peer) asks nothing of them.
    auto other = std::make_shared<RecordingSink>();
    std::weak_ptr<platform::FakeDisplayCapture> gone;
    {
        auto capturer = std::make_shared<platform::FakeDisplayCapture>(scheduler);
        gone = capturer;
        CaptureService shortLived{scheduler, capturer, memory, pressure};
        shortLived.prepareVideoSource([other] { return other; });
    }
    EXPECT_TRUE(gone.expired());
    other->wantFrame();
}

TEST_F(CaptureServiceTest, ChoosesTheRequestedDisplayOrFallsBackToTheFirst) {
    struct Case {
        std::optional<uint32_t> requested;
        uint32_t captured;
        const char* line;
    };
    for (const Case& c : {Case{9, 9, "[Capture] Matched requested display 9"},
                          Case{42, 7, "[Capture] Using default display 7"},
                          Case{std::nullopt, 7, "[Capture] Using default display 7"}}) {
        SCOPED_TRACE(c.line);
        logs.clear();
        scheduler.advance(3s);
        startNow(c.requested);
        EXPECT_EQ(stream()->display.displayID, c.captured);
        EXPECT_EQ(service.currentDisplayID(), c.captured);
        EXPECT_TRUE(logged(c.line));
    }
    EXPECT_EQ(capture->streams[0]->configuration.width, 1440u);  // 1920 x 3/4
    EXPECT_EQ(capture->streams[0]->configuration.height, 810u);
}

TEST_F(CaptureServiceTest, AStartWithinThreeSecondsIsThrottledAndRunsOnceTheIntervalHasPassed) {
    startNow();
    scheduler.advance(2s);
    service.startCapture(std::nullopt);
    EXPECT_TRUE(logged("[Capture] ⚠️ Restart throttled — last start was 2.0s ago (min: 3.0s)"));
    EXPECT_EQ(capture->displayRequests, 1);
    scheduler.advance(999ms);
    EXPECT_EQ(capture->displayRequests, 1);
    scheduler.advance(1ms);
    EXPECT_EQ(capture->displayRequests, 2);
    EXPECT_EQ(capture->streams.size(), 2u);
    EXPECT_TRUE(stream()->running);

    // A throttled start does not move the last start: 2.9 s later it is still refused.
    scheduler.advance(2900ms);
    service.startCapture(std::nullopt);
    EXPECT_TRUE(logged("last start was 2.9s ago"));
}

TEST_F(CaptureServiceTest, StopThenStartWithinThreeSecondsEndsWithTheStreamRunning) {
    startNow();
    scheduler.advance(1s);
    service.stopCapture();
    service.startCapture(9);
    EXPECT_TRUE(logged("[Capture] ⚠️ Restart throttled — last start was 1.0s ago (min: 3.0s)"));
    scheduler.advance(2s);
    EXPECT_TRUE(service.isStartRequested());
    EXPECT_EQ(capture->streams.size(), 2u);
    EXPECT_TRUE(stream()->running);
    EXPECT_EQ(stream()->display.displayID, 9u);
}

TEST_F(CaptureServiceTest, AStopAfterAThrottledStartCancelsIt) {
    startNow();
    scheduler.advance(1s);
    service.startCapture(std::nullopt);
    service.stopCapture();
    scheduler.advance(5s);
    EXPECT_EQ(capture->displayRequests, 1);
    EXPECT_FALSE(service.isStartRequested());
}

TEST_F(CaptureServiceTest, FailedStartsLogTheirStepAndLeaveTheStartUnrequested) {
    // Missing displays with and without a reason.
    capture->displaysError = CaptureError{"org.x", 1, "no server"};
    startNow();
    EXPECT_TRUE(logged("[Capture] Failed to get displays: no server"));
    EXPECT_FALSE(service.isStartRequested());
    capture->displaysError.reset();
    capture->displays.clear();
    scheduler.advance(3s);
    startNow();
    EXPECT_TRUE(logged("[Capture] Failed to get displays: Unknown"));

    capture->displays = {{7, "screen", true, 0, 0, 1512, 982}};
    capture->makeError = CaptureError{"org.x", 2, "no output"};
    scheduler.advance(3s);
    startNow();
    EXPECT_TRUE(logged("[Capture] Initialization error: no output"));
    EXPECT_FALSE(service.isStartRequested());
    EXPECT_EQ(service.currentDisplayID(), 7u);  // kept from the failed start

    capture->makeError.reset();
    capture->nextStartError = CaptureError{"org.x", 3, "busy"};
    scheduler.advance(3s);
    startNow();
    EXPECT_TRUE(logged("[Capture] Start error: busy"));
    EXPECT_FALSE(service.isStartRequested());
    EXPECT_FALSE(service.hasFrameWatchdog());
    service.stopCapture();  // the failed stream is still held and is stopped now
    EXPECT_EQ(stream()->stopCalls, 1);
    EXPECT_FALSE(service.currentDisplayID());
}

TEST_F(CaptureServiceTest, StepsOfAStoppedStartEndSilently) {
    service.startCapture(std::nullopt);
    service.stopCapture();  // while the displays are being fetched
    scheduler.runPending();
    EXPECT_TRUE(capture->streams.empty());
    EXPECT_FALSE(service.currentDisplayID());

    // Stopped after the stream was stored, before its start completed: the completion stops it.
    capture->holdStarts = true;
    scheduler.advance(3s);
    startNow();
    ASSERT_EQ(capture->streams.size(), 1u);
    service.stopCapture();
    EXPECT_EQ(service.pendingStops(), 1);
    logs.clear();
    stream()->releaseStart();
    scheduler.runPending();
    EXPECT_EQ(stream()->stopCalls, 2);
    EXPECT_FALSE(stream()->running);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(service.hasFrameWatchdog());
    EXPECT_EQ(service.pendingStops(), 0);
}

TEST_F(CaptureServiceTest, TheFramePathDropsWhatItMustAndRefreshesTheFrameTimeOnlyForImagesOfTheCurrentStream) {
    startNow();
    // No source yet: nothing delivered and the frame time stays at the start.
    scheduler.advance(8s);
    stream()->deliverFrame(8.0);
    scheduler.advance(7s);
    EXPECT_TRUE(logged("[Capture] ⚠️ Frame watchdog: no frames for 15.0s"));

    prepareSource();
    logs.clear();
    // A sample without an image is dropped before the frame time.
    platform::CaptureSample empty;
    empty.presentationSeconds = 1;
    stream()->deliver(empty);
    scheduler.advance(5s);  // t = 20
    EXPECT_TRUE(logged("no frames for 20.0s"));
    // Bad presentation times refresh the frame time but are not delivered.
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan(""), 9'000'000'001.0}) {
        stream()->deliverFrame(bad);
    }
    EXPECT_TRUE(sink->frames.empty());
    logs.clear();
    scheduler.advance(5s);  // t = 25, 5 s after the refresh
    EXPECT_FALSE(logged("no frames"));
    stream()->deliverFrame(9'000'000'000.0);  // the bound itself passes
    ASSERT_EQ(sink->frames.size(), 1u);
    EXPECT_EQ(sink->frames[0].timestampNs, 9'000'000'000'000'000'000);
}

TEST_F(CaptureServiceTest, FrameWatchdogReportsEveryTickOnceFramesStopForMoreThanTenSeconds) {
    prepareSource();
    startNow();
    EXPECT_TRUE(service.hasFrameWatchdog());
    EXPECT_TRUE(service.hasMemoryWatchdog());
    scheduler.advance(10s);
    EXPECT_FALSE(logged("no frames"));  // exactly 10 s is not more than 10 s
    scheduler.advance(5s);
    EXPECT_TRUE(logged("[Capture] ⚠️ Frame watchdog: no frames for 15.0s"));
    scheduler.advance(5s);
    EXPECT_TRUE(logged("[Capture] ⚠️ Frame watchdog: no frames for 20.0s"));
    stream()->deliverFrame(20.0);
    logs.clear();
    scheduler.advance(10s);
    EXPECT_FALSE(logged("no frames"));
    service.stopCapture();
    EXPECT_FALSE(service.hasFrameWatchdog());
    EXPECT_FALSE(service.hasMemoryWatchdog());
    scheduler.advance(60s);
    EXPECT_FALSE(logged("no frames"));
}

TEST_F(CaptureServiceTest, SwitchingLogsAndStartsOnlyForAnotherDisplay) {
    service.switchToDisplay(9);
    scheduler.runPending();
    EXPECT_TRUE(logged("[Capture] Switching stream from display nil → 9"));
    EXPECT_EQ(service.currentDisplayID(), 9u);
    service.switchToDisplay(9);
    EXPECT_TRUE(logged("[Capture] Already streaming display 9 — no switch needed"));
    EXPECT_EQ(capture->displayRequests, 1);
    scheduler.advance(3s);
    service.switchToDisplay(7);
    scheduler.runPending();
    EXPECT_TRUE(logged("[Capture] Switching stream from display 9 → 7"));
    EXPECT_EQ(service.currentDisplayID(), 7u);
}

TEST_F(CaptureServiceTest, StartCaptureIfNeededStartsOnlyWhenNoStartIsRequested) {
    service.startCaptureIfNeeded();
    service.startCaptureIfNeeded();  // still starting
    scheduler.runPending();
    EXPECT_EQ(capture->displayRequests, 1);
    scheduler.advance(3s);
    service.startCaptureIfNeeded();
    EXPECT_EQ(capture->displayRequests, 1);
}

TEST_F(CaptureServiceTest, ConfigurationFollowsTheMemoryPressureLevel) {
    prepareSource();
    const platform::CaptureDisplay display{7, "screen", true, 0, 0, 1512, 982};
    struct Case {
        MemoryPressureEvent event;
        uint32_t width, height, depth;
        const char* line;
    };
    for (const Case& c :
         {Case{MemoryPressureEvent::warning, 1134, 736, 3, "[Capture] Config: reduced buffer due to memory warning (queueDepth=3)"},
          Case{MemoryPressureEvent::critical, 756, 491, 3,
               "[Capture] Config: emergency quality due to critical memory pressure (756x491, queueDepth=3)"},
          Case{MemoryPressureEvent::normal, 1134, 736, 4, "[Capture] Config: normal quality (1134x736, queueDepth=4)"}}) {
        SCOPED_TRACE(c.line);
        pressure->report(c.event);
        logs.clear();
        const auto config = service.configuration(display);
        EXPECT_EQ(config.width, c.width);
        EXPECT_EQ(config.height, c.height);
        EXPECT_EQ(config.queueDepth, c.depth);
        EXPECT_EQ(config.framesPerSecond, 30);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(CaptureServiceTest, MemoryPressureEventsLogChangeLevelAndCriticalStopsCapture) {
    pressure->report(MemoryPressureEvent::critical);  // no monitor before the first video source
    EXPECT_EQ(service.memoryPressureLevel(), CaptureService::MemoryPressureLevel::normal);
    EXPECT_EQ(criticalCalls, 0);
    prepareSource();
    prepareSource();  // each offer replaces the monitor
    EXPECT_EQ(pressure->liveSubscriptions(), 1);

    pressure->report(MemoryPressureEvent::normal);
    EXPECT_TRUE(logs.lines().empty());  // already normal
    pressure->report(MemoryPressureEvent::warning);
    pressure->report(MemoryPressureEvent::warning);
    EXPECT_EQ(logs.count("[Capture] 🟡 Memory pressure warning — will use reduced buffer on next stream start"), 2u);
    EXPECT_EQ(service.memoryPressureLevel(), CaptureService::MemoryPressureLevel::warning);
    pressure->report(MemoryPressureEvent::normal);
    EXPECT_TRUE(logged("[Capture] 🟢 Memory pressure lifted — normal quality restored on next stream start"));

    startNow();
    ASSERT_TRUE(stream()->running);
    pressure->report(MemoryPressureEvent::critical);
    EXPECT_TRUE(logged("[Capture] 🔴 Memory pressure critical — STOPPING capture to protect system"));
    EXPECT_EQ(criticalCalls, 1);
    EXPECT_FALSE(service.isStartRequested());
    EXPECT_EQ(stream()->stopCalls, 1);
    EXPECT_EQ(capture->idleReleases, 1);  // the memory kept for the next stream goes too
    // Critical again with nothing running still stops and tells the coordinator.
    pressure->report(MemoryPressureEvent::critical);
    EXPECT_EQ(criticalCalls, 2);
    scheduler.advance(3s);
    startNow();
    EXPECT_EQ(stream()->configuration.width, 756u);
    EXPECT_EQ(stream()->configuration.height, 491u);
}

TEST_F(CaptureServiceTest, MemoryWatchdogStopsCaptureAboveTheLimit) {
    struct Case {
        std::optional<uint64_t> resident;
        bool stops;
    };
    for (const Case& c : {Case{512ull << 20, false}, Case{std::nullopt, false}, Case{(600ull << 20) + 12345, true}}) {
        SCOPED_TRACE(c.resident ? std::to_string(*c.resident) : "unreadable");
        memory->resident = c.resident;
        logs.clear();
        scheduler.advance(3s);
        startNow();
        const int before = criticalCalls;
        const int releasesBefore = capture->idleReleases;
        scheduler.advance(10s);
        EXPECT_EQ(service.isStartRequested(), !c.stops);
        EXPECT_EQ(criticalCalls, before + (c.stops ? 1 : 0));
        EXPECT_EQ(capture->idleReleases, releasesBefore + (c.stops ? 1 : 0));
        EXPECT_EQ(logged("[Capture] 🔴 MEMORY WATCHDOG: Process using 600MB (limit: 512MB) — force stopping capture"),
                  c.stops);
    }
    EXPECT_FALSE(service.hasMemoryWatchdog());
    EXPECT_FALSE(service.hasFrameWatchdog());
}

// Every restarted stream fails to start and then reports a transient error, so no start succeeds
// in between and the attempts add up.
TEST_F(CaptureServiceTest, TransientErrorsRestartAfterOneTwoFourEightSixteenSecondsThenGiveUp) {
    capture->nextStartError = CaptureError{"org.x", 3, "busy"};
    startNow();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        scheduler.advance(3s);  // clear of the start throttle
        const int requests = capture->displayRequests;
        stream()->failWith(transientError());
        const int64_t delay = int64_t(1) << (attempt - 1);
        EXPECT_TRUE(logged("[Capture] ⚠️ Stream stopped: connection lost — retrying in " + std::to_string(delay) +
                           "s (attempt " + std::to_string(attempt) + "/5)"));
        EXPECT_EQ(service.captureRestartAttempts(), attempt);
        scheduler.advance(std::chrono::milliseconds(delay * 1000 - 1));
        EXPECT_EQ(capture->displayRequests, requests);
        scheduler.advance(1ms);
        EXPECT_EQ(capture->displayRequests, requests + 1);
    }
    scheduler.advance(3s);
    stream()->failWith(transientError());
    EXPECT_TRUE(logged("[Capture] ❌ Max restart attempts (5) reached — giving up. Error: connection lost"));
    EXPECT_EQ(service.captureRestartAttempts(), 0);
    const int requests = capture->displayRequests;
    scheduler.advance(60s);
    EXPECT_EQ(capture->displayRequests, requests);
}

TEST_F(CaptureServiceTest, ASuccessfulStartResetsTheAttempts) {
    startNow();
    stream()->failWith(transientError());
    scheduler.advance(3s);  // the restart at +1 s was throttled and ran at +3 s
    ASSERT_TRUE(stream()->running);
    EXPECT_EQ(service.captureRestartAttempts(), 0);
    scheduler.advance(60s);
    logs.clear();
    stream()->failWith(transientError());
    EXPECT_TRUE(logged("retrying in 1s (attempt 1/5)"));
}

TEST_F(CaptureServiceTest, ErrorsAreClassifiedByWholeDomainFirstThenCode) {
    struct Case {
        std::string domain;
        int64_t code;
        const char* expectedLine;
        int criticalCalls;
        bool restarts;
    };
    const std::string permission(errors::kPermissionDomain);
    const std::string resource(errors::kResourceDomain);
    const std::string other(errors::kCaptureDomain);
    const std::vector<Case> cases = {
        {permission, 5, "❌ Permission error (org.vantorel.capture.permission 5) — stopping. Re-grant Screen Recording in System Settings.", 0, false},
        {other, -3801, "❌ Permission error (org.vantorel.capture -3801)", 0, false},
        {"org.x", -3836, "❌ Permission error (org.x -3836)", 0, false},
        {permission, -3802, "❌ Permission error (org.vantorel.capture.permission -3802)", 0, false},
        {other, -3802, "❌ Memory/resource error (org.vantorel.capture -3802) — stopping to protect system. Error: e", 1, false},
        {resource, 7, "❌ Memory/resource error (org.vantorel.capture.resource 7)", 1, false},
        {permission + ".more", 7, "⚠️ Stream stopped: e — retrying in 1s (attempt 1/5)", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
        scheduler.advance(60s);
        startNow();
        ASSERT_TRUE(stream()->running);
        logs.clear();
        criticalCalls = 0;
        const int requests = capture->displayRequests;
        stream()->failWith({c.domain, c.code, "e"});
        EXPECT_TRUE(logged(std::string("[Capture] ") + c.expectedLine));
        EXPECT_EQ(criticalCalls, c.criticalCalls);
        EXPECT_FALSE(service.isStartRequested());
        EXPECT_TRUE(service.hasFrameWatchdog());  // errors leave the watchdogs armed
        EXPECT_EQ(service.captureRestartAttempts(), c.restarts ? 1 : 0);
        scheduler.advance(3s);  // the restart at +1 s waits for the throttle
        EXPECT_EQ(capture->displayRequests, requests + (c.restarts ? 1 : 0));
        EXPECT_EQ(service.captureRestartAttempts(), 0);
    }
}

TEST_F(CaptureServiceTest, ErrorsOfReplacedStreamsAndRestartsOvertakenByAStopChangeNothing) {
    startNow();
    auto first = stream();
    scheduler.advance(3s);
    startNow();
    first->failWith(transientError());
    EXPECT_FALSE(logged("Stream stopped"));
    EXPECT_TRUE(service.isStartRequested());

    scheduler.advance(3s);
    stream()->failWith(transientError());
    const int requests = capture->displayRequests;
    service.stopCapture();
    scheduler.advance(5s);
    EXPECT_EQ(capture->displayRequests, requests);
}

TEST_F(CaptureServiceTest, StopsAreCountedUntilSettledAndAFailedStopIsRetriedOnce) {
    service.stopCapture();  // nothing running: no stop counted
    EXPECT_EQ(service.pendingStops(), 0);

    startNow();
    service.stopCapture();
    EXPECT_EQ(service.pendingStops(), 1);
    scheduler.runPending();
    EXPECT_EQ(service.pendingStops(), 0);

    // A failed stop whose retry answers.
    scheduler.advance(3s);
    startNow();
    stream()->stopAnswers = {CaptureError{"org.x", 9, "stuck"}};
    service.stopCapture();
    scheduler.runPending();
    EXPECT_TRUE(logged("[Capture] Stop failed: stuck — retrying once"));
    EXPECT_EQ(stream()->stopCalls, 2);
    EXPECT_EQ(service.pendingStops(), 0);

    // A failed stop whose retry never answers settles after the time limit.
    scheduler.advance(3s);
    startNow();
    stream()->stopAnswers = {CaptureError{"org.x", 9, "stuck"}};
    service.stopCapture();
    stream()->stopNeverAnswers = true;
    scheduler.runPending();
    EXPECT_EQ(service.pendingStops(), 1);
    scheduler.advance(CaptureService::kStopRetryLimit);
    EXPECT_EQ(service.pendingStops(), 0);
}

TEST_F(CaptureServiceTest, NothingRunsAfterTheServiceIsGone) {
    auto owned = std::make_unique<CaptureService>(scheduler, capture, memory, pressure);
    owned->prepareVideoSource([this] { return sink; });
    owned->startCapture(std::nullopt);
    scheduler.runPending();
    auto last = capture->lastStream();
    last->failWith(transientError());
    owned.reset();
    scheduler.advance(60s);  // restart, watchdogs: all find the service gone
    pressure->report(MemoryPressureEvent::critical);
    last->deliverFrame(1.0);
    EXPECT_TRUE(sink->frames.empty());
    EXPECT_EQ(capture->displayRequests, 1);
}

}  // namespace
}  // namespace vantorel::media
