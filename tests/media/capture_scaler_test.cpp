// The capturer's pixel work: scaling with conversion to I420 (libyuv) and the cursor overlay.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/x11_display_capture.h"

namespace vantorel::platform {
namespace {

std::vector<uint8_t> solid(uint32_t width, uint32_t height, uint32_t stride, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> pixels(size_t(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* px = pixels.data() + size_t(y) * stride + x * 4;
            px[0] = b;
            px[1] = g;
            px[2] = r;
        }
    }
    return pixels;
}

// BT.601 limited range, as libyuv rounds it.
struct Yuv {
    int y, u, v;
};
Yuv bt601(int b, int g, int r) {
    return {(66 * r + 129 * g + 25 * b + 0x1080) >> 8, (112 * b - 74 * g - 38 * r + 0x8080) >> 8,
            (112 * r - 94 * g - 18 * b + 0x8080) >> 8};
}

TEST(CaptureScaler, AUniformColourConvertsToItsI420ValuesAtEveryRatioAndNothingPastTheFrame) {
    struct Case {
        uint32_t sw, sh, tw, th;
    };
    const Yuv expected = bt601(17, 128, 255);
    std::vector<uint8_t> scratch;  // kept between frames, as the capturer keeps it
    for (const Case& c : {Case{1512, 982, 1134, 736}, Case{1920, 1080, 1440, 810}, Case{1920, 1080, 1920, 1080},
                          Case{1512, 982, 756, 490}, Case{7, 5, 4, 2}, Case{9, 9, 2, 2}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        const uint32_t stride = c.sw * 4 + 12;  // padded rows
        const auto source = solid(c.sw, c.sh, stride, 17, 128, 255);
        const size_t bytes = i420Bytes(c.tw, c.th);
        ASSERT_EQ(bytes, size_t(c.tw) * c.th * 3 / 2);
        std::vector<uint8_t> target(bytes + 4, 0xaa);  // four guard bytes
        scaleBgrxToI420(source.data(), c.sw, c.sh, stride, target.data(), c.tw, c.th, scratch);
        const size_t luma = size_t(c.tw) * c.th;
        size_t wrong = 0;
        for (size_t i = 0; i < bytes; ++i) {
            const int want = i < luma ? expected.y : i < luma + luma / 4 ? expected.u : expected.v;
            wrong += std::abs(int(target[i]) - want) > 2;  // libyuv's box filter truncates
        }
        EXPECT_EQ(wrong, 0u);
        for (size_t i = bytes; i < target.size(); ++i) EXPECT_EQ(target[i], 0xaa);
    }
}

TEST(CaptureScaler, EdgesStayInPlaceAndChromaFollowsTheColour) {
    // Left half black, right half white, 16x4 to 12x2: the edge stays in the middle, between columns 5 and 6.
    std::vector<uint8_t> source(16 * 4 * 4, 0);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 8; x < 16; ++x) std::fill_n(source.begin() + (y * 16 + x) * 4, 3, uint8_t(255));
    }
    std::vector<uint8_t> scratch;
    std::vector<uint8_t> target(i420Bytes(12, 2));
    scaleBgrxToI420(source.data(), 16, 4, 64, target.data(), 12, 2, scratch);
    for (uint32_t row = 0; row < 2; ++row) {
        const uint8_t* y = target.data() + row * 12;
        for (int x = 0; x < 6; ++x) EXPECT_LE(y[x], 17) << x;
        for (int x = 6; x < 12; ++x) EXPECT_GE(y[x], 233) << x;
    }
    // Grey has no colour: both chroma planes stay at their middle.
    for (size_t i = 24; i < target.size(); ++i) EXPECT_NEAR(target[i], 128, 2) << i;

    // A red picture keeps its chroma: V high, U low.
    const auto red = solid(16, 4, 64, 0, 0, 255);
    scaleBgrxToI420(red.data(), 16, 4, 64, target.data(), 12, 2, scratch);
    EXPECT_NEAR(target[24], bt601(0, 0, 255).u, 2);
    EXPECT_NEAR(target[24 + 6], bt601(0, 0, 255).v, 2);
}

TEST(CaptureScaler, BgrxScalingAveragesTheAreaEachPixelCovers) {
    const auto source = solid(1512, 982, 1512 * 4, 17, 128, 255);
    std::vector<uint8_t> target(size_t(1134) * 4 * 736, 0);
    scaleBgrx(source.data(), 1512, 982, 1512 * 4, target.data(), 1134, 736, 1134 * 4);
    size_t wrong = 0;
    for (size_t i = 0; i < size_t(1134) * 736; ++i) {
        // libyuv's box filter truncates: at most two levels below.
        wrong += std::abs(target[i * 4] - 17) > 2 || std::abs(target[i * 4 + 1] - 128) > 2 ||
                 std::abs(target[i * 4 + 2] - 255) > 2;
    }
    EXPECT_EQ(wrong, 0u);
    // Two by two to one: the mean of the block.
    std::vector<uint8_t> block = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0};
    std::vector<uint8_t> one(4);
    scaleBgrx(block.data(), 2, 2, 8, one.data(), 1, 1, 4);
    EXPECT_NEAR(one[0], 25, 1);
}

TEST(CaptureCursor, PremultipliedPixelsBlendAndAreClippedToTheFrame) {
    auto frame = solid(4, 4, 16, 100, 100, 100);
    // 2x2 image: opaque red, half-transparent premultiplied white, transparent, opaque blue.
    const uint32_t image[4] = {0xffff0000u, 0x80808080u, 0x00000000u, 0xff0000ffu};
    compositePremultiplied(image, 2, 2, 0, 0, frame.data(), 4, 4, 16);
    EXPECT_EQ(frame[0], 0);      // blue of opaque red
    EXPECT_EQ(frame[2], 255);    // red
    EXPECT_EQ(frame[4], 128 + 50);  // 128 + 100 * 127 / 255
    EXPECT_EQ(frame[16], 100);   // transparent: untouched
    EXPECT_EQ(frame[20], 255);   // opaque blue
    // Hanging over every edge writes only inside.
    auto small = solid(2, 2, 8, 1, 1, 1);
    std::vector<uint32_t> big(16, 0xffffffffu);
    compositePremultiplied(big.data(), 4, 4, -1, -1, small.data(), 2, 2, 8);
    for (size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i], i % 4 == 3 ? 0 : 255) << i;
    compositePremultiplied(big.data(), 4, 4, 5, 5, small.data(), 2, 2, 8);
}

}  // namespace
}  // namespace vantorel::platform
