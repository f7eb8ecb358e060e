#pragma once
// Where captured frames go: the capture side pushes, the streaming side consumes.
// No GStreamer or X headers here: everything that sees a frame includes this.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/display_capture.h"

namespace vantorel::media {

// Pixels of one frame (data(), size()). Immutable once handed over; the last reference returns the
// memory to where it came from (a pool, a shared-memory segment). Any thread may drop it.
using FrameBuffer = platform::FrameBuffer;

using PixelFormat = platform::PixelFormat;

// One frame, rows top to bottom: BGRx (4 bytes a pixel, blue first, the fourth byte unused), or
// I420 (the Y plane, then U and V, each plane right after the one before; even width and height).
struct CapturedFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;       // bytes from one row of the first plane to the next (BGRx: at least width * 4)
    std::shared_ptr<const FrameBuffer> pixels;  // every plane's rows
    int64_t timestampNs = 0;   // CLOCK_MONOTONIC of the capture, nanoseconds
    PixelFormat format = PixelFormat::bgrx;
    uint32_t chromaStride = 0;  // I420: bytes from one row of U (and of V) to the next, at least width / 2
};

// The video source of a peer session (the Part's "video source"). Frames arrive on the capture
// thread at most 30 a second; an implementation never blocks the caller for long and may drop
// frames it cannot take.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    virtual void pushFrame(const CapturedFrame& frame) = 0;
    // The capture side gives no frame while the screen is still; the streaming side calls `wanted`
    // when it needs a fresh one now (a key frame for a viewer). Set by the capture side; `wanted`
    // may be called on any thread.
    virtual void setOnFrameWanted(std::function<void()> wanted) { (void)wanted; }
};

// Makes a new video source for each viewer offer (the Part's peer-connection factory).
using VideoSourceFactory = std::function<std::shared_ptr<VideoFrameSink>()>;

}  // namespace vantorel::media
