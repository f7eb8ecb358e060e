#pragma once
// Display capture on X11: the RandR monitors are the displays (primary first); frames are read
// from the root window through MIT-SHM, the cursor from XFixes is composited in, and the result is
// scaled (and converted to I420 when asked) into pooled memory at the configured size, at most at
// the configured rate, and only when the screen or the pointer changed (DAMAGE, XFixes, XInput 2), a
// fresh frame was asked for, or a second went by without one (then the last frame goes again, with
// nothing read or converted; so it does once at the tick after a fresh frame, unless the screen
// changed again: see FramePacer); while the screen is still the capture thread sleeps on the X
// connection instead of ticking. One capture thread, "X11 capture", owns its own X connection and every shared-memory segment
// for the capturer's whole life; completions and stream errors go to the main thread as queued
// calls. The segment, frame pool and scratch memory of a stopped stream are kept for a few seconds:
// a viewer's new offer stops the capture and starts it again, and fresh memory costs its first
// frame a page fault for every page on both sides of the segment.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/display_capture.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

class XDisplay;
class XcbConnection;
class ScreenCaptureAccess;

class X11DisplayCapture final : public DisplayCapture {
public:
    // `access` (may be null: always allowed) is asked before each stream starts; a refusal is a
    // permission error.
    X11DisplayCapture(std::shared_ptr<XDisplay> display, core::Scheduler& scheduler,
                      std::shared_ptr<ScreenCaptureAccess> access);
    ~X11DisplayCapture() override;
    X11DisplayCapture(const X11DisplayCapture&) = delete;
    X11DisplayCapture& operator=(const X11DisplayCapture&) = delete;

    void shareableDisplays(DisplaysCompletion completion) override;
    Made makeStream(const CaptureDisplay& display, const CaptureConfiguration& configuration,
                    std::shared_ptr<CaptureStreamDelegate> delegate) override;
    void releaseIdleResources() override;
    void requestFrames() override;

    // How long the memory of a stopped stream waits for the next stream.
    static constexpr int kKeepWarmSeconds = 10;

    // Runs `task` on the capture thread with the capturer's X connection (null when the display
    // cannot be reached), between frames; for one-off reads such as still images. Any thread.
    void runOnCaptureThread(std::function<void(const XcbConnection* connection)> task);

    struct Worker;

private:
    std::shared_ptr<XDisplay> display_;
    std::shared_ptr<Worker> worker_;
};

// Bytes of an I420 frame of this (even) size.
size_t i420Bytes(uint32_t width, uint32_t height);

// Scales BGRx pixels to a smaller (or the same) even size and converts them to I420 with libyuv's
// SIMD rows, one pass each: the whole picture is converted into `scratch` (kept by the caller
// between frames), then its three planes are box-filtered straight into `target` (the layout of
// PixelFormat::i420, strides width and width / 2). The same size converts straight into `target`.
void scaleBgrxToI420(const uint8_t* source, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t sourceStride,
                     uint8_t* target, uint32_t targetWidth, uint32_t targetHeight, std::vector<uint8_t>& scratch);

// Box-filtered scaling of BGRx pixels to a smaller (or the same) size; the fourth byte follows the
// source's.
void scaleBgrx(const uint8_t* source, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t sourceStride,
               uint8_t* target, uint32_t targetWidth, uint32_t targetHeight, uint32_t targetStride);

// Draws a premultiplied ARGB image (the XFixes cursor) over BGRx pixels at (left, top), clipped.
void compositePremultiplied(const uint32_t* image, uint32_t imageWidth, uint32_t imageHeight, int64_t left,
                            int64_t top, uint8_t* target, uint32_t targetWidth, uint32_t targetHeight,
                            uint32_t targetStride);

}  // namespace vantorel::platform
