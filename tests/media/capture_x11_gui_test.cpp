// The real capturer on an X server of its own (1512x982, MIT-SHM, RANDR, XFIXES): frames of the
// Part's size reach a GStreamer appsrc, with the pixels of what the screen shows.

#include <QDir>
#include <QFile>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "support/own_x_server.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"
#include "media/appsrc_frame_sink.h"
#include "media/capture_service.h"
#include "platform/fake/fake_screen_capture_access.h"
#include "platform/linux/linux_screen_capture_access.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/xcb_connection.h"
#include "support/event_loop.h"

namespace vantorel::media {
namespace {

using vantorel::testing::waitUntil;

// An X server of our own at the size the capture must scale from.
class CaptureXServer : public testing::OwnXServer {
public:
    explicit CaptureXServer(const char* size)
        : testing::OwnXServer(size, {"+extension", "MIT-SHM", "+extension", "RANDR"}) {}
};

// Four quadrants of known colours on the root window (0xRRGGBB).
constexpr std::array<uint32_t, 4> kQuadrants = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};

void paintQuadrants(const platform::XcbConnection& x) {
    xcb_connection_t* c = x.get();
    const xcb_screen_t* screen = x.screen();
    const int16_t w = int16_t(screen->width_in_pixels / 2);
    const int16_t h = int16_t(screen->height_in_pixels / 2);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    for (int i = 0; i < 4; ++i) {
        const uint32_t colour = kQuadrants[size_t(i)];
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t area{int16_t((i % 2) * w), int16_t((i / 2) * h), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &area);
    }
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: painted
}

// appsrc ! appsink, the appsrc handed to the frame sink as the streaming side does.
class Viewer {
public:
    Viewer() {
        gst_init(nullptr, nullptr);
        pipeline_ = gst_parse_launch("appsrc name=src ! appsink name=out sync=false max-buffers=1 drop=true", nullptr);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        sink->attach(src);
        gst_object_unref(src);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Viewer() {
        sink->detach();
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(out_);
        gst_object_unref(pipeline_);
    }
    GstSample* latest() { return gst_app_sink_try_pull_sample(GST_APP_SINK(out_), 2 * GST_SECOND); }

    std::shared_ptr<GstAppSrcFrameSink> sink = std::make_shared<GstAppSrcFrameSink>();

private:
    GstElement* pipeline_ = nullptr;
    GstElement* out_ = nullptr;
};

class CaptureOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
        painter = std::make_unique<platform::XcbConnection>(server.display());
        ASSERT_TRUE(painter->isOpen());
        paintQuadrants(*painter);
    }
    // Keeps the screen changing (a corner square in turns of two shades): a still one gives only a
    // frame a second. For waits on frames; answers false, so it can lead a condition.
    bool nudge() {
        if (!painter) return false;
        xcb_connection_t* c = painter->get();
        const xcb_gcontext_t gc = xcb_generate_id(c);
        const uint32_t colour = (++nudges % 2) ? 0x202020 : 0x404040;
        xcb_create_gc(c, gc, painter->screen()->root, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t corner{0, 0, 8, 8};
        xcb_poly_fill_rectangle(c, painter->screen()->root, gc, 1, &corner);
        xcb_free_gc(c, gc);
        xcb_flush(c);
        return false;
    }
    std::unique_ptr<CaptureService> serviceWith(std::shared_ptr<platform::ScreenCaptureAccess> access) {
        capture = std::make_shared<platform::X11DisplayCapture>(display, scheduler, std::move(access));
        return std::make_unique<CaptureService>(scheduler, capture, nullptr, nullptr);
    }
    // A stream of the whole screen at half its size (I420, up to 30 a second), started on a
    // service of its own; null when it could not be made or did not start.
    std::shared_ptr<platform::CaptureStream> startHalfSizeStream(
        std::shared_ptr<platform::CaptureStreamDelegate> delegate) {
        streamService = serviceWith(nullptr);
        auto made = capture->makeStream({1, "screen", true, 0, 0, 1512, 982},
                                        {756, 491, 3, 30, true, platform::PixelFormat::i420}, std::move(delegate));
        if (!made.stream) return nullptr;
        auto started = std::make_shared<bool>(false);
        made.stream->start([started](std::optional<platform::CaptureError>) { *started = true; });
        if (!waitUntil([&] { return *started; }, 5000)) return nullptr;
        return made.stream;
    }
    void stopStream(platform::CaptureStream& stream) {
        auto stopped = std::make_shared<bool>(false);
        stream.stop([stopped](std::optional<platform::CaptureError>) { *stopped = true; });
        EXPECT_TRUE(waitUntil([&] { return *stopped; }, 5000));
    }

    CaptureXServer server{"1512x982x24"};
    std::shared_ptr<platform::XDisplay> display = std::make_shared<platform::XDisplay>(server.display());
    std::unique_ptr<platform::XcbConnection> painter;
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    std::shared_ptr<platform::X11DisplayCapture> capture;
    core::LogCapture logs;
    int nudges = 0;
    std::unique_ptr<CaptureService> streamService;  // goes first, before the capturer it uses
};

// Counts the frames a stream gives.
struct FrameCount final : platform::CaptureStreamDelegate {
    void streamDidOutputSample(const platform::CaptureStream&, const platform::CaptureSample&) override { ++frames; }
    void streamDidStopWithError(const platform::CaptureStream&, const platform::CaptureError&) override {}
    std::atomic<int> frames{0};
};

TEST_F(CaptureOnX, FramesOfThreeQuartersTheDisplayWithItsColoursAndOneFirstFrameLinePerStart) {
    Viewer viewer;
    auto service = serviceWith(std::make_shared<platform::LinuxScreenCaptureAccess>(display));
    service->prepareVideoSource([&] { return viewer.sink; });
    const int64_t started = clock.uptimeMillis();
    service->startCapture(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return nudge() || viewer.sink->framesPushed() >= 10; }, 5000));
    EXPECT_EQ(logs.count("[Capture] Started capturing display "), 1u);
    EXPECT_EQ(logs.count("[Capture] First frame processed at timeStampNs: "), 1u);
    EXPECT_TRUE(logs.contains(": 1512x982"));

    GstSample* sample = viewer.latest();
    ASSERT_NE(sample, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 1134);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 736);
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);  // the encoders' format, converted here
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    ASSERT_EQ(map.size, size_t(1134) * 736 * 3 / 2);
    // The middle of each quadrant (the pointer sits at the centre of the screen), as BT.601 Y, U, V.
    const uint8_t* u = map.data + 1134 * 736;
    const uint8_t* v = u + 567 * 368;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("quadrant " + std::to_string(i));
        const int r = int(kQuadrants[size_t(i)] >> 16), g = int(kQuadrants[size_t(i)] >> 8 & 0xff),
                  b = int(kQuadrants[size_t(i)] & 0xff);
        const size_t x = size_t(1134 / 4 + (i % 2) * 1134 / 2);
        const size_t y = size_t(736 / 4 + (i / 2) * 736 / 2);
        // libyuv's box filter truncates: up to two levels below.
        EXPECT_NEAR(map.data[y * 1134 + x], (66 * r + 129 * g + 25 * b + 0x1080) >> 8, 2);
        EXPECT_NEAR(u[(y / 2) * 567 + x / 2], (112 * b - 74 * g - 38 * r + 0x8080) >> 8, 2);
        EXPECT_NEAR(v[(y / 2) * 567 + x / 2], (112 * r - 94 * g - 18 * b + 0x8080) >> 8, 2);
    }
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);

    // A start at +2 s is throttled; the deferred start brings the stream back at +3 s.
    ASSERT_TRUE(waitUntil([&] { return clock.uptimeMillis() - started >= 2000; }, 3000));
    service->startCapture(std::nullopt);
    EXPECT_TRUE(logs.contains("[Capture] ⚠️ Restart throttled — last start was 2.0s ago (min: 3.0s)"));
    ASSERT_TRUE(waitUntil([&] { return logs.count("[Capture] First frame processed at timeStampNs: ") == 2; }, 2000));
    EXPECT_LT(clock.uptimeMillis() - started, 4500);  // due at +3 s; slack for a loaded machine
    EXPECT_EQ(logs.count("[Capture] Started capturing display "), 2u);
    const uint64_t before = viewer.sink->framesPushed();
    ASSERT_TRUE(waitUntil([&] { return nudge() || viewer.sink->framesPushed() >= before + 5; }, 2000));
    service->stopCapture();
    ASSERT_TRUE(waitUntil([&] { return service->pendingStops() == 0; }, 2000));
}

TEST_F(CaptureOnX, RefusedConsentAndAVanishedDisplayFailTheStart) {
    auto refused = std::make_shared<platform::FakeScreenCaptureAccess>();
    auto service = serviceWith(refused);
    service->startCapture(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[Capture] Start error: "); }, 5000));
    EXPECT_TRUE(logs.contains("[Capture] Start error: Screen capture is not permitted for this user"));
    EXPECT_FALSE(service->isStartRequested());

    // A display that is not (or no longer) part of the screen.
    refused->granted = true;
    logs.clear();
    struct Catch final : platform::CaptureStreamDelegate {
        void streamDidOutputSample(const platform::CaptureStream&, const platform::CaptureSample&) override {}
        void streamDidStopWithError(const platform::CaptureStream&, const platform::CaptureError&) override {}
    };
    auto made = capture->makeStream({1, "gone", false, 2000, 0, 800, 600}, {600, 450, 4, 30, true},
                                    std::make_shared<Catch>());
    ASSERT_NE(made.stream, nullptr);
    std::optional<platform::CaptureError> error;
    bool done = false;
    made.stream->start([&](std::optional<platform::CaptureError> e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::capture_errors::kDisplayGone);
}

// Our System V segments (the capturer's, since nothing else here makes one).
std::vector<int> ourSegments() {
    std::vector<int> ids;
    FILE* file = std::fopen("/proc/sysvipc/shm", "r");
    if (!file) return ids;
    char line[512];
    std::fgets(line, sizeof line, file);  // header
    while (std::fgets(line, sizeof line, file)) {
        long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
        if (std::sscanf(line, "%ld %ld %ld %ld %ld", &key, &id, &perms, &size, &cpid) == 5 && cpid == getpid()) {
            ids.push_back(int(id));
        }
    }
    std::fclose(file);
    return ids;
}

// A viewer's new offer stops the stream and starts another: the second stream works in the memory
// the first one left (no fresh segment to fault in on both sides), until memory pressure asks for it.
TEST_F(CaptureOnX, AStreamStartedAfterAnotherReusesItsSegmentUntilIdleMemoryIsReleased) {
    struct Count final : platform::CaptureStreamDelegate {
        void streamDidOutputSample(const platform::CaptureStream&, const platform::CaptureSample& sample) override {
            EXPECT_EQ(sample.format, platform::PixelFormat::i420);
            EXPECT_EQ(sample.width, 756u);
            EXPECT_EQ(sample.height, 490u);  // 491 rounded down: 4:2:0 needs even sizes
            EXPECT_EQ(sample.stride, 756u);
            EXPECT_EQ(sample.chromaStride, 378u);
            ++frames;
        }
        void streamDidStopWithError(const platform::CaptureStream&, const platform::CaptureError&) override {}
        std::atomic<int> frames{0};
    };
    auto service = serviceWith(nullptr);
    const platform::CaptureDisplay whole{1, "screen", true, 0, 0, 1512, 982};
    const platform::CaptureConfiguration config{756, 491, 3, 30, true, platform::PixelFormat::i420};
    const auto run = [&](std::shared_ptr<Count> counter) {
        auto made = capture->makeStream(whole, config, counter);
        EXPECT_NE(made.stream, nullptr);
        bool started = false, stopped = false;
        made.stream->start([&](std::optional<platform::CaptureError> error) {
            EXPECT_FALSE(error);
            started = true;
        });
        EXPECT_TRUE(waitUntil([&] { return nudge() || (started && counter->frames >= 2); }, 5000));
        const auto segments = ourSegments();
        made.stream->stop([&](std::optional<platform::CaptureError>) { stopped = true; });
        EXPECT_TRUE(waitUntil([&] { return stopped; }, 5000));
        return segments;
    };
    const auto first = run(std::make_shared<Count>());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(ourSegments(), first);  // kept after the stop
    EXPECT_EQ(run(std::make_shared<Count>()), first);
    capture->releaseIdleResources();
    EXPECT_TRUE(waitUntil([&] { return ourSegments().empty(); }, 5000));
    EXPECT_EQ(run(std::make_shared<Count>()).size(), 1u);  // a fresh one works as well
}

// Nothing is read or sent while the screen is still but a frame a second; drawing, the pointer
// moving and a request for a fresh frame (a viewer's key frame) each give one at once.
TEST_F(CaptureOnX, AStillScreenGivesAFrameASecondAndAChangeAMovedPointerOrARequestOneAtOnce) {
    auto counter = std::make_shared<FrameCount>();
    const auto stream = startHalfSizeStream(counter);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return counter->frames >= 1; }, 5000));
    waitUntil([] { return false; }, 300);  // the first frame's follow-up, the quadrants' late damage
    const int first = counter->frames;
    waitUntil([] { return false; }, 1500);
    EXPECT_LE(counter->frames - first, 2);  // 45 at 30 a second

    // Each right after a frame, so the next repeat is a second away.
    const auto frameSoonAfter = [&](const std::function<void()>& act) {
        const int seen = counter->frames;
        if (!waitUntil([&] { return counter->frames > seen; }, 2000)) return false;
        const int after = counter->frames;
        act();
        return waitUntil([&] { return counter->frames > after; }, 600);
    };
    xcb_connection_t* c = painter->get();
    EXPECT_TRUE(frameSoonAfter([&] { nudge(); }));
    EXPECT_TRUE(frameSoonAfter([&] {
        xcb_warp_pointer(c, XCB_NONE, painter->screen()->root, 0, 0, 0, 0, 300, 200);
        xcb_flush(c);
    }));
    EXPECT_TRUE(frameSoonAfter([&] { capture->requestFrames(); }));
    stopStream(*stream);
}

// Each frame a stream gives: when it came, and in whose memory.
struct FrameLog final : platform::CaptureStreamDelegate {
    struct Entry {
        std::chrono::steady_clock::time_point at;
        const platform::FrameBuffer* pixels;
    };
    void streamDidOutputSample(const platform::CaptureStream&, const platform::CaptureSample& sample) override {
        std::lock_guard lock(mutex);
        entries.push_back({std::chrono::steady_clock::now(), sample.pixels.get()});
    }
    void streamDidStopWithError(const platform::CaptureStream&, const platform::CaptureError&) override {}
    std::vector<Entry> all() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::vector<Entry> entries;
};

// A change, a burst of changes and a request for a fresh frame each read the screen into new memory
// at once, and the tick after the last of them sends that frame's memory again, unread: one or two
// frame intervals later, once, and then nothing until a still second has passed, whose repeat is
// the same memory again and is not followed up.
TEST_F(CaptureOnX, AFreshFrameIsSentAgainUnreadAtTheNextTickOnceAndAStillSecondsRepeatIsNot) {
    using namespace std::chrono_literals;
    auto log = std::make_shared<FrameLog>();
    const auto stream = startHalfSizeStream(log);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return log->all().size() >= 2; }, 5000));
    waitUntil([] { return false; }, 300);  // the quadrants' late damage and its follow-up

    // What one act gives within 600 ms (well before the next still second): fresh frames, then one
    // follow-up in the last fresh frame's memory, 20-80 ms after it, and nothing more.
    const auto check = [&](const char* name, const std::function<void()>& act) {
        SCOPED_TRACE(name);
        const size_t seen = log->all().size();
        act();
        waitUntil([] { return false; }, 600);
        const auto entries = log->all();
        ASSERT_GE(entries.size(), seen + 2);
        const auto& followUp = entries.back();
        const auto& lastFresh = entries[entries.size() - 2];
        EXPECT_EQ(followUp.pixels, lastFresh.pixels) << "the follow-up repeats the last fresh frame";
        for (size_t i = seen; i + 1 < entries.size(); ++i) {
            EXPECT_NE(entries[i].pixels, entries[i - 1].pixels) << "frame " << i - seen << " reads the screen";
        }
        const auto gap = followUp.at - lastFresh.at;
        EXPECT_GE(gap, 20ms);
        EXPECT_LE(gap, 80ms);
    };
    check("a change", [&] { nudge(); });
    check("a request", [&] { capture->requestFrames(); });
    check("a burst", [&] {
        for (int i = 0; i < 4; ++i) {
            nudge();
            waitUntil([] { return false; }, 15);
        }
    });
    const auto followedUp = log->all();
    waitUntil([] { return false; }, 1400);
    const auto later = log->all();
    ASSERT_EQ(later.size(), followedUp.size() + 1) << "the still second's repeat alone";
    EXPECT_EQ(later.back().pixels, followedUp.back().pixels);
    EXPECT_GE(later.back().at - followedUp.back().at, 950ms);
    stopStream(*stream);
}

// The times the capture thread went to sleep so far; none when it cannot be found.
std::optional<long> captureThreadSleeps() {
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "X11 capture") continue;
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:")) return line.mid(line.indexOf(':') + 1).trimmed().toLong();
        }
    }
    return std::nullopt;
}

// While the screen is still the capture thread sleeps until the X server reports something, the
// repeat is due or the pointer is read for warps: not 30 ticks a second with a query each.
TEST_F(CaptureOnX, AStillScreenLetsTheCaptureThreadSleep) {
    auto counter = std::make_shared<FrameCount>();
    const auto stream = startHalfSizeStream(counter);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitUntil([&] { return counter->frames >= 1; }, 5000));
    waitUntil([] { return false; }, 300);  // the quadrants' late damage
    const auto before = captureThreadSleeps();
    ASSERT_TRUE(before);
    waitUntil([] { return false; }, 1000);
    const auto after = captureThreadSleeps();
    ASSERT_TRUE(after);
    // Five pointer reads and a repeat, each a sleep or two (7 to 12 here); ticking makes 35 or more.
    EXPECT_LE(*after - *before, 20);
    stopStream(*stream);
}

TEST_F(CaptureOnX, AServerThatGoesAwayStopsTheStreamAsATransientError) {
    Viewer viewer;
    auto service = serviceWith(nullptr);
    service->prepareVideoSource([&] { return viewer.sink; });
    service->startCapture(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return nudge() || viewer.sink->framesPushed() >= 3; }, 5000));
    painter.reset();
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[Capture] ⚠️ Stream stopped: "); }, 5000));
    EXPECT_TRUE(logs.contains("The X server connection was lost — retrying in 1s (attempt 1/5)"));
    EXPECT_FALSE(service->isStartRequested());
}

}  // namespace
}  // namespace vantorel::media
