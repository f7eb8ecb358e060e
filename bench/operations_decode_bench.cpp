// Typed-operation decodes per second for a typical "keep-awake:set" command: the parameters
// decoder alone (size, strict parse, scalar check, credential screen, schema)
// and the whole command (payload record, then its parameters), each beside two references on the
// same bytes in the same run: the strict reader alone (core::json::parseObject) and simdjson's DOM
// parser alone (the engine under the strict reader).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "core/json.h"
#include "operations/native_operation_execute.h"
#include "protocol/native_typed_operation.h"

namespace {

using namespace vantorel::operations;
using namespace vantorel::protocol;

const std::string kKeepAwakeParameters =
    R"({"enabled":true,"durationMinutes":120,"clamshell":false,"preventDisplaySleep":true,"dimWhenIdle":true,)"
    R"("dimIdleThresholdSeconds":300})";

std::string commandFrame() {
    std::string escaped;
    for (const char c : kKeepAwakeParameters) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    return R"({"deviceEpoch":"3:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D",)"
           R"("binding":{"operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc","accountId":"acct-1",)"
           R"("deviceId":"3c9a6e1f-8b2d-4f7a-a5c0-7e1d2b9f4a68","actor":"agent","holder":"holder-1",)"
           R"("action":"keep-awake:set","parametersHash":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},)"
           R"("command":{"claimId":"claim-5d1c0b8e","revision":7,"token":"b7e2c1a40d5f4e3b8a962c7f1e4d9b05",)"
           R"("holder":"holder-1","action":"keep-awake:set","operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",)"
           R"("parametersJson":")" +
           escaped + R"("}})";
}

const std::string& commandText() {
    static const std::string text = commandFrame();
    return text;
}

void countDecodes(benchmark::State& state, const std::string& text) {
    vantorel::bench::countRate(state, text.size(), "decodes_per_s");
}

void BM_Parameters_Decode(benchmark::State& state) {
    for (auto _ : state) {
        auto operation = NativeTypedOperation::decode("keep-awake:set", kKeepAwakeParameters);
        benchmark::DoNotOptimize(operation);
        if (!operation) {
            state.SkipWithError("parameters were refused");
            break;
        }
    }
    countDecodes(state, kKeepAwakeParameters);
}

// The payload record, then the parameters it carries.
void BM_Command_Decode(benchmark::State& state) {
    const std::string& text = commandText();
    for (auto _ : state) {
        auto execute = NativeOperationExecute::fromJson(text);
        if (!execute) {
            state.SkipWithError("command did not decode");
            break;
        }
        auto operation = NativeTypedOperation::decode(execute->command.action, execute->command.parametersJson);
        benchmark::DoNotOptimize(operation);
        if (!operation) {
            state.SkipWithError("parameters were refused");
            break;
        }
    }
    countDecodes(state, text);
}

void rawSimdjson(benchmark::State& state, const std::string& text) {
    vantorel::bench::rawSimdjsonDom(state, text, "decodes_per_s");
}

// Reference: the strict reader alone, as every decode starts with it.
void strictReader(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto document = vantorel::core::json::parseObject(text, {65'536, 256});
        benchmark::DoNotOptimize(document);
        if (!document) {
            state.SkipWithError("the strict reader refused the text");
            break;
        }
    }
    countDecodes(state, text);
}

void BM_Parameters_StrictReader(benchmark::State& s) { strictReader(s, kKeepAwakeParameters); }
void BM_Command_StrictReader(benchmark::State& s) { strictReader(s, commandText()); }
void BM_Parameters_RawSimdjsonDom(benchmark::State& s) { rawSimdjson(s, kKeepAwakeParameters); }
void BM_Command_RawSimdjsonDom(benchmark::State& s) { rawSimdjson(s, commandText()); }
BENCHMARK(BM_Parameters_Decode);
BENCHMARK(BM_Parameters_StrictReader);
BENCHMARK(BM_Parameters_RawSimdjsonDom);
BENCHMARK(BM_Command_Decode);
BENCHMARK(BM_Command_StrictReader);
BENCHMARK(BM_Command_RawSimdjsonDom);

}  // namespace

int main(int argc, char** argv) {
    vantorel::bench::SideBySideReporter reporter(
        "decodes_per_s", "\"keep-awake:set\" decodes per second",
        {{"Decode", "decode"}, {"StrictReader", "strict reader"}, {"RawSimdjsonDom", "raw simdjson DOM"}}, 2);
    return vantorel::bench::runSideBySide(argc, argv, reporter);
}
