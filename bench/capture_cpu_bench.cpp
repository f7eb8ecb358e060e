// Agent CPU while capturing a changing 1920x1080 desktop at 30 frames a second, in percent of one
// core (goal: at most 35). Side by side in the same run, on an X server of the benchmark's own that
// another process repaints 30 times a second:
// - Service: the whole capture path (CaptureService, the X11 capturer with cursor, scaling to
//   1440x810 and conversion to I420, the appsrc frame sink into a fakesink);
// - GstPipeline: a bare GStreamer pipeline doing the same work (ximagesrc with the pointer,
//   videoscale and videoconvert to 1440x810 I420, a fakesink);
// - RawShmGetImage: the raw read alone, xcb_shm_get_image of the full 1920x1080 at the same rate.
// The figure is the process's CPU time over wall time for a few seconds of streaming.

#include <benchmark/benchmark.h>

#include "support/own_x_server.h"
#include <gst/gst.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"
#include "media/appsrc_frame_sink.h"
#include "media/capture_service.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/xcb_connection.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 5;
constexpr int kFramesPerSecond = 30;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Repaints the whole screen 30 times a second with moving colour bands, until killed.
[[noreturn]] void paintForever(const std::string& display) {
    platform::XcbConnection x(display);
    if (!x.isOpen()) _exit(1);
    xcb_connection_t* c = x.get();
    const xcb_screen_t* screen = x.screen();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const int bands = 16;
    const uint16_t width = uint16_t(screen->width_in_pixels / bands);
    for (uint32_t frame = 0;; ++frame) {
        for (int band = 0; band < bands; ++band) {
            const uint32_t colour = (frame * 2654435761u + uint32_t(band) * 40503u) & 0xffffff;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t area{int16_t(band * width), 0, width, screen->height_in_pixels};
            xcb_poly_fill_rectangle(c, screen->root, gc, 1, &area);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFramesPerSecond));
    }
}

// An X server of 1920x1080 and the process that keeps changing it.
class ChangingDesktop {
public:
    ChangingDesktop() : server_("1920x1080x24", {"+extension", "MIT-SHM", "+extension", "RANDR"}) {
        display_ = server_.display();
        if (display_.empty()) return;
        painter_ = fork();
        if (painter_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            paintForever(display_);
        }
    }
    ~ChangingDesktop() {
        if (painter_ > 0) {
            kill(painter_, SIGTERM);
            waitpid(painter_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    vantorel::testing::OwnXServer server_;
    pid_t painter_ = -1;
    std::string display_;
};

ChangingDesktop& desktop() {
    static ChangingDesktop instance;
    return instance;
}

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "bench_capture_cpu";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

void report(benchmark::State& state, const char* way, double cpu, double wall, double frames) {
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["fps"] = frames / wall;
    std::printf("capture 1920x1080 at 30 fps, %-16s %6.1f%% of one core, %5.1f frames/s\n", way, 100.0 * cpu / wall,
                frames / wall);
}

void BM_CaptureCpu_Service(benchmark::State& state) {
    if (desktop().display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    application();
    gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch("appsrc name=src ! fakesink sync=false", nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    auto sink = std::make_shared<media::GstAppSrcFrameSink>();
    sink->attach(src);
    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    auto display = std::make_shared<platform::XDisplay>(desktop().display());
    auto capture = std::make_shared<platform::X11DisplayCapture>(display, scheduler, nullptr);
    media::CaptureService service(scheduler, capture, nullptr, nullptr);
    service.prepareVideoSource([&] { return sink; });
    for (auto _ : state) {
        service.startCapture(std::nullopt);
        QEventLoop warmUp;
        QTimer::singleShot(1000, &warmUp, &QEventLoop::quit);
        warmUp.exec();
        const uint64_t framesBefore = sink->framesPushed();
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        QEventLoop run;
        QTimer::singleShot(kSeconds * 1000, &run, &QEventLoop::quit);
        run.exec();
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        report(state, "service:", cpuSeconds() - cpuBefore, wall, double(sink->framesPushed() - framesBefore));
        service.stopCapture();
    }
    sink->detach();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

void BM_CaptureCpu_GstPipeline(benchmark::State& state) {
    if (desktop().display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    gst_init(nullptr, nullptr);
    const std::string description = "ximagesrc display-name=" + desktop().display() +
                                     " use-damage=false show-pointer=true ! video/x-raw,framerate=30/1 ! videoscale ! "
                                     "videoconvert ! video/x-raw,format=I420,width=1440,height=810 ! "
                                     "fakesink name=out sync=false signal-handoffs=true";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) {
        state.SkipWithError("no ximagesrc");
        return;
    }
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    std::atomic<uint64_t> frames{0};
    g_signal_connect(out, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer count) {
                         ++*static_cast<std::atomic<uint64_t>*>(count);
                     }),
                     &frames);
    gst_object_unref(out);
    for (auto _ : state) {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const uint64_t framesBefore = frames;
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        report(state, "gst pipeline:", cpuSeconds() - cpuBefore, wall, double(frames - framesBefore));
        gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    gst_object_unref(pipeline);
}

void BM_CaptureCpu_RawShmGetImage(benchmark::State& state) {
    if (desktop().display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    platform::XcbConnection x(desktop().display());
    xcb_connection_t* c = x.get();
    const uint16_t width = x.screen()->width_in_pixels;
    const uint16_t height = x.screen()->height_in_pixels;
    const int id = shmget(IPC_PRIVATE, size_t(width) * height * 4, IPC_CREAT | 0600);
    void* address = shmat(id, nullptr, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    free(xcb_request_check(c, xcb_shm_attach_checked(c, segment, uint32_t(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = Clock::now();
        auto next = wallBefore;
        double frames = 0;
        while (Clock::now() - wallBefore < std::chrono::seconds(kSeconds)) {
            free(xcb_shm_get_image_reply(c,
                                         xcb_shm_get_image(c, x.screen()->root, 0, 0, width, height, ~0u,
                                                           XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                         nullptr));
            benchmark::DoNotOptimize(static_cast<volatile uint8_t*>(address)[0]);
            ++frames;
            next += std::chrono::nanoseconds(1'000'000'000 / kFramesPerSecond);
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        report(state, "raw shm read:", cpuSeconds() - cpuBefore, wall, frames);
    }
    free(xcb_request_check(c, xcb_shm_detach_checked(c, segment)));
    shmdt(address);
}

BENCHMARK(BM_CaptureCpu_Service)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptureCpu_GstPipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptureCpu_RawShmGetImage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
