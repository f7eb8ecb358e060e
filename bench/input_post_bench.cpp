// Remote input from a data-channel frame to the X server, per event: decode the compact frame, check
// it, resolve its point and post it through XTest (sent and flushed). Percentiles p50 and p99 of
// each event's own time are printed (goal: p99 at most 1 ms), beside the same events posted with raw
// XTest calls in the same run (the floor: one fake input and one flush each). "Handled" adds one
// round trip to both, so the figure includes the server having processed the event. Runs on
// $DISPLAY, else on an Xvfb of its own.

#include <benchmark/benchmark.h>

#include "support/own_x_server.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "core/unique_fd.h"
#include "input/input_service.h"
#include "input/native_remote_input.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;


std::string displayName() {
    if (const char* given = std::getenv("DISPLAY"); given && *given) return given;
    // An Xvfb for the run when no display is given.
    static testing::OwnXServer own("1920x1080x24", {"+extension", "XTEST", "+extension", "RANDR"});
    return own.display();
}

struct Setup {
    Setup()
        : display(std::make_shared<platform::XDisplay>(displayName())),
          poster(display),
          trust(display),
          displays(display),
          service(scheduler, poster, trust, displays) {}
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::XDisplay> display;
    platform::XTestEventPoster poster;
    platform::LinuxAccessibilityTrust trust;
    platform::LinuxDisplayList displays;
    input::InputService service;
};

// Moves over a grid of points so every frame really moves the pointer.
std::string moveFrame(std::size_t i) {
    char frame[64];
    std::snprintf(frame, sizeof frame, R"({"t":"mm","x":%.4f,"y":%.4f})", static_cast<double>(i % 97) / 97.0,
                  static_cast<double>(i % 89) / 89.0);
    return frame;
}

std::string clickFrame(std::size_t i) {
    char frame[80];
    std::snprintf(frame, sizeof frame, R"({"t":"cl","x":%.4f,"y":%.4f,"b":"left","c":1})",
                  static_cast<double>(i % 97) / 97.0, static_cast<double>(i % 89) / 89.0);
    return frame;
}

void report(benchmark::State& state, std::vector<double>& micros, const char* what) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const double p50 = micros[micros.size() / 2];
    const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    std::printf("%s: %zu events, p50 %.1f us, p99 %.1f us (goal p99 <= 1000 us: %s)\n", what, micros.size(), p50, p99,
                p99 <= 1000.0 ? "met" : "missed");
}

// One round trip: the server has handled everything sent before.
void roundTrip(platform::XDisplay& display) {
    xcb_connection_t* c = display.connection()->get();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// The floor: the same pointer events as raw XTest requests, each flushed, nothing else.
template <bool Handled>
void raw(benchmark::State& state, bool click, const char* what) {
    static Setup setup;
    const auto x = setup.display->connection();
    if (!x || !setup.trust.isProcessTrusted()) {
        state.SkipWithError("no X display with XTest");
        return;
    }
    xcb_connection_t* c = x->get();
    const xcb_window_t root = x->screen()->root;
    const int16_t width = int16_t(x->screen()->width_in_pixels), height = int16_t(x->screen()->height_in_pixels);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t i = 0;
    for (auto _ : state) {
        const int16_t px = int16_t(width * int(i % 97) / 97), py = int16_t(height * int(i % 89) / 89);
        ++i;
        const auto start = Clock::now();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, px, py, 0);
        if (click) {
            xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
            xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        }
        xcb_flush(c);
        if (Handled) roundTrip(*setup.display);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, micros, what);
}

template <bool Handled>
void run(benchmark::State& state, std::string (*frameFor)(std::size_t), input::NativeRemoteInput::Lane lane,
         const char* what) {
    static Setup setup;
    if (!setup.display->connection() || !setup.trust.isProcessTrusted()) {
        state.SkipWithError("no X display with XTest");
        return;
    }
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < 4096; ++i) frames.push_back(frameFor(i));
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& frame = frames[i++ % frames.size()];
        const auto start = Clock::now();
        const auto decoded = input::NativeRemoteInput::decodeDataChannel(frame, lane);
        if (!decoded) {
            state.SkipWithError("frame refused");
            break;
        }
        const auto result = input::executeRemoteInput(setup.service, *decoded);
        if (Handled) roundTrip(*setup.display);
        const auto elapsed = Clock::now() - start;
        if (!result || result->status != input::InputResult::Status::dispatched) {
            state.SkipWithError("not dispatched");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
    report(state, micros, what);
}

void BM_MoveFrame_Posted(benchmark::State& state) {
    run<false>(state, moveFrame, input::NativeRemoteInput::Lane::realtime, "move frame, posted");
}
void BM_MoveFrame_Handled(benchmark::State& state) {
    run<true>(state, moveFrame, input::NativeRemoteInput::Lane::realtime, "move frame, handled by the server");
}
void BM_ClickFrame_Posted(benchmark::State& state) {
    run<false>(state, clickFrame, input::NativeRemoteInput::Lane::reliable, "click frame, posted");
}
void BM_ClickFrame_Handled(benchmark::State& state) {
    run<true>(state, clickFrame, input::NativeRemoteInput::Lane::reliable, "click frame, handled by the server");
}

void BM_MoveFrame_RawXTest(benchmark::State& state) { raw<false>(state, false, "move, raw XTest"); }
void BM_MoveFrame_RawXTestHandled(benchmark::State& state) {
    raw<true>(state, false, "move, raw XTest, handled by the server");
}
void BM_ClickFrame_RawXTest(benchmark::State& state) { raw<false>(state, true, "click, raw XTest"); }
void BM_ClickFrame_RawXTestHandled(benchmark::State& state) {
    raw<true>(state, true, "click, raw XTest, handled by the server");
}

BENCHMARK(BM_MoveFrame_RawXTest)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveFrame_Posted)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveFrame_RawXTestHandled)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveFrame_Handled)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClickFrame_RawXTest)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClickFrame_Posted)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClickFrame_RawXTestHandled)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClickFrame_Handled)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
