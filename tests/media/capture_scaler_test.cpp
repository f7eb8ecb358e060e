// The capturer's pixel work: area-average scaling and the cursor overlay.

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(CaptureScaler, AUniformColourStaysExactAtEveryRatio) {
    struct Case {
        uint32_t sw, sh, tw, th;
    };
    for (const Case& c : {Case{1512, 982, 1134, 736}, Case{1920, 1080, 1440, 810}, Case{1512, 982, 756, 491},
                          Case{7, 5, 5, 3}, Case{16, 9, 16, 9}, Case{9, 9, 2, 2}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.tw) + "x" +
                     std::to_string(c.th));
        const uint32_t stride = c.sw * 4 + 12;  // padded rows
        const auto source = solid(c.sw, c.sh, stride, 17, 128, 255);
        std::vector<uint8_t> target(size_t(c.tw) * 4 * c.th + 4, 0xaa);  // one guard pixel
        scaleBgrx(source.data(), c.sw, c.sh, stride, target.data(), c.tw, c.th, c.tw * 4);
        size_t wrong = 0;
        for (size_t i = 0; i < size_t(c.tw) * c.th; ++i) {
            const uint8_t* px = target.data() + i * 4;
            wrong += px[0] != 17 || px[1] != 128 || px[2] != 255 || px[3] != 0xff;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(target[target.size() - 1], 0xaa);  // nothing past the end
    }
}

TEST(CaptureScaler, EachTargetPixelIsTheMeanOfTheAreaItCovers) {
    // Four columns to three: shares 3/4+1/4, 1/2+1/2, 1/4+3/4.
    std::vector<uint8_t> row;
    for (uint8_t v : {0, 64, 128, 255}) row.insert(row.end(), {v, v, v, 0});
    std::vector<uint8_t> three(12);
    scaleBgrx(row.data(), 4, 1, 16, three.data(), 3, 1, 12);
    EXPECT_EQ(three[0], 16);
    EXPECT_EQ(three[4], 96);
    EXPECT_EQ(three[8], 223);

    // Two by two to one: the mean of the block.
    std::vector<uint8_t> block = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0};
    std::vector<uint8_t> one(4);
    scaleBgrx(block.data(), 2, 2, 8, one.data(), 1, 1, 4);
    EXPECT_EQ(one[0], 25);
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
