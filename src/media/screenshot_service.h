#pragma once
// Still images of a whole display or of one exact window, encoded as JPEG or WebP. The displays
// are the capturer's shareable displays; a display image is one grab at twice the display's size
// in points (resampled only when that differs from what was grabbed), a window image at most
// 1,280 pixels on its longer side. Grabs run on the capturer's thread, resampling and encoding on
// a background thread; the asynchronous operations run on the main thread and keep no state.

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/scheduler.h"
#include "platform/display_capture.h"
#include "platform/screen_image_capture.h"
#include "protocol/capture_payloads.h"
#include "protocol/show_app.h"

namespace vantorel::media {

// An encoding and its compression quality, 0 to 1 (values outside are taken as the nearest bound).
struct CaptureFormat {
    enum class Kind : std::uint8_t { jpeg, webp };
    Kind kind = Kind::jpeg;
    double quality = 0.8;

    static CaptureFormat jpeg(double quality) { return {Kind::jpeg, quality}; }
    static CaptureFormat webp(double quality) { return {Kind::webp, quality}; }
    // "JPEG 70%", "WebP 80%": quality × 100 truncated toward zero. For log lines.
    std::string label() const;
    // "image/jpeg" or "image/webp".
    std::string mimeType() const;
};

// A captured image at the size it was captured, and the ICC profile of the screen it shows (empty:
// none).
struct CapturedImage {
    QImage image;
    QByteArray iccProfile;
};

struct EncodedImage {
    QByteArray data;
    std::string mimeType;
};

struct DisplayCaptureResult {
    QByteArray data;
    std::string mimeType;
    CapturedImage cgImage;  // as captured; encoding does not change it
};

struct WindowCaptureResult {
    CapturedImage image;
    protocol::CapturedWindowIdentity identity;
};

class ScreenshotService {
public:
    static constexpr std::chrono::milliseconds kSyncTimeout{10'000};
    static constexpr int kMaxWindowPixels = 1280;
    // WebP's own bound on each side.
    static constexpr int kMaxWebpSide = 16'383;

    struct Dependencies {
        core::Scheduler& scheduler;
        std::shared_ptr<platform::DisplayCapture> displays;
        std::shared_ptr<platform::ScreenImageCapture> images;
        // The main display's number (the primary one); none: 0. Any thread.
        std::function<std::optional<uint32_t>()> mainDisplayID;
        // How long the synchronous capture holds its thread.
        std::chrono::milliseconds syncTimeout = kSyncTimeout;
    };

    explicit ScreenshotService(Dependencies dependencies);
    ScreenshotService(const ScreenshotService&) = delete;
    ScreenshotService& operator=(const ScreenshotService&) = delete;

    // From a background thread: holds it while the capture runs on the main thread, at most the
    // time-out; a result that comes later is dropped. On the main thread it could only wait out the
    // time-out (the capture needs that thread): it answers none at once.
    std::optional<DisplayCaptureResult> captureFullDisplay(bool includeCursor, std::optional<uint32_t> displayID,
                                                           CaptureFormat format);
    // No display number: the main display. `maxPixelDimension` bounds the longer side (never
    // enlarging); `requireExactDisplay` refuses another display in place of a missing one.
    QCoro::Task<std::optional<DisplayCaptureResult>> captureFullDisplayAsync(
        bool includeCursor, std::optional<uint32_t> displayID, CaptureFormat format,
        std::optional<std::int64_t> maxPixelDimension = std::nullopt, bool requireExactDisplay = false);
    // The window of that number when it still belongs to the process (and the application, when
    // one is expected); none otherwise.
    QCoro::Task<std::optional<WindowCaptureResult>> captureWindowImage(protocol::ShowAppWindow window,
                                                                       std::optional<std::string> expectedBundle);

    // Any thread.
    static std::optional<EncodedImage> encode(const CapturedImage& image, CaptureFormat format);
    // The grabbed pixels as an image (no copy: it keeps the pixels alive).
    static QImage imageOf(const platform::ScreenImage& image);

private:
    struct Sizing {
        bool fromMaximum = false;  // the asynchronous variant's sizing
        std::optional<std::int64_t> maxPixelDimension;
        bool requireExactDisplay = false;
    };
    // What a display capture grabbed and the size it is wanted at.
    struct Grabbed {
        platform::ScreenImage image;
        int width = 0;
        int height = 0;
    };
    // The display, its size and one grab; none after the line of the failure.
    QCoro::Task<std::optional<Grabbed>> grabDisplay(uint32_t displayID, bool includeCursor, Sizing sizing);
    // The image at its size, encoded, with the line of either outcome. Any thread.
    static std::optional<DisplayCaptureResult> finishDisplay(const Grabbed& grabbed, CaptureFormat format,
                                                             bool includeCursor);
    uint32_t resolveDisplay(std::optional<uint32_t> displayID) const;

    Dependencies deps_;
    core::Liveness liveness_;
};

}  // namespace vantorel::media
