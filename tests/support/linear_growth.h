#pragma once
// Whether work grows linearly with its input: the calling thread's processor time on an input ten
// times larger over that on the smaller one, the least of a few runs each. Linear work gives about
// 10 and quadratic work about 100; a test allows a factor far from both, so neither a busy machine
// (processor time, not wall time, and the least of the runs) nor caches decide.

#include <time.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

namespace vantorel::testing {

inline double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The least processor time of up to `runs` calls; a call slower than `budget` seconds ends the
// runs (work that is far too slow need not be timed again).
inline double leastSeconds(const std::function<void()>& work, int runs = 5, double budget = 2.0) {
    double least = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        const double start = threadSeconds();
        work();
        least = std::min(least, threadSeconds() - start);
        if (least > budget) break;
    }
    return least;
}

// Time of `work` on `large` over its time on `small`; infinite when the small input alone takes
// longer than the budget.
inline double growth(const std::function<void(const std::string&)>& work, const std::string& small,
                     const std::string& large, double budget = 2.0) {
    const double smallTime = leastSeconds([&] { work(small); }, 5, budget);
    if (smallTime > budget) return std::numeric_limits<double>::infinity();
    const double largeTime = leastSeconds([&] { work(large); }, 5, budget * 10);
    return largeTime / std::max(smallTime, 1e-7);
}

// A text of `bytes` bytes made of `unit` repeated (the last copy cut).
inline std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// The factor a linear scan stays under: ten times the input, with room for caches and noise.
inline constexpr double kLinearGrowth = 30.0;

}  // namespace vantorel::testing
