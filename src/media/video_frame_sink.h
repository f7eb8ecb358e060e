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

// One frame as BGRx (4 bytes a pixel, blue first, the fourth byte unused), rows top to bottom.
struct CapturedFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;       // bytes from one row to the next, at least width * 4
    std::shared_ptr<const FrameBuffer> pixels;  // at least stride * height bytes
    int64_t timestampNs = 0;   // CLOCK_MONOTONIC of the capture, nanoseconds
};

// The video source of a peer session (the Part's "video source"). Frames arrive on the capture
// thread at most 30 a second; an implementation never blocks the caller for long and may drop
// frames it cannot take.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    virtual void pushFrame(const CapturedFrame& frame) = 0;
};

// Makes a new video source for each viewer offer (the Part's peer-connection factory).
using VideoSourceFactory = std::function<std::shared_ptr<VideoFrameSink>()>;

}  // namespace vantorel::media
