#include "media/appsrc_frame_sink.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <limits>

namespace vantorel::media {

namespace {

// Keeps the frame's pixels alive for as long as GStreamer uses the buffer.
struct PixelsHold {
    std::shared_ptr<const FrameBuffer> pixels;
};

void releasePixels(gpointer data) { delete static_cast<PixelsHold*>(data); }

bool wellFormed(const CapturedFrame& frame) {
    if (frame.width == 0 || frame.height == 0 || !frame.pixels || frame.pixels->data() == nullptr) return false;
    if (frame.width > std::numeric_limits<uint32_t>::max() / 4 || frame.stride < frame.width * 4) return false;
    const uint64_t needed = uint64_t(frame.stride) * (frame.height - 1) + uint64_t(frame.width) * 4;
    return needed <= frame.pixels->size();
}

}  // namespace

GstAppSrcFrameSink::~GstAppSrcFrameSink() { detach(); }

void GstAppSrcFrameSink::attach(GstElement* appsrc) {
    if (appsrc == nullptr) {
        detach();
        return;
    }
    gst_object_ref(appsrc);
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_app_src_set_max_buffers(GST_APP_SRC(appsrc), 2);
    gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    GstElement* previous = nullptr;
    {
        std::lock_guard lock(mutex_);
        previous = appsrc_;
        appsrc_ = appsrc;
        capsWidth_ = 0;
        capsHeight_ = 0;
    }
    if (previous != nullptr) gst_object_unref(previous);
}

void GstAppSrcFrameSink::detach() {
    GstElement* previous = nullptr;
    {
        std::lock_guard lock(mutex_);
        previous = appsrc_;
        appsrc_ = nullptr;
    }
    if (previous != nullptr) gst_object_unref(previous);
}

void GstAppSrcFrameSink::pushFrame(const CapturedFrame& frame) {
    GstElement* appsrc = nullptr;
    bool newCaps = false;
    {
        std::lock_guard lock(mutex_);
        if (appsrc_ == nullptr || !wellFormed(frame)) {
            ++dropped_;
            return;
        }
        appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
        newCaps = frame.width != capsWidth_ || frame.height != capsHeight_;
        capsWidth_ = frame.width;
        capsHeight_ = frame.height;
    }
    if (newCaps) {
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT,
                                            int(frame.width), "height", G_TYPE_INT, int(frame.height), "framerate",
                                            GST_TYPE_FRACTION, kFramesPerSecond, 1, nullptr);
        gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
        gst_caps_unref(caps);
    }
    const gsize size = gsize(frame.stride) * frame.height;
    const gsize available = frame.pixels->size();
    auto* hold = new PixelsHold{frame.pixels};
    GstBuffer* buffer =
        gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(frame.pixels->data()), available,
                                    0, size <= available ? size : available, hold, releasePixels);
    GST_BUFFER_DURATION(buffer) = GST_SECOND / kFramesPerSecond;
    if (frame.stride != frame.width * 4) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {gint(frame.stride)};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, frame.width,
                                       frame.height, 1, offsets, strides);
    }
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);  // takes the buffer
    gst_object_unref(appsrc);
    std::lock_guard lock(mutex_);
    if (flow == GST_FLOW_OK) {
        ++pushed_;
    } else {
        ++dropped_;
    }
}

uint64_t GstAppSrcFrameSink::framesPushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
}

uint64_t GstAppSrcFrameSink::framesDropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace vantorel::media
