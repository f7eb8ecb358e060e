#include "media/appsrc_frame_sink.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace vantorel::media {

namespace {

// Keeps the frame's pixels alive for as long as GStreamer uses the buffer.
struct PixelsHold {
    std::shared_ptr<const FrameBuffer> pixels;
};

void releasePixels(gpointer data) { delete static_cast<PixelsHold*>(data); }

// The bytes the frame's planes span; none when its layout does not hold together.
std::optional<uint64_t> spanOf(const CapturedFrame& frame) {
    if (frame.width == 0 || frame.height == 0 || !frame.pixels || frame.pixels->data() == nullptr) return std::nullopt;
    if (frame.format == PixelFormat::i420) {
        if (frame.width % 2 != 0 || frame.height % 2 != 0 || frame.stride < frame.width ||
            frame.chromaStride < frame.width / 2) {
            return std::nullopt;
        }
        return uint64_t(frame.stride) * frame.height + 2 * uint64_t(frame.chromaStride) * (frame.height / 2);
    }
    if (frame.width > std::numeric_limits<uint32_t>::max() / 4 || frame.stride < frame.width * 4) return std::nullopt;
    // The last row needs no padding after it.
    return uint64_t(frame.stride) * (frame.height - 1) + uint64_t(frame.width) * 4;
}

bool wellFormed(const CapturedFrame& frame) {
    const auto span = spanOf(frame);
    return span && *span <= frame.pixels->size();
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
        newCaps = frame.width != capsWidth_ || frame.height != capsHeight_ || frame.format != capsFormat_;
        capsWidth_ = frame.width;
        capsHeight_ = frame.height;
        capsFormat_ = frame.format;
    }
    const bool i420 = frame.format == PixelFormat::i420;
    const GstVideoFormat format = i420 ? GST_VIDEO_FORMAT_I420 : GST_VIDEO_FORMAT_BGRx;
    if (newCaps) {
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gst_video_format_to_string(format),
                                            "width", G_TYPE_INT, int(frame.width), "height", G_TYPE_INT,
                                            int(frame.height), "framerate", GST_TYPE_FRACTION, kFramesPerSecond, 1,
                                            nullptr);
        // The capturer's conversion is BT.601 in limited range; unsaid, GStreamer would take
        // BT.709 for sizes like these and the viewer would decode shifted colours.
        if (i420) gst_caps_set_simple(caps, "colorimetry", G_TYPE_STRING, "bt601", nullptr);
        gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
        gst_caps_unref(caps);
    }
    const gsize available = frame.pixels->size();
    const gsize whole = i420 ? gsize(*spanOf(frame)) : gsize(frame.stride) * frame.height;
    const gsize size = std::min(whole, available);
    auto* hold = new PixelsHold{frame.pixels};
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(frame.pixels->data()),
                                                    available, 0, size, hold, releasePixels);
    GST_BUFFER_DURATION(buffer) = GST_SECOND / kFramesPerSecond;
    // A layout other than GStreamer's default for the caps (I420 rows there are padded to four
    // bytes) is described for the elements downstream.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
    gint strides[GST_VIDEO_MAX_PLANES] = {gint(frame.stride)};
    if (i420) {
        strides[1] = strides[2] = gint(frame.chromaStride);
        offsets[1] = gsize(frame.stride) * frame.height;
        offsets[2] = offsets[1] + gsize(frame.chromaStride) * (frame.height / 2);
    }
    GstVideoInfo defaults;
    gst_video_info_set_format(&defaults, format, frame.width, frame.height);
    bool standard = true;
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&defaults); ++plane) {
        standard = standard && GST_VIDEO_INFO_PLANE_STRIDE(&defaults, plane) == strides[plane] &&
                   GST_VIDEO_INFO_PLANE_OFFSET(&defaults, plane) == offsets[plane];
    }
    if (!standard) {
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, frame.width, frame.height,
                                       GST_VIDEO_INFO_N_PLANES(&defaults), offsets, strides);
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

void GstAppSrcFrameSink::setOnFrameWanted(std::function<void()> wanted) {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(wanted);
}

void GstAppSrcFrameSink::wantFrame() {
    std::function<void()> wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = wanted_;
    }
    if (wanted) wanted();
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
