// A display screenshot as WebP 0.8 at its native size, median and p95 of 30, beside the raw work in
// the same run: on an X server of the tool's own (1920x1080) that another process repaints 30 times
// a second,
// - service: ScreenshotService::captureFullDisplayAsync(false, main display, WebP 0.8, 1920), from
//   the call to the result on the main thread (the display list, one MIT-SHM grab on the capture
//   thread, the encode on a background thread);
// - raw: xcb_shm_get_image of the whole screen into a segment attached once, then WebPEncode of
//   that frame with the same settings (default preset at 80, one pass, thread level 1, BGRX import).
// The runs alternate, so both see the same machine. Goal: service median at most 1.2 x raw median.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "media/screenshot_service.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/x11_screen_image_capture.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "support/own_x_server.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 30;

// Repaints the whole screen 30 times a second with moving colour bands and a gradient of
// rectangles (something for the encoder to work on), until killed.
[[noreturn]] void paintForever(const std::string& display) {
    platform::XcbConnection x(display);
    if (!x.isOpen()) _exit(1);
    xcb_connection_t* c = x.get();
    const xcb_screen_t* screen = x.screen();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const int columns = 48, rows = 27;
    const uint16_t w = uint16_t(screen->width_in_pixels / columns), h = uint16_t(screen->height_in_pixels / rows);
    for (uint32_t frame = 0;; ++frame) {
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                const uint32_t colour = ((frame * 2654435761u) ^ (uint32_t(row) * 40503u + uint32_t(column) * 9176u)) & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t area{int16_t(column * w), int16_t(row * h), w, h};
                xcb_poly_fill_rectangle(c, screen->root, gc, 1, &area);
            }
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median = 0;
    double p95 = 0;
};
Figures figures(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

template <typename T>
QCoro::Task<> keepInto(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}

// The raw way: one segment attached once, one grab, one encode.
class RawScreenshot {
public:
    explicit RawScreenshot(const std::string& display) : x_(display) {
        c_ = x_.get();
        width_ = x_.screen()->width_in_pixels;
        height_ = x_.screen()->height_in_pixels;
        const int id = shmget(IPC_PRIVATE, size_t(width_) * height_ * 4, IPC_CREAT | 0600);
        address_ = shmat(id, nullptr, 0);
        segment_ = xcb_generate_id(c_);
        free(xcb_request_check(c_, xcb_shm_attach_checked(c_, segment_, uint32_t(id), 0)));
        shmctl(id, IPC_RMID, nullptr);
    }
    ~RawScreenshot() {
        free(xcb_request_check(c_, xcb_shm_detach_checked(c_, segment_)));
        shmdt(address_);
    }
    double grab() {
        const auto start = Clock::now();
        free(xcb_shm_get_image_reply(c_,
                                     xcb_shm_get_image(c_, x_.screen()->root, 0, 0, width_, height_, ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                                     nullptr));
        return ms(Clock::now() - start);
    }
    // Milliseconds, and the bytes written.
    std::pair<double, size_t> encode() {
        const auto start = Clock::now();
        WebPConfig config;
        WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 80.0f);
        config.lossless = 0;
        config.target_size = 0;
        config.pass = 1;
        config.thread_level = 1;
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = width_;
        picture.height = height_;
        WebPPictureImportBGRX(&picture, static_cast<const uint8_t*>(address_), width_ * 4);
        WebPMemoryWriter memory;
        WebPMemoryWriterInit(&memory);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &memory;
        WebPEncode(&config, &picture);
        WebPPictureFree(&picture);
        const size_t bytes = memory.size;
        WebPMemoryWriterClear(&memory);
        return {ms(Clock::now() - start), bytes};
    }

private:
    platform::XcbConnection x_;
    xcb_connection_t* c_ = nullptr;
    uint16_t width_ = 0;
    uint16_t height_ = 0;
    void* address_ = nullptr;
    xcb_shm_seg_t segment_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    testing::OwnXServer server("1920x1080x24", {"+extension", "MIT-SHM", "+extension", "RANDR"});
    if (server.display().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Forked before any thread exists.
    const pid_t painter = fork();
    if (painter == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        paintForever(server.display());
    }
    QCoreApplication app(argc, argv);
    core::markMainThread();

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    auto display = std::make_shared<platform::XDisplay>(server.display());
    auto capturer = std::make_shared<platform::X11DisplayCapture>(display, scheduler, nullptr);
    platform::EwmhWindowSystem windows(display);
    platform::FakeDesktopEntries entries;
    platform::WindowOwnerApplications applications(windows, entries);
    auto images = std::make_shared<platform::X11ScreenImageCapture>(capturer, scheduler, windows, applications, nullptr);
    media::ScreenshotService service({scheduler, capturer, images, [] { return std::optional<uint32_t>(); }});

    const auto shoot = [&]() -> std::pair<double, size_t> {
        auto out = std::make_shared<std::optional<std::optional<media::DisplayCaptureResult>>>();
        const auto start = Clock::now();
        keepInto(service.captureFullDisplayAsync(false, std::nullopt, media::CaptureFormat::webp(0.8), 1920, false), out);
        while (!out->has_value()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double took = ms(Clock::now() - start);
        const auto& result = **out;
        if (!result || result->cgImage.image.width() != 1920 || result->cgImage.image.height() != 1080) {
            std::fprintf(stderr, "the screenshot failed or came at another size\n");
            std::exit(1);
        }
        return {took, size_t(result->data.size())};
    };

    RawScreenshot raw(server.display());
    // One of each first: plugin loading, first faults.
    shoot();
    raw.grab();
    raw.encode();

    // The raw encode again on a worker thread of the same pool the service encodes on: on a
    // machine whose cores are shared, where the work runs matters as much as what it is.
    const auto encodeOnWorker = [&]() -> double {
        double took = 0;
        bool done = false;
        scheduler.runInBackground([&] { took = raw.encode().first; }, [&] { done = true; });
        while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return took;
    };

    std::vector<double> service_ms, grab_ms, encode_ms, raw_ms, worker_ms;
    size_t serviceBytes = 0, rawBytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto [took, bytes] = shoot();
        service_ms.push_back(took);
        serviceBytes += bytes;
        const double grabbed = raw.grab();
        const auto [encoded, written] = raw.encode();
        grab_ms.push_back(grabbed);
        encode_ms.push_back(encoded);
        raw_ms.push_back(grabbed + encoded);
        rawBytes += written;
        const double regrabbed = raw.grab();
        worker_ms.push_back(regrabbed + encodeOnWorker());
    }
    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);

    const Figures s = figures(service_ms), g = figures(grab_ms), e = figures(encode_ms), r = figures(raw_ms),
                  w = figures(worker_ms);
    std::printf("Screenshot of a changing 1920x1080 display as WebP 0.8 at native size, %d runs each (ms)\n", kRuns);
    std::printf("%-34s %10s %10s\n", "", "median", "p95");
    std::printf("%-34s %10.1f %10.1f\n", "captureFullDisplayAsync", s.median, s.p95);
    std::printf("%-34s %10.1f %10.1f\n", "raw xcb_shm_get_image", g.median, g.p95);
    std::printf("%-34s %10.1f %10.1f\n", "raw WebPEncode (same settings)", e.median, e.p95);
    std::printf("%-34s %10.1f %10.1f\n", "raw grab + encode", r.median, r.p95);
    std::printf("%-34s %10.1f %10.1f\n", "raw grab + encode on a worker", w.median, w.p95);
    std::printf("median ratio service / raw: %.2fx (goal <= 1.20x); / raw on a worker: %.2fx; mean bytes %zu vs %zu\n",
                s.median / r.median, s.median / w.median, serviceBytes / kRuns, rawBytes / kRuns);
    std::printf("{\"service_median_ms\":%.2f,\"service_p95_ms\":%.2f,\"raw_median_ms\":%.2f,\"raw_p95_ms\":%.2f,"
                "\"raw_worker_median_ms\":%.2f,\"ratio\":%.3f,\"ratio_worker\":%.3f}\n",
                s.median, s.p95, r.median, r.p95, w.median, s.median / r.median, s.median / w.median);
    return 0;
}
