#pragma once
// Still images of the screen: one grab of a display's rectangle, or one window's own contents,
// and the windows that can be captured. Grabs run off the main thread; every completion runs on
// the main thread as a queued call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_capture.h"
#include "platform/window_system.h"

namespace vantorel::platform {

// The pixels of one still image, rows top to bottom, 4 bytes a pixel, blue first: BGRx (the fourth
// byte unused) or, with `hasAlpha`, BGRA with premultiplied colour.
struct ScreenImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    bool hasAlpha = false;
    std::shared_ptr<const FrameBuffer> pixels;
    // The ICC profile of the screen the pixels came from; empty when it names none.
    std::string iccProfile;
};

// The application a window belongs to.
struct WindowOwner {
    int32_t pid = 0;
    std::string bundleIdentifier;  // its desktop id; empty when no entry matches
    std::string applicationName;
};

// One on-screen window that can be captured.
struct ShareableWindow {
    uint32_t windowID = 0;
    std::optional<WindowOwner> owningApplication;
    WindowFrame contentRect;       // points, the window with its frame
    double pointPixelScale = 1.0;  // pixels a point
};

class ScreenImageCapture {
public:
    virtual ~ScreenImageCapture() = default;
    using ImageCompletion = std::function<void(std::optional<ScreenImage> image, std::optional<CaptureError> error)>;
    using WindowsCompletion =
        std::function<void(std::optional<std::vector<ShareableWindow>> windows, std::optional<CaptureError> error)>;

    // One image of the display's whole rectangle at its own size, the pointer drawn in when asked.
    virtual void captureDisplayImage(const CaptureDisplay& display, bool includeCursor, ImageCompletion completion) = 0;
    // The on-screen windows, top first, without the desktop's own windows.
    virtual void shareableWindows(WindowsCompletion completion) = 0;
    // One image of the window at its own size, without the pointer.
    virtual void captureWindowImage(const ShareableWindow& window, ImageCompletion completion) = 0;
};

}  // namespace vantorel::platform
