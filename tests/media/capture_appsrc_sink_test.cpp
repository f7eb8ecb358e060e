#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <vector>

#include "media/appsrc_frame_sink.h"

namespace vantorel::media {
namespace {

class VectorPixels final : public FrameBuffer {
public:
    explicit VectorPixels(std::vector<uint8_t> bytes, int* released) : bytes_(std::move(bytes)), released_(released) {}
    ~VectorPixels() override { ++*released_; }
    const uint8_t* data() const override { return bytes_.data(); }
    size_t size() const override { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    int* released_;
};

CapturedFrame frameOf(uint32_t width, uint32_t height, uint32_t stride, uint8_t fill, int* released) {
    CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.pixels = std::make_shared<VectorPixels>(std::vector<uint8_t>(size_t(stride) * height, fill), released);
    frame.timestampNs = 1;
    return frame;
}

// appsrc ! appsink, the appsrc handed to the sink as the streaming side does.
class AppSrcPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        gst_init(nullptr, nullptr);
        pipeline = gst_parse_launch("appsrc name=src ! appsink name=out sync=false enable-last-sample=false", nullptr);
        ASSERT_NE(pipeline, nullptr);
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    }
    void play() { ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE); }
    void TearDown() override {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(out);
        gst_object_unref(pipeline);
    }
    GstSample* pull() { return gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND); }

    GstElement* pipeline = nullptr;
    GstElement* src = nullptr;
    GstElement* out = nullptr;
    // Counts pixels GStreamer let go of. A member: appsink keeps its preroll buffer until TearDown.
    int released = 0;
};

TEST_F(AppSrcPipeline, FramesArriveWithCapsAndThePixelsUncopied) {
    GstAppSrcFrameSink sink;
    sink.attach(src);
    play();
    CapturedFrame frame = frameOf(1134, 736, 1134 * 4, 0x5a, &released);
    const uint8_t* original = frame.pixels->data();
    sink.pushFrame(frame);
    frame.pixels.reset();

    GstSample* sample = pull();
    ASSERT_NE(sample, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_BGRx);
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 1134);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 736);
    EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), 30);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    EXPECT_EQ(map.data, original);  // wrapped, not copied
    EXPECT_EQ(map.data[0], 0x5a);
    gst_buffer_unmap(buffer, &map);
    EXPECT_EQ(released, 0);  // GStreamer still holds the pixels
    gst_sample_unref(sample);
    EXPECT_EQ(sink.framesPushed(), 1u);
}

TEST_F(AppSrcPipeline, PaddedRowsCarryTheirStrideAndASizeChangeRenewsTheCaps) {
    GstAppSrcFrameSink sink;
    sink.attach(src);
    play();
    sink.pushFrame(frameOf(10, 4, 48, 1, &released));
    sink.pushFrame(frameOf(6, 2, 24, 2, &released));

    GstSample* first = pull();
    ASSERT_NE(first, nullptr);
    GstVideoMeta* meta = gst_buffer_get_video_meta(gst_sample_get_buffer(first));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->stride[0], 48);
    gst_sample_unref(first);
    GstSample* second = pull();
    ASSERT_NE(second, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(second)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 6);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 2);
    gst_sample_unref(second);
}

// What the capturer sends the encoders: three planes, described when their rows are padded.
TEST_F(AppSrcPipeline, I420FramesCarryTheirFormatAndPlaneLayout) {
    GstAppSrcFrameSink sink;
    sink.attach(src);
    play();
    CapturedFrame packed = frameOf(8, 4, 8, 0x10, &released);  // 32 + 2 * 8 bytes, exactly
    packed.format = PixelFormat::i420;
    packed.chromaStride = 4;
    packed.pixels = std::make_shared<VectorPixels>(std::vector<uint8_t>(48, 0x10), &released);
    CapturedFrame padded = packed;
    padded.stride = 16;
    padded.chromaStride = 8;
    padded.pixels = std::make_shared<VectorPixels>(std::vector<uint8_t>(16 * 4 + 2 * 8 * 2, 0x20), &released);
    // Rows of six and three bytes: GStreamer's own I420 layout pads them to eight and four.
    CapturedFrame narrow = packed;
    narrow.width = narrow.stride = 6;
    narrow.chromaStride = 3;
    narrow.pixels = std::make_shared<VectorPixels>(std::vector<uint8_t>(36, 0x30), &released);
    // One at a time: the source keeps at most two waiting frames.
    sink.pushFrame(packed);
    GstSample* first = pull();
    ASSERT_NE(first, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(first)));
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
    EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(first)), 48u);
    EXPECT_EQ(gst_buffer_get_video_meta(gst_sample_get_buffer(first)), nullptr);  // the default layout
    gst_sample_unref(first);
    sink.pushFrame(padded);
    GstSample* second = pull();
    ASSERT_NE(second, nullptr);
    GstVideoMeta* meta = gst_buffer_get_video_meta(gst_sample_get_buffer(second));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->n_planes, 3u);
    EXPECT_EQ(meta->stride[0], 16);
    EXPECT_EQ(meta->stride[1], 8);
    EXPECT_EQ(meta->stride[2], 8);
    EXPECT_EQ(meta->offset[1], 64u);
    EXPECT_EQ(meta->offset[2], 80u);
    gst_sample_unref(second);
    sink.pushFrame(narrow);
    GstSample* third = pull();
    ASSERT_NE(third, nullptr);
    meta = gst_buffer_get_video_meta(gst_sample_get_buffer(third));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->stride[0], 6);
    EXPECT_EQ(meta->stride[1], 3);
    EXPECT_EQ(meta->offset[1], 24u);
    EXPECT_EQ(meta->offset[2], 30u);
    // What an encoder does with it: the planes map where they are.
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(third)));
    GstVideoFrame mapped;
    ASSERT_TRUE(gst_video_frame_map(&mapped, &info, gst_sample_get_buffer(third), GST_MAP_READ));
    EXPECT_EQ(GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 1), 3);
    gst_video_frame_unmap(&mapped);
    gst_sample_unref(third);
    EXPECT_EQ(sink.framesPushed(), 3u);
}

TEST(AppSrcFrameSink, GStreamerReleasesThePixelsOnTeardown) {
    gst_init(nullptr, nullptr);
    int released = 0;
    GstElement* pipeline = gst_parse_launch("appsrc name=src ! fakesink sync=false enable-last-sample=false", nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    {
        GstAppSrcFrameSink sink;
        sink.attach(src);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        for (int i = 0; i < 3; ++i) sink.pushFrame(frameOf(8, 8, 32, uint8_t(i), &released));
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    EXPECT_EQ(released, 3);
}

TEST(AppSrcFrameSink, DropsWhileDetachedAndMalformedFrames) {
    gst_init(nullptr, nullptr);
    int released = 0;
    GstAppSrcFrameSink sink;
    sink.pushFrame(frameOf(4, 4, 16, 0, &released));  // nothing attached
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    ASSERT_NE(src, nullptr);
    gst_object_ref_sink(src);
    sink.attach(src);
    CapturedFrame shortRows = frameOf(4, 4, 12, 0, &released);  // stride below width * 4
    CapturedFrame tooSmall = frameOf(4, 4, 16, 0, &released);
    tooSmall.height = 5;                                        // more rows than bytes
    CapturedFrame empty = frameOf(4, 4, 16, 0, &released);
    empty.pixels.reset();
    // I420: odd sizes have no 4:2:0 layout; the chroma planes must fit behind the luma plane.
    CapturedFrame oddI420 = frameOf(5, 4, 5, 0, &released);
    oddI420.format = PixelFormat::i420;
    oddI420.chromaStride = 3;
    CapturedFrame noChroma = frameOf(4, 4, 4, 0, &released);  // 16 bytes: the luma plane only
    noChroma.format = PixelFormat::i420;
    noChroma.chromaStride = 2;
    CapturedFrame narrowChroma = frameOf(4, 4, 16, 0, &released);
    narrowChroma.format = PixelFormat::i420;
    narrowChroma.stride = 4;
    narrowChroma.chromaStride = 1;
    for (const auto* frame : {&shortRows, &tooSmall, &empty, &oddI420, &noChroma, &narrowChroma}) sink.pushFrame(*frame);
    sink.detach();
    sink.pushFrame(frameOf(4, 4, 16, 0, &released));
    EXPECT_EQ(sink.framesPushed(), 0u);
    EXPECT_EQ(sink.framesDropped(), 8u);
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(src), 1);  // the sink let go of its reference
    gst_object_unref(src);
}

}  // namespace
}  // namespace vantorel::media
