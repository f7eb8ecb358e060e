#include "platform/fake/fake_display_capture.h"

#include <cstring>

namespace vantorel::platform {

namespace {

class OwnedPixels final : public FrameBuffer {
public:
    explicit OwnedPixels(size_t size) : bytes_(size, 0x40) {}
    const uint8_t* data() const override { return bytes_.data(); }
    size_t size() const override { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

void FakeCaptureStream::start(CaptureCompletion completion) {
    ++startCalls;
    if (holdStart) {
        heldStart_ = std::move(completion);
        return;
    }
    auto error = startError;
    auto self = shared_from_this();
    scheduler_.post([self, error, completion = std::move(completion)] {
        self->running = !error;
        if (completion) completion(error);
    });
}

void FakeCaptureStream::releaseStart() {
    holdStart = false;
    if (auto completion = std::move(heldStart_)) start(std::move(completion));
    --startCalls;
}

void FakeCaptureStream::stop(CaptureCompletion completion) {
    ++stopCalls;
    if (stopNeverAnswers) return;
    std::optional<CaptureError> answer;
    if (!stopAnswers.empty()) {
        answer = stopAnswers.front();
        stopAnswers.pop_front();
    }
    auto self = shared_from_this();
    scheduler_.post([self, answer, completion = std::move(completion)] {
        if (!answer) self->running = false;
        if (completion) completion(answer);
    });
}

void FakeCaptureStream::updateConfiguration(const CaptureConfiguration& next, CaptureCompletion completion) {
    ++configurationUpdates;
    answerUpdate([this, next] { configuration = next; }, std::move(completion));
}

void FakeCaptureStream::updateDisplay(const CaptureDisplay& next, CaptureCompletion completion) {
    ++displayUpdates;
    answerUpdate([this, next] { display = next; }, std::move(completion));
}

void FakeCaptureStream::answerUpdate(std::function<void()> apply, CaptureCompletion completion) {
    std::optional<CaptureError> answer;
    if (!updateAnswers.empty()) {
        answer = updateAnswers.front();
        updateAnswers.pop_front();
    }
    auto self = shared_from_this();
    auto run = [self, answer, apply = std::move(apply), completion = std::move(completion)] {
        if (!answer) apply();
        if (completion) completion(answer);
    };
    if (holdUpdates) {
        heldUpdates_.push_back(std::move(run));
        return;
    }
    scheduler_.post(std::move(run));
}

void FakeCaptureStream::releaseUpdate() {
    if (heldUpdates_.empty()) return;
    auto run = std::move(heldUpdates_.front());
    heldUpdates_.pop_front();
    scheduler_.post(std::move(run));
}

void FakeCaptureStream::deliverFrame(double presentationSeconds) {
    CaptureSample sample;
    sample.width = configuration.width;
    sample.height = configuration.height;
    sample.stride = configuration.width * 4;
    sample.pixels = std::make_shared<OwnedPixels>(size_t(sample.stride) * sample.height);
    sample.presentationSeconds = presentationSeconds;
    deliver(sample);
}

void FakeDisplayCapture::shareableDisplays(DisplaysCompletion completion) {
    ++displayRequests;
    std::optional<std::vector<CaptureDisplay>> answer;
    if (!displaysError) answer = displays;
    scheduler_.post([answer, error = displaysError, completion = std::move(completion)] { completion(answer, error); });
}

DisplayCapture::Made FakeDisplayCapture::makeStream(const CaptureDisplay& display,
                                                    const CaptureConfiguration& configuration,
                                                    std::shared_ptr<CaptureStreamDelegate> delegate) {
    if (makeError) return {nullptr, makeError};
    auto stream = std::make_shared<FakeCaptureStream>(scheduler_, display, configuration, std::move(delegate));
    stream->startError = nextStartError;
    stream->holdStart = holdStarts;
    streams.push_back(stream);
    return {stream, std::nullopt};
}

}  // namespace vantorel::platform
