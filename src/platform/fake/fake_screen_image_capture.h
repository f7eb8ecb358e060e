#pragma once
// Still images in memory: the test sets the windows, the image each grab answers (a solid colour
// at the grabbed size unless one is given) or an error; completions are queued on the scheduler,
// or kept until the test releases them (a capturer that does not answer).

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "core/scheduler.h"
#include "platform/screen_image_capture.h"

namespace vantorel::platform {

class FakeScreenImageCapture final : public ScreenImageCapture {
public:
    explicit FakeScreenImageCapture(core::Scheduler& scheduler) : scheduler_(scheduler) {}

    // A solid BGRx image (blue, green, red bytes of `rgb`).
    static ScreenImage solid(uint32_t width, uint32_t height, uint32_t rgb) {
        class Owned final : public FrameBuffer {
        public:
            explicit Owned(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
            const uint8_t* data() const override { return bytes_.data(); }
            size_t size() const override { return bytes_.size(); }

        private:
            std::vector<uint8_t> bytes_;
        };
        std::vector<uint8_t> bytes(size_t(width) * height * 4);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i] = uint8_t(rgb & 0xff);
            bytes[i + 1] = uint8_t((rgb >> 8) & 0xff);
            bytes[i + 2] = uint8_t((rgb >> 16) & 0xff);
            bytes[i + 3] = 0xff;
        }
        ScreenImage image;
        image.width = width;
        image.height = height;
        image.stride = width * 4;
        image.pixels = std::make_shared<Owned>(std::move(bytes));
        return image;
    }

    void captureDisplayImage(const CaptureDisplay& display, bool includeCursor, ImageCompletion completion) override {
        displayGrabs.push_back({display, includeCursor});
        answer(solid(display.width, display.height, colour), std::move(completion));
    }
    void shareableWindows(WindowsCompletion completion) override {
        ++windowRequests;
        std::optional<std::vector<ShareableWindow>> list;
        if (!windowsError) list = windows;
        scheduler_.post([list, error = windowsError, completion = std::move(completion)] { completion(list, error); });
    }
    void captureWindowImage(const ShareableWindow& window, ImageCompletion completion) override {
        windowGrabs.push_back(window.windowID);
        const auto w = uint32_t(window.contentRect.width * window.pointPixelScale);
        const auto h = uint32_t(window.contentRect.height * window.pointPixelScale);
        answer(solid(std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1), colour), std::move(completion));
    }

    // Runs the completions kept while `hold` was set, in order.
    void release() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& run : held) scheduler_.post(std::move(run));
    }

    struct DisplayGrab {
        CaptureDisplay display;
        bool includeCursor = false;
    };
    std::vector<ShareableWindow> windows;
    std::optional<CaptureError> windowsError;
    std::optional<CaptureError> grabError;  // every grab fails with it
    std::optional<ScreenImage> image;       // every grab answers it
    std::string iccProfile;
    uint32_t colour = 0x3366cc;
    bool hold = false;
    int windowRequests = 0;
    std::vector<DisplayGrab> displayGrabs;
    std::vector<uint32_t> windowGrabs;

private:
    void answer(ScreenImage fallback, ImageCompletion completion) {
        std::optional<ScreenImage> result;
        if (!grabError) {
            result = image ? *image : std::move(fallback);
            result->iccProfile = iccProfile;
        }
        auto run = [result = std::move(result), error = grabError, completion = std::move(completion)]() mutable {
            completion(std::move(result), std::move(error));
        };
        if (hold) {
            held_.push_back(std::move(run));
            return;
        }
        scheduler_.post(std::move(run));
    }

    core::Scheduler& scheduler_;
    std::deque<std::function<void()>> held_;
};

}  // namespace vantorel::platform
