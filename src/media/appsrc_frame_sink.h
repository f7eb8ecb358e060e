#pragma once
// A video source that feeds a GStreamer appsrc. The streaming side builds its pipeline with an
// appsrc and attaches it here; the capture side pushes frames. Frames pushed while nothing is
// attached are dropped.

#include <cstdint>
#include <functional>
#include <mutex>

#include "media/video_frame_sink.h"

typedef struct _GstElement GstElement;

namespace vantorel::media {

class GstAppSrcFrameSink final : public VideoFrameSink {
public:
    static constexpr int kFramesPerSecond = 30;

    GstAppSrcFrameSink() = default;
    ~GstAppSrcFrameSink() override;
    GstAppSrcFrameSink(const GstAppSrcFrameSink&) = delete;
    GstAppSrcFrameSink& operator=(const GstAppSrcFrameSink&) = delete;

    // Takes its own reference to `appsrc` (an element of factory "appsrc") and configures it as a
    // live source in time format that stamps buffers itself and keeps at most two queued frames,
    // dropping the oldest. Caps (video/x-raw, BGRx or I420, width, height, 30/1) follow the frames. Attach
    // while the pipeline is still in the NULL state: a source that turns live later stalls preroll.
    // A second attach replaces the first. Any thread.
    void attach(GstElement* appsrc);
    // Drops the reference; later frames are discarded. Any thread.
    void detach();

    // Wraps the pixels without copying: the buffer holds a reference to the frame's pixels until
    // GStreamer releases it.
    void pushFrame(const CapturedFrame& frame) override;
    void setOnFrameWanted(std::function<void()> wanted) override;
    // Asks the capture side for a fresh frame (after a key frame request to the encoder). Any thread.
    void wantFrame();

    // Frames handed to the appsrc and frames discarded (nothing attached, malformed, refused).
    uint64_t framesPushed() const;
    uint64_t framesDropped() const;

private:
    mutable std::mutex mutex_;
    GstElement* appsrc_ = nullptr;
    uint32_t capsWidth_ = 0;
    uint32_t capsHeight_ = 0;
    PixelFormat capsFormat_ = PixelFormat::bgrx;
    uint64_t pushed_ = 0;
    uint64_t dropped_ = 0;
    std::function<void()> wanted_;
};

}  // namespace vantorel::media
