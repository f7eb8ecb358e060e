#pragma once
// A capturer in memory: the test sets the displays and the outcome of each step; completions are
// queued on the scheduler as the real capturer queues them on the main thread. Streams deliver
// what the test hands them.

#include <deque>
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

    // As the capturer thread would deliver a frame.
    void deliver(const CaptureSample& sample) { delegate_->streamDidOutputSample(*this, sample); }
    // A frame of the configured size with this presentation time.
    void deliverFrame(double presentationSeconds);
    // As the capturer reports a stream that stopped on its own (the test stands for the main queue).
    void failWith(const CaptureError& error) { delegate_->streamDidStopWithError(*this, error); }

    const CaptureDisplay display;
    const CaptureConfiguration configuration;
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
};

class FakeDisplayCapture final : public DisplayCapture {
public:
    explicit FakeDisplayCapture(core::Scheduler& scheduler) : scheduler_(scheduler) {}

    void shareableDisplays(DisplaysCompletion completion) override;
    Made makeStream(const CaptureDisplay& display, const CaptureConfiguration& configuration,
                    std::shared_ptr<CaptureStreamDelegate> delegate) override;
    void releaseIdleResources() override { ++idleReleases; }

    // The newest stream made; null before any.
    std::shared_ptr<FakeCaptureStream> lastStream() const { return streams.empty() ? nullptr : streams.back(); }

    std::vector<CaptureDisplay> displays;
    std::optional<CaptureError> displaysError;  // set: no displays come, only this error
    std::optional<CaptureError> makeError;      // set: no stream is made
    std::optional<CaptureError> nextStartError;  // given to the next stream made
    bool holdStarts = false;                     // given to the next stream made
    int displayRequests = 0;
    int idleReleases = 0;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams;

private:
    core::Scheduler& scheduler_;
};

}  // namespace vantorel::platform
