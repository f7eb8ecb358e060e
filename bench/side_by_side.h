#pragma once
// Benchmarks named BM_<Input>_<Way> that set one rate counter. After the usual table, one line per
// input with the rate of each way side by side: the machine is shared and noisy, so the ratio
// between ways measured in the same run is the figure.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::bench {

// Items, bytes and the rate counter `counter` for one text of `bytes` per iteration.
inline void countRate(benchmark::State& state, std::size_t bytes, const char* counter) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters[counter] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The baseline every parse is compared with: simdjson's DOM parser on an already padded copy,
// reused between iterations; it builds the tape only.
inline void rawSimdjsonDom(benchmark::State& state, const std::string& text, const char* counter) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    for (auto _ : state) {
        simdjson::dom::element root;
        const auto error = parser.parse(padded).get(root);
        benchmark::DoNotOptimize(root);
        if (error) {
            state.SkipWithError("simdjson refused the text");
            break;
        }
    }
    countRate(state, text.size(), counter);
}

struct Column {
    const char* way;      // the <Way> part of the benchmark name, e.g. "ReceivePath" or "GatePath/1"
    const char* heading;  // printed above the column
};

class SideBySideReporter : public benchmark::ConsoleReporter {
public:
    // `ratioOf`: the column whose time is compared with the first column's (-1: no ratio column).
    SideBySideReporter(std::string counter, std::string title, std::vector<Column> columns, int ratioOf = -1)
        : counter_(std::move(counter)), title_(std::move(title)), columns_(std::move(columns)), ratioOf_(ratioOf) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const auto split = name.find('_', 3);
            const auto counter = run.counters.find(counter_);
            if (!name.starts_with("BM_") || split == std::string::npos || counter == run.counters.end()) continue;
            rates_[name.substr(3, split - 3)][name.substr(split + 1)].push_back(counter->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%s (same run, same bytes):\n%-12s", title_.c_str(), "input");
        for (const auto& column : columns_) std::printf(" %20s", column.heading);
        if (ratioOf_ > 0) std::printf("   time of %s / %s", columns_.front().heading, columns_[size_t(ratioOf_)].heading);
        std::printf("\n");
        for (const auto& [input, rates] : rates_) {
            std::printf("%-12s", input.c_str());
            for (const auto& column : columns_) std::printf(" %20.0f", value(rates, column.way));
            if (ratioOf_ > 0) {
                const double first = value(rates, columns_.front().way);
                std::printf("   %.2fx", first > 0 ? value(rates, columns_[size_t(ratioOf_)].way) / first : 0.0);
            }
            std::printf("\n");
        }
    }

private:
    // The median over repetitions (--benchmark_repetitions, best with random interleaving), so
    // one phase slowed by a neighbour does not decide the ratio.
    static double value(const std::map<std::string, std::vector<double>>& rates, const std::string& way) {
        const auto it = rates.find(way);
        if (it == rates.end() || it->second.empty()) return 0.0;
        std::vector<double> sorted = it->second;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    const std::string counter_;
    const std::string title_;
    const std::vector<Column> columns_;
    const int ratioOf_;
    std::map<std::string, std::map<std::string, std::vector<double>>> rates_;
};

// The main() of a side-by-side benchmark. Each way runs five times in shuffled order and the
// medians are compared: one phase slowed by a neighbour on the shared cores would otherwise decide
// the ratio. Flags given on the command line come later and win.
inline int runSideBySide(int argc, char** argv, SideBySideReporter& reporter) {
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), {repetitions, interleaving});
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vantorel::bench
