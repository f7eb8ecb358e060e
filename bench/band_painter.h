#pragma once
// The benches' busy desktop: the whole root window in sixteen colour bands that move with each
// frame, so that every capture tick sees the entire screen change.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace vantorel::bench {

class BandPainter {
public:
    explicit BandPainter(const char* display)
        : c_(xcb_connect(display, nullptr)), screen_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data),
          gc_(xcb_generate_id(c_)) {
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    BandPainter(const BandPainter&) = delete;
    BandPainter& operator=(const BandPainter&) = delete;
    ~BandPainter() { xcb_disconnect(c_); }

    // Paints frame `frame` and waits until the server has drawn it.
    void paint(uint64_t frame) {
        for (int band = 0; band < kBands; ++band) {
            const uint32_t shade = (uint32_t(band) * 16 + uint32_t(frame) * 4) & 0xff;
            const uint32_t colour[] = {shade << 16 | (255 - shade) << 8 | ((shade * 3) & 0xff)};
            xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, colour);
            const int16_t top = int16_t(screen_->height_in_pixels * band / kBands);
            const xcb_rectangle_t r{0, top, screen_->width_in_pixels,
                                    uint16_t(screen_->height_in_pixels * (band + 1) / kBands - top)};
            xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

private:
    static constexpr int kBands = 16;
    xcb_connection_t* c_;
    const xcb_screen_t* screen_;
    xcb_gcontext_t gc_;
};

}  // namespace vantorel::bench
