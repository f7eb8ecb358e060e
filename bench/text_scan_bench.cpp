// The scans of outside text on the main thread, on hostile input of 100 KB and 1 MB, each beside a
// plain memchr pass over the same bytes measured in the same run (the ratio is the figure; the
// time per iteration of the 1 MB rows is the other: well under 100 ms):
//
// - the clipboard's readable-text reader on HTML: '<' with no '>', "<!--" with no end;
// - Codex's config.toml reader on a one-line basic string of escaped quotes left open, and on
//   escaped openings of multi-line basic strings (the baseline there reads the file too);
// - a settings file of integers beyond 64 bits changed by the read-modify-write (the baseline
//   reads the file; the way under test also writes it back).
//
//   bench_text_scans [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "clipboard/clipboard_text.h"
#include "integrations/agent_hook_configuration.h"
#include "side_by_side.h"
#include "support/linear_growth.h"

namespace {

using namespace vantorel;
using integrations::AgentHookConfiguration;
namespace fs = std::filesystem;
using vantorel::testing::repeated;

std::string bigIntegers(std::size_t bytes) {
    std::string text = R"({"seeds": [)";
    for (int n = 0; text.size() < bytes; ++n) text += (n ? ", " : "") + std::to_string(100000 + n) + "12345678901234567890";
    return text + "]}";
}

// A home of its own for the files the readers read.
const fs::path& home() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/vt-bench-text-XXXXXX";
        return fs::path(::mkdtemp(pattern));
    }();
    return folder;
}

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The baseline: one pass over the bytes for a byte they do not hold.
std::size_t memchrPass(const std::string& bytes) {
    return std::memchr(bytes.data(), '\x01', bytes.size()) == nullptr ? bytes.size() : 0;
}

void html(benchmark::State& state, const std::string& text, bool baseline) {
    for (auto _ : state) {
        if (baseline) benchmark::DoNotOptimize(memchrPass(text));
        else benchmark::DoNotOptimize(clipboard::readableHtmlText(text));
    }
    bench::countRate(state, text.size(), "per_second");
}

void toml(benchmark::State& state, const std::string& text, bool baseline) {
    AgentHookConfiguration configuration{home() / "toml", {}};
    const auto file = configuration.codexFolder() / "config.toml";
    writeFile(file, text);
    for (auto _ : state) {
        if (baseline) {
            const auto bytes = AgentHookConfiguration::fileData(file);
            benchmark::DoNotOptimize(memchrPass(**bytes));
        } else {
            const auto settings = configuration.codexHookSettings();
            if (!settings) state.SkipWithError("the reader refused the file");
            benchmark::DoNotOptimize(settings);
        }
    }
    bench::countRate(state, text.size(), "per_second");
}

void settings(benchmark::State& state, const std::string& text, bool baseline) {
    const auto file = home() / "settings" / "settings.json";
    writeFile(file, text);
    int value = 0;
    for (auto _ : state) {
        if (baseline) {
            const auto bytes = AgentHookConfiguration::fileData(file);
            benchmark::DoNotOptimize(memchrPass(**bytes));
        } else {
            // A change each time, so that the file is written each time.
            const auto changed = AgentHookConfiguration::update(file, [&](core::json::Node& root) {
                root["k"] = core::json::Node(static_cast<std::int64_t>(++value));
                return AgentHookConfiguration::Result<void>{};
            });
            if (!changed) state.SkipWithError("the change was refused");
        }
    }
    bench::countRate(state, text.size(), "per_second");
}

void registerPair(const std::string& input, void (*way)(benchmark::State&, const std::string&, bool),
                  const std::string& text) {
    benchmark::RegisterBenchmark(("BM_" + input + "_Scan").c_str(), [way, text](benchmark::State& s) { way(s, text, false); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_" + input + "_Memchr").c_str(), [way, text](benchmark::State& s) { way(s, text, true); })
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [suffix, bytes] : {std::pair{"100K", 100'000}, std::pair{"1M", 1'000'000}}) {
        const std::string size(suffix);
        registerPair("HtmlLt" + size, &html, repeated("<", bytes));
        registerPair("HtmlCmt" + size, &html, repeated("<!--", bytes));
        registerPair("TomlStr" + size, &toml, "notes = " + repeated("\"\\", bytes) + "\n");
        registerPair("TomlMulti" + size, &toml, "notes = " + repeated("\\\"\"\"\n", bytes) + "\n");
        registerPair("BigInts" + size, &settings, bigIntegers(bytes));
    }
    vantorel::bench::SideBySideReporter reporter("per_second", "inputs per second",
                                                 {{"Scan", "scan"}, {"Memchr", "memchr pass"}}, 1);
    const int result = vantorel::bench::runSideBySide(argc, argv, reporter);
    std::error_code ignored;
    fs::remove_all(home(), ignored);
    return result;
}
