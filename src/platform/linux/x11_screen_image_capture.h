#pragma once
// Still images on X11, read on the display capturer's own thread and X connection through MIT-SHM:
// a display is one grab of its monitor's rectangle of the root window, the XFixes pointer drawn in
// when asked; a window is its frame's own contents through Composite (automatic redirection of the
// root's children, set up at the first window capture and kept for the connection's life), else
// its rectangle of the screen. The ICC profile is the root window's _ICC_PROFILE. The windows come
// from the window manager's list, their owners from the running applications.

#include <memory>

#include "platform/screen_image_capture.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

class X11DisplayCapture;
class XcbConnection;
class RunningApplications;
class ScreenCaptureAccess;

class X11ScreenImageCapture final : public ScreenImageCapture {
public:
    // `access` (may be null: always allowed) is asked before every grab; a refusal is a permission
    // error. The window system and applications are read on the main thread.
    X11ScreenImageCapture(std::shared_ptr<X11DisplayCapture> capturer, core::Scheduler& scheduler,
                          WindowSystem& windows, RunningApplications& applications,
                          std::shared_ptr<ScreenCaptureAccess> access);

    void captureDisplayImage(const CaptureDisplay& display, bool includeCursor, ImageCompletion completion) override;
    void shareableWindows(WindowsCompletion completion) override;
    void captureWindowImage(const ShareableWindow& window, ImageCompletion completion) override;

private:
    std::shared_ptr<X11DisplayCapture> capturer_;
    core::Scheduler& scheduler_;
    WindowSystem& windows_;
    RunningApplications& applications_;
    std::shared_ptr<ScreenCaptureAccess> access_;
};

// One grab of a rectangle of a drawable through a fresh shared-memory segment, which the image
// keeps (no copy). `depth` 32 gives premultiplied BGRA, 24 BGRx. On the connection's thread.
struct ImageGrab {
    std::optional<ScreenImage> image;
    std::optional<CaptureError> error;
};
ImageGrab grabImage(const XcbConnection& connection, uint32_t drawable, int16_t x, int16_t y, uint16_t width,
                    uint16_t height, uint8_t depth);
// The root window's _ICC_PROFILE (at most 4 MiB); empty when there is none.
std::string rootIccProfile(const XcbConnection& connection);

}  // namespace vantorel::platform
