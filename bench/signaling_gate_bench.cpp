// Envelopes decoded and passed through the command checks per second: one pointer-move frame with a
// request id never seen before each time (its last twelve hex digits count up), read as an
// InboundFrame and admitted by the CommandGate under a matching session and a fresh timestamp. The
// gate runs in its steady state: the uptime clock moves 1 ms a frame, so about 60,000 ids are
// remembered and one expires for each one added (the argument is the milliseconds a frame: 10 keeps
// about 6,000, which fit in the caches). Side by side in the same run on the same bytes:
// InboundFrame::read alone, simdjson's DOM parser alone (the engine under the strict reader), and
// the gate alone on ids handed to it directly.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "core/clock.h"
#include "protocol/envelope.h"
#include "signaling/command_gate.h"

namespace {

using namespace vantorel;

constexpr const char* kSession = "5d1c0b8e-3f7a-4c2e-9b61-0e4f2a7d8c93";
const std::string kPointerMove =
    R"({"type":"INPUT_MOUSE_MOVE","sessionId":"5d1c0b8e-3f7a-4c2e-9b61-0e4f2a7d8c93","timestamp":"2025-03-14T09:26:53.250Z",)"
    R"("protocolVersion":"0.1.0","sourceRole":"browser","requestId":"b7e2c1a4-0d5f-4e3b-8a96-000000000000",)"
    R"("payload":{"x":0.4821875,"y":0.6134259259259259,"coordinateType":"normalized"}})";
constexpr std::int64_t kSentAt = 1'741'944'413'250;  // the frame's timestamp

// The counter's last twelve hex digits, written over the request id's last group.
class IdCounter {
public:
    explicit IdCounter(const std::string& text) : offset_(text.find("000000000000\"")) {}
    void stamp(char* text) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::uint64_t n = ++count_;
        for (int i = 11; i >= 0; --i, n >>= 4) text[offset_ + i] = kHex[n & 0xf];
    }
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
    std::uint64_t count_ = 0;
};

// Plain virtual time, so the figures measure the gate rather than a clock's lock.
class BenchClock final : public core::Clock {
public:
    std::int64_t wallMillis() const override { return wall; }
    std::int64_t uptimeMillis() const override { return uptime; }
    std::int64_t wall = kSentAt + 500;
    std::int64_t uptime = 1'000'000;
};

void countEnvelopes(benchmark::State& state) {
    vantorel::bench::countRate(state, kPointerMove.size(), "envelopes_per_s");
}

// The path: read the frame, then the gate admits it.
void BM_PointerMove_GatePath(benchmark::State& state) {
    const std::int64_t step = state.range(0);
    std::string text = kPointerMove;
    IdCounter ids(text);
    BenchClock clock;
    signaling::CommandGate gate(clock);
    const std::optional<std::string> session = std::string(kSession);
    for (auto _ : state) {
        ids.stamp(text.data());
        clock.uptime += step;
        auto frame = protocol::InboundFrame::read(text);
        if (!frame || !gate.admits(*frame, session)) {
            state.SkipWithError("frame was not admitted");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.counters["remembered_ids"] = static_cast<double>(gate.rememberedCount());
    countEnvelopes(state);
}

// Reference: the frame read alone.
void BM_PointerMove_FrameRead(benchmark::State& state) {
    std::string text = kPointerMove;
    IdCounter ids(text);
    for (auto _ : state) {
        ids.stamp(text.data());
        auto frame = protocol::InboundFrame::read(text);
        benchmark::DoNotOptimize(frame);
        if (!frame) {
            state.SkipWithError("frame was dropped");
            break;
        }
    }
    countEnvelopes(state);
}

// Reference: simdjson's DOM parser on an already padded copy, reused between frames; builds the tape only.
void BM_PointerMove_RawSimdjsonDom(benchmark::State& state) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(kPointerMove);
    IdCounter ids(kPointerMove);
    for (auto _ : state) {
        ids.stamp(padded.data());
        simdjson::dom::element root;
        const auto error = parser.parse(padded).get(root);
        benchmark::DoNotOptimize(root);
        if (error) {
            state.SkipWithError("simdjson refused the frame");
            break;
        }
    }
    countEnvelopes(state);
}

// Reference: the gate alone, on the fields routing would hand it.
void BM_PointerMove_GateOnly(benchmark::State& state) {
    const std::int64_t step = state.range(0);
    std::string text = kPointerMove;
    IdCounter ids(text);
    const std::string_view id(text.data() + ids.offset() - 24, 36);
    BenchClock clock;
    signaling::CommandGate gate(clock);
    const std::optional<std::string> session = std::string(kSession);
    const protocol::AnyMessage message{protocol::MessageType::inputMouseMove, kSession};
    const signaling::CommandFields fields{id, signaling::CommandTimestamp::of("2025-03-14T09:26:53.250Z"), "browser"};
    for (auto _ : state) {
        ids.stamp(text.data());
        clock.uptime += step;
        if (!gate.isValidCommand(message, fields, session)) {
            state.SkipWithError("command was refused");
            break;
        }
    }
    state.counters["remembered_ids"] = static_cast<double>(gate.rememberedCount());
    countEnvelopes(state);
}

BENCHMARK(BM_PointerMove_GatePath)->Arg(1)->Arg(10);
BENCHMARK(BM_PointerMove_FrameRead);
BENCHMARK(BM_PointerMove_RawSimdjsonDom);
BENCHMARK(BM_PointerMove_GateOnly)->Arg(1)->Arg(10);

}  // namespace

int main(int argc, char** argv) {
    // Gate path and gate alone with ~60,000 (/1) and ~6,000 (/10) request ids remembered.
    vantorel::bench::SideBySideReporter reporter("envelopes_per_s", "pointer-move envelopes per second",
                                                 {{"GatePath/1", "read+gate 60k ids"},
                                                  {"GatePath/10", "read+gate 6k ids"},
                                                  {"FrameRead", "read alone"},
                                                  {"RawSimdjsonDom", "raw simdjson DOM"},
                                                  {"GateOnly/1", "gate alone 60k ids"},
                                                  {"GateOnly/10", "gate alone 6k ids"}},
                                                 3);
    return vantorel::bench::runSideBySide(argc, argv, reporter);
}
