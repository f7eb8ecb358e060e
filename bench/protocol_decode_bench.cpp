// Envelopes decoded per second: the receive path of one text frame, side by side with references
// measured in the same run on the same bytes: simdjson's DOM parser alone (the engine under the strict
// reader) and nlohmann::json::parse (the engine the receive path used before). For the pointer move
// the path is the router's from the text to the handler: the strict read with its first-pass view,
// then the router's own steps, the inbound wire policy with the entry's gate (remote input's strict
// decoding) and the routing table's dispatch (the envelope with its payload, the owner, the request
// bound to the connection, the handler), with the command checks left out (they have their own
// bench, bench_signaling_gate). The row "MouseMoveRead" times the
// same frame read and decoded alone (the plain read of a string with no room after it, then the
// envelope with its payload), beside its own raw simdjson time. The telemetry frame is read and
// decoded whole.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "core/scheduler.h"
#include "input/native_remote_input.h"
#include "protocol/records.h"
#include "signaling/connection_authority.h"
#include "signaling/signaling_router.h"
#include "signaling/signaling_service.h"

namespace {

using namespace vantorel::protocol;

const std::string kMouseMove =
    R"({"type":"INPUT_MOUSE_MOVE","sessionId":"5d1c0b8e-3f7a-4c2e-9b61-0e4f2a7d8c93","timestamp":"2025-03-14T09:26:53.250Z",)"
    R"("protocolVersion":"0.1.0","sourceRole":"browser","requestId":"b7e2c1a4-0d5f-4e3b-8a96-2c7f1e4d9b05",)"
    R"("payload":{"x":0.4821875,"y":0.6134259259259259,"coordinateType":"normalized"}})";

std::string telemetryFrame() {
    const std::string task =
        R"({"taskId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","status":"scheduled","firesAt":"2025-03-14T09:36:53Z",)"
        R"("remainingSeconds":0,"hint":"Check the deploy","appName":"Terminal","uid":"user-1","chatRoomId":"room-9",)"
        R"("client":"chat"})";
    const std::string window =
        R"({"windowFingerprint":"fp-1","windowTitle":"Build — main","normalizedTitle":"build main",)"
        R"("lastSeenAt":"2025-03-14T09:26:50.125Z","isActive":true,"windowId":4127,"configurationVersion":"0f1e2d3c"})";
    const std::string app =
        R"({"appName":"Xcode","bundleId":"com.example.xcode","state":"computing","activityScore":72,)"
        R"("averageActivityScore":55,"confidence":0.75,"attentionRequired":"none","cpuPercent":93.5,)"
        R"("netBytesPerSec":1250.5,"diskBytesPerSec":4096.0,"monitorKind":"build","stateChangedAt":"2025-03-14T09:20:00.000Z",)"
        R"("sessionId":"sess-1","track":true,"anchorWindowTitle":"Build","currentWindowTitle":"Build — main",)"
        R"("windowContexts":[)" + window + "," + window + R"(],"configurationVersion":"abc123"})";
    return R"({"type":"DEVICE_TELEMETRY","sessionId":"5d1c0b8e-3f7a-4c2e-9b61-0e4f2a7d8c93",)"
           R"("timestamp":"2025-03-14T09:26:53Z","protocolVersion":"0.1.0","sourceRole":"agent","payload":{)"
           R"("deviceId":"3c9a6e1f-8b2d-4f7a-a5c0-7e1d2b9f4a68","status":"online","systemInfo":{"batteryLevel":80,)"
           R"("isPluggedIn":true,"isCharging":false,"screenLocked":false,"caffeineActive":true,)"
           R"("caffeineExpiresAt":"2025-03-14T11:26:53Z","caffeineClamshell":false,"caffeineClamshellRequested":false,)"
           R"("caffeinePreventDisplaySleep":true,"volume":35,"isMuted":false,"hasAdminPermission":true,)"
           R"("screenRecordingPermission":"granted","accessibilityPermission":"granted","fullDiskAccessPermission":"missing",)"
           R"("scheduledTasks":[)" + task + "," + task + R"(],"timezone":"Europe/Madrid","utcOffset":3600,)"
           R"("localTime":"2025-03-14T10:26:53.125+01:00","isLaptop":true,"bookmarkedFolders":["/home/o/Documents",)"
           R"("/home/o/Projects"],"dimWhenIdleEnabled":true,"dimWhenIdleStatus":"waiting_for_idle","dimModeActive":false,)"
           R"("dimPausedByAudio":false,"audioPlaying":false,"dimIdleThresholdSeconds":300,"screenBrightness":0.625,)"
           R"("thermalState":"nominal","monitoredApps":[)" + app + R"(],"mcpActivityRevision":"rev-3"}}})";
}

const std::string& telemetryText() {
    static const std::string text = telemetryFrame();
    return text;
}

void countEnvelopes(benchmark::State& state, const std::string& text) {
    vantorel::bench::countRate(state, text.size(), "envelopes_per_s");
}

// The receive path: InboundFrame::read, then decode<P>().
template <typename Payload>
void receivePath(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto frame = InboundFrame::read(text);
        if (!frame) {
            state.SkipWithError("frame was dropped");
            break;
        }
        auto envelope = frame->decode<Payload>();
        benchmark::DoNotOptimize(envelope);
        if (!envelope) {
            state.SkipWithError("frame did not decode");
            break;
        }
    }
    countEnvelopes(state, text);
}

// What the pointer move reaches: its payload and its request, kept from being optimised away.
struct PointerSink {
    void inputMouseMove(const InputMouseMovePayload& payload, const vantorel::signaling::Request& request) {
        benchmark::DoNotOptimize(payload);
        benchmark::DoNotOptimize(request);
        ++moves;
    }
    std::uint64_t moves = 0;
};

// A connection, its authority and its routing, with the pointer move's entry as the coordinator
// registers it; made once for every run.
struct PointerRoute {
    static constexpr std::int64_t kNow = 1'741'944'413'750;  // half a second after the frame's timestamp

    PointerRoute() {
        clock.setWall(kNow);
        connection.setSessionId("5d1c0b8e-3f7a-4c2e-9b61-0e4f2a7d8c93");
        router.remoteInput(MessageType::inputMouseMove, vantorel::input::NativeRemoteInput::acceptsSignaling, sink,
                           &PointerSink::inputMouseMove);
    }
    static PointerRoute& shared() {
        static PointerRoute route;
        return route;
    }

    vantorel::core::ManualClock clock;
    vantorel::core::ManualScheduler scheduler{clock};
    vantorel::signaling::SignalingService connection{vantorel::signaling::SignalingService::Dependencies{
        vantorel::config::Config::fromMap({{"SIGNALING_URL", "ws://127.0.0.1:3001/ws"}}), scheduler, {}, nullptr, {}}};
    vantorel::signaling::ConnectionAuthority authority{connection};
    vantorel::signaling::SignalingRouter router{connection, authority};
    std::shared_ptr<PointerSink> sink = std::make_shared<PointerSink>();
};

// The router's path for a remote-input frame up to its handler: the text as the socket hands it
// over (with room for the reader's read-ahead), read, the router's arrival steps and its table's
// dispatch.
void pointerMovePath(benchmark::State& state, const std::string& frameText) {
    auto& route = PointerRoute::shared();
    constexpr std::int64_t kNow = PointerRoute::kNow;
    const std::uint64_t before = route.sink->moves;
    const auto text = vantorel::core::json::withReadAhead(frameText);
    for (auto _ : state) {
        auto frame = InboundFrame::read(text);
        if (!frame) {
            state.SkipWithError("frame was dropped");
            break;
        }
        if (!route.router.acceptsArrival(*frame, kNow)) {
            state.SkipWithError("frame was refused");
            break;
        }
        route.router.dispatch(*frame, text, kNow);
    }
    if (route.sink->moves - before != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("a move did not arrive");
    countEnvelopes(state, frameText);
}

void rawSimdjson(benchmark::State& state, const std::string& text) {
    vantorel::bench::rawSimdjsonDom(state, text, "envelopes_per_s");
}

// Reference: the previous engine, building (and freeing) its tree.
void rawNlohmann(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    countEnvelopes(state, text);
}

void BM_MouseMove_ReceivePath(benchmark::State& s) { pointerMovePath(s, kMouseMove); }
void BM_MouseMove_RawSimdjsonDom(benchmark::State& s) { rawSimdjson(s, kMouseMove); }
void BM_MouseMove_RawNlohmannParse(benchmark::State& s) { rawNlohmann(s, kMouseMove); }
void BM_MouseMoveRead_ReceivePath(benchmark::State& s) { receivePath<InputMouseMovePayload>(s, kMouseMove); }
void BM_MouseMoveRead_RawSimdjsonDom(benchmark::State& s) { rawSimdjson(s, kMouseMove); }
void BM_MouseMoveRead_RawNlohmannParse(benchmark::State& s) { rawNlohmann(s, kMouseMove); }
void BM_Telemetry_ReceivePath(benchmark::State& s) { receivePath<DeviceTelemetryPayload>(s, telemetryText()); }
void BM_Telemetry_RawSimdjsonDom(benchmark::State& s) { rawSimdjson(s, telemetryText()); }
void BM_Telemetry_RawNlohmannParse(benchmark::State& s) { rawNlohmann(s, telemetryText()); }
BENCHMARK(BM_MouseMove_ReceivePath);
BENCHMARK(BM_MouseMove_RawSimdjsonDom);
BENCHMARK(BM_MouseMove_RawNlohmannParse);
BENCHMARK(BM_MouseMoveRead_ReceivePath);
BENCHMARK(BM_MouseMoveRead_RawSimdjsonDom);
BENCHMARK(BM_MouseMoveRead_RawNlohmannParse);
BENCHMARK(BM_Telemetry_ReceivePath);
BENCHMARK(BM_Telemetry_RawSimdjsonDom);
BENCHMARK(BM_Telemetry_RawNlohmannParse);

}  // namespace

int main(int argc, char** argv) {
    vantorel::bench::SideBySideReporter reporter(
        "envelopes_per_s", "envelopes per second",
        {{"ReceivePath", "receive path"}, {"RawSimdjsonDom", "raw simdjson DOM"}, {"RawNlohmannParse", "raw nlohmann"}},
        1);
    return vantorel::bench::runSideBySide(argc, argv, reporter);
}
