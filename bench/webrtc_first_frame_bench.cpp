// The live stream as the viewer sees it, measured in headless Chromium inside a loopback-only network
// namespace (as the end-to-end test runs it), each figure beside a baseline measured in the same run:
//   - offer to first decoded frame: ten fresh viewer pages, each offering to the agent, 3.3 s apart
//     (the capture defers a restart within 3 s of the last start); the page measures from sending its
//     offer to its first decoded video frame; median and spread printed (goal: median at most 0.35 s).
//     Baseline: Chromium sending a changing 1440x810 canvas from one peer connection to another in
//     one page, ten times, measured the same way;
//   - the agent's CPU while it captures, encodes and sends a 1920x1080 desktop to one viewer for 30 s,
//     as a share of one core: a desktop repainted 30 times a second (goal: at most 35%) and a still
//     one (goal: at most 5%). Baseline for each: a bare GStreamer pipeline (gst-launch-1.0) doing the
//     same work on the same desktop for 30 s (ximagesrc reading every frame, videoscale and
//     videoconvert to 1440x810 I420, x264enc with the agent's settings, rtph264pay into a fakesink),
//     its CPU read from /proc.
// Needs /usr/bin/Xvfb, /usr/bin/chromium, and node with tools/node_modules. The changing desktop is
// painted by a second process of this program (--vt-paint <display>), outside the measured one.
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "band_painter.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "e2e_support.h"
#include "helper_paths.h"
#include "loopback_bench.h"
#include "process_cpu.h"
#include "media/capture_service.h"
#include "media/webrtc_gst_peer.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/xcb_connection.h"
#include "support/event_loop.h"

namespace {

using namespace vantorel;
using Json = nlohmann::json;

constexpr const char* kProject = "demo-bench";

// The agent side of one measurement: a display of that size, its capture, the WebRTC service, the
// connection.
e2e::StreamingAgent::Setup agentSetup(int width, int height, const QString& device) {
    return {QString::fromLatin1(kProject), device, width, height,
            {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff}, media::GstPeerOptions{{"127.0.0.1"}}};
}

// CPU seconds of a process so far, from /proc; none once it is gone.
std::optional<double> cpuSecondsOf(qint64 pid) {
    const auto stat = bench::readProcStat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat) return std::nullopt;
    return stat->cpuSeconds;
}

// The share of one core a bare GStreamer pipeline takes for the agent's work on this display: the
// same scale and conversion, x264 with the agent's settings and the payloader, over `seconds` after a
// second of start-up.
double barePipelineShare(const QString& display, int seconds) {
    using Settings = media::VideoEncoderSettings;
    const QString pipeline =
        QStringLiteral("ximagesrc display-name=%1 use-damage=false show-pointer=true ! video/x-raw,framerate=30/1 ! "
                       "videoscale ! videoconvert ! video/x-raw,format=I420,width=1440,height=810 ! "
                       "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=%2 threads=%3 bitrate=6000 ! "
                       "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 "
                       "aggregate-mode=zero-latency ! fakesink sync=false")
            .arg(display)
            .arg(Settings::kKeyFrameInterval)
            .arg(Settings::kThreads);
    QProcess launch;
    launch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launch.start(QStringLiteral("/usr/bin/gst-launch-1.0"), QProcess::splitCommand(QStringLiteral("-q ") + pipeline));
    if (!launch.waitForStarted(5000)) return 0.0;
    vantorel::testing::waitUntil([] { return false; }, 1000);
    const auto wallBefore = std::chrono::steady_clock::now();
    const auto before = cpuSecondsOf(launch.processId());
    vantorel::testing::waitUntil([] { return false; }, seconds * 1000);
    const auto after = cpuSecondsOf(launch.processId());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    launch.kill();
    launch.waitForFinished(5000);
    if (!before || !after || wall <= 0) return 0.0;
    return (*after - *before) / wall;
}

// The agent's CPU while it streams a 1920x1080 desktop to one viewer for kStreamSeconds, as a share
// of one core, beside a bare pipeline doing the same work on the same desktop right after. The
// desktop changes at every frame (`changing`, painted by another process) or not at all.
Json streamingShare(core::QtScheduler& scheduler, core::SystemClock& clock, vantorel::testing::DevplaneProcess& devplane,
                    const QString& device, bool changing) {
    constexpr int kStreamSeconds = 30;
    e2e::StreamingAgent agent(scheduler, devplane, agentSetup(1920, 1080, device));
    if (!agent.ok()) return {{"error", "agent set-up failed"}};
    QProcess painter;
    if (changing) {
        painter.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--vt-paint"), agent.display.name()});
        painter.waitForStarted(5000);
    }
    // The process CPU time, sampled on the wall clock; the share is taken over the driver's hold
    // (picture showing, one viewer), without the browser's start and the connection. Four samples a
    // second: each is a wake-up of this process, counted as the agent's.
    std::vector<std::pair<int64_t, double>> samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { samples.emplace_back(clock.wallMillis(), bench::ownCpuSeconds()); });
    sampler.start(250);
    const Json held = e2e::runViewer(devplane, QStringLiteral("hold"), kStreamSeconds, 180'000);
    sampler.stop();
    agent.capture->stopCapture();  // the agent's stream ends before the baseline runs
    const double bare = barePipelineShare(agent.display.name(), kStreamSeconds);
    if (changing) {
        painter.kill();
        painter.waitForFinished(5000);
    }
    if (held.contains("error")) return held;
    const int64_t holdStart = held["holdStart"].get<int64_t>(), holdEnd = held["holdEnd"].get<int64_t>();
    const auto at = [&](int64_t when) {
        return *std::min_element(samples.begin(), samples.end(), [when](const auto& a, const auto& b) {
            return std::llabs(a.first - when) < std::llabs(b.first - when);
        });
    };
    const auto [startWall, startCpu] = at(holdStart);
    const auto [endWall, endCpu] = at(holdEnd);
    const double wall = double(endWall - startWall) / 1000.0;
    return {{"cpuShareOfOneCore", wall > 0 ? (endCpu - startCpu) / wall : 0.0},
            {"wallSeconds", wall},
            {"viewerFramesPerSecond", held["framesPerSecond"]},
            {"frameWidth", held["width"]},
            {"frameHeight", held["height"]},
            {"goalShare", changing ? 0.35 : 0.05},
            {"bareGstPipelineShareOfOneCore", bare}};
}

int measure() {
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    vantorel::testing::DevplaneOptions options;
    options.environment.insert(config::Config::kFirebaseProjectId, kProject);
    vantorel::testing::DevplaneProcess devplane(options);
    if (!devplane.ok()) {
        std::fprintf(stderr, "devplane did not start\n");
        return 1;
    }

    Json report;
    // VT_BENCH_ONLY=changing or =still measures that streaming case alone (for profiling one).
    const QByteArray only = qgetenv("VT_BENCH_ONLY");
    const auto runs = [&only](const char* part) { return only.isEmpty() || only == part; };
    if (only.isEmpty()) {
        e2e::StreamingAgent agent(scheduler, devplane, agentSetup(1512, 982, QStringLiteral("DEV-BENCH-1")));
        if (!agent.ok()) return std::fprintf(stderr, "agent set-up failed\n"), 1;
        const Json result = e2e::runViewer(devplane, QStringLiteral("bench"), 10, 300'000);
        if (result.contains("error")) return std::fprintf(stderr, "%s\n", result.dump().c_str()), 1;
        auto times = result["offerToFirstFrameMs"].get<std::vector<double>>();
        std::sort(times.begin(), times.end());
        const double median = (times[4] + times[5]) / 2.0;
        const Json loopback = e2e::runViewer(devplane, QStringLiteral("loopback"), 10, 300'000);
        if (loopback.contains("error")) return std::fprintf(stderr, "%s\n", loopback.dump().c_str()), 1;
        auto baseline = loopback["offerToFirstFrameMs"].get<std::vector<double>>();
        std::sort(baseline.begin(), baseline.end());
        const double baselineMedian = (baseline[4] + baseline[5]) / 2.0;
        report["offerToFirstFrame"] = {{"medianSeconds", median / 1000.0}, {"minSeconds", times.front() / 1000.0},
                                       {"maxSeconds", times.back() / 1000.0}, {"runs", times.size()},
                                       {"goalSeconds", 0.35},
                                       {"chromiumCanvasToItselfMedianSeconds", baselineMedian / 1000.0},
                                       {"ratioToChromium", baselineMedian > 0 ? median / baselineMedian : 0.0}};
    }
    // A desktop repainted 30 times a second, then one where nothing moves.
    if (runs("changing")) report["streaming1080p"] = streamingShare(scheduler, clock, devplane, "DEV-BENCH-2", true);
    if (runs("still")) report["streaming1080pStill"] = streamingShare(scheduler, clock, devplane, "DEV-BENCH-3", false);
    for (const char* key : {"streaming1080p", "streaming1080pStill"}) {
        if (report.contains(key) && report[key].contains("error")) {
            return std::fprintf(stderr, "%s\n", report[key].dump().c_str()), 1;
        }
    }
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}

// Repaints the whole screen 30 times a second with moving colour bands, until killed.
[[noreturn]] void paintForever(const char* display) {
    vantorel::bench::BandPainter painter(display);
    for (uint32_t frame = 0;; ++frame) {
        painter.paint(frame);
        usleep(33'333);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--vt-paint") paintForever(argv[2]);
    QCoreApplication app(argc, argv);
    core::markMainThread();
    bench::pointHelpersAtThisBuild(VT_BENCH_SOURCE_FROM_BUILD);
    return bench::measureInLoopbackNamespace(600'000, measure);
}
