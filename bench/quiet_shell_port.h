// The view benches measure the views, not the agent behind them: they run on a shell port that does
// nothing.
#pragma once

#include <algorithm>
#include <vector>

#include "support/quiet_shell_port.h"

namespace vantorel::bench {

using QuietShellPort = testing::QuietShellPort;

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace vantorel::bench
