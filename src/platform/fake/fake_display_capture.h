#pragma once
// A capturer in memory: the test sets the displays and the outcome of each step; completions are
// queued on the scheduler as the real capturer queues them on the main thread. Streams deliver
// what the test hands them.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/scheduler.h"
#include "platform/display_capture.h"

namespace vantorel::platform {

class FakeCaptureStream final : public CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
public:
    FakeCaptureStream(core::Scheduler& scheduler, CaptureDisplay display, CaptureConfiguration configuration,
                      std::shared_ptr<CaptureStreamDelegate> delegate)
        : display(std::move(display)), configuration(configuration), scheduler_(scheduler), delegate_(std::move(delegate)) {}

    void start(CaptureCompletion completion) override;
    void stop(CaptureCompletion completion) override;
    // Applied when the queued completion runs, unless the test set an error for it.
    void updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) override;
    void updateDisplay(const CaptureDisplay& display, CaptureCompletion completion) override;

    // As the capturer thread would deliver a frame.
    void deliver(const CaptureSample& sample) { delegate_->streamDidOutputSample(*this, sample); }
    // A frame of the configured size with this presentation time.
    void deliverFrame(double presentationSeconds);
    // As the capturer reports a stream that stopped on its own (the test stands for the main queue).
    void failWith(const CaptureError& error) { delegate_->streamDidStopWithError(*this, error); }

    CaptureDisplay display;
    CaptureConfiguration configuration;
    // Answers of successive updates (either kind); none left: success.
    std::deque<std::optional<CaptureError>> updateAnswers;
    // Keeps each update's completion until releaseUpdate().
    bool holdUpdates = false;
    void releaseUpdate();
    int configurationUpdates = 0;
    int displayUpdates = 0;
    std::optional<CaptureError> startError;
    // Answers of successive stops; none left: success.
    std::deque<std::optional<CaptureError>> stopAnswers;
    // A stop whose completion never comes (a capturer that hangs).
    bool stopNeverAnswers = false;
    // Keeps the start's completion until releaseStart().
    bool holdStart = false;
    void releaseStart();
    int startCalls = 0;
    int stopCalls = 0;
    bool running = false;

private:
    core::Scheduler& scheduler_;
    std::shared_ptr<CaptureStreamDelegate> delegate_;
    CaptureCompletion heldStart_;
    std::deque<std::function<void()>> heldUpdates_;
    void answerUpdate(std::function<void()> apply, CaptureCompletion completion);
};

class FakeDisplayCapture final : public DisplayCapture {
public:
    explicit FakeDisplayCapture(core::Scheduler& scheduler) : scheduler_(scheduler) {}

    void shareableDisplays(DisplaysCompletion completion) override;
    Made makeStream(const CaptureDisplay& display, const CaptureConfiguration& configuration,
                    std::shared_ptr<CaptureStreamDelegate> delegate) override;
    void releaseIdleResources() override { ++idleReleases; }
    void requestFrames() override { ++frameRequests; }

    // The newest stream made; null before any.
    std::shared_ptr<FakeCaptureStream> lastStream() const { return streams.empty() ? nullptr : streams.back(); }

    std::vector<CaptureDisplay> displays;
    std::optional<CaptureError> displaysError;  // set: no displays come, only this error
    std::optional<CaptureError> makeError;      // set: no stream is made
    std::optional<CaptureError> nextStartError;  // given to the next stream made
    bool holdStarts = false;                     // given to the next stream made
    int displayRequests = 0;
    int idleReleases = 0;
    int frameRequests = 0;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;

private:
    core::Scheduler& scheduler_;
};

}  // namespace vantorel::platform
