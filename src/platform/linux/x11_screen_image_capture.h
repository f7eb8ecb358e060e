#pragma once
// Still images on X11, read on the display capturer's own thread and X connection through MIT-SHM:
// a display is one grab of its monitor's rectangle of the root window, the XFixes pointer drawn in
// when asked; a window is its frame's own contents through Composite (automatic redirection of the
// root's children, set up at the first window capture and kept for the connection's life), else
// its rectangle of the screen. The ICC profile is the root window's _ICC_PROFILE. The windows come
// from the window manager's list, their owners from the running applications.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_image_capture.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

class X11DisplayCapture;
class XcbConnection;
class RunningApplications;
class ScreenCaptureAccess;

// Shared-memory segments for still images, attached on the capturer's connection. A fresh segment
// costs a page fault for every page on both sides (over 100 ms for a 1080p image on a loaded
// machine), so a segment comes back when its image's last reference goes and waits for the next
// grab; idle ones are detached after kKeepIdle, and at most kMaxIdle wait. The capture thread takes
// and trims; images give segments back from any thread.
class ImageSegments {
public:
    static constexpr std::chrono::seconds kKeepIdle{10};
    static constexpr size_t kMaxIdle = 2;

    struct Segment {
        int shmId = -1;
        void* address = nullptr;
        size_t bytes = 0;
        uint32_t id = 0;                    // the server's name of the attachment
        const void* connection = nullptr;  // the connection it is attached on
        bool reused = false;
        std::chrono::steady_clock::time_point idleSince;
    };

    ImageSegments() = default;
    ~ImageSegments();
    ImageSegments(const ImageSegments&) = delete;
    ImageSegments& operator=(const ImageSegments&) = delete;

    // A segment of `bytes` attached on the connection: an idle one when one fits, else a new one.
    std::optional<Segment> take(const XcbConnection& connection, size_t bytes, CaptureError& error);
    // The pixels of a taken segment, giving it back when the last reference goes.
    static std::shared_ptr<const FrameBuffer> pixels(const std::shared_ptr<ImageSegments>& segments, Segment segment);
    // Detaches and unmaps a segment that is not coming back.
    void release(const XcbConnection* connection, Segment segment);
    // Detaches segments idle for kKeepIdle (every idle one with `all`), and those given back
    // beyond kMaxIdle.
    void trim(const XcbConnection* connection, bool all);
    size_t idleCount();
    // Any thread: a segment whose image is gone waits for the next grab.
    void giveBack(Segment segment);

private:

    std::mutex mutex_;
    std::vector<Segment> idle_;
    std::vector<Segment> retired_;  // unmapped here; the server's attachment still to be dropped
};

// An image read on the capture thread, or why none was.
struct ImageGrab {
    std::optional<ScreenImage> image;
    std::optional<CaptureError> error;
};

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

    // Idle image segments, for tests.
    size_t idleSegments() const { return segments_->idleCount(); }

private:
    // Drops what stayed idle too long, once the keep time has passed.
    void scheduleTrim();
    // Runs `read` on the capture thread once consent is given and the connection is there (each
    // missing one is the grab's error), then completes on the main thread.
    void grabOnCaptureThread(
        std::function<ImageGrab(const XcbConnection& connection, const std::shared_ptr<ImageSegments>& segments)> read,
        ImageCompletion completion);

    std::shared_ptr<ImageSegments> segments_ = std::make_shared<ImageSegments>();
    std::shared_ptr<X11DisplayCapture> capturer_;
    core::Scheduler& scheduler_;
    WindowSystem& windows_;
    RunningApplications& applications_;
    std::shared_ptr<ScreenCaptureAccess> access_;
};

// One grab of a rectangle of a drawable into a shared-memory segment, which the image keeps (no
// copy). `depth` 32 gives premultiplied BGRA, 24 BGRx. On the connection's thread.
ImageGrab grabImage(const XcbConnection& connection, const std::shared_ptr<ImageSegments>& segments,
                    uint32_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height, uint8_t depth);
// The root window's _ICC_PROFILE (at most 4 MiB); empty when there is none.
std::string rootIccProfile(const XcbConnection& connection);

}  // namespace vantorel::platform
