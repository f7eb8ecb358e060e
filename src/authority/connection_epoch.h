#pragma once

#include <cstdint>
#include <string>

namespace vantorel::authority {

// One control-plane connection of the device: its sequence (1 ... 2^53 - 1) and its id, the
// decimal sequence, ":" and an upper-case UUID text.
struct ConnectionEpoch {
    int64_t sequence = 0;
    std::string id;

    bool operator==(const ConnectionEpoch&) const = default;
};

}  // namespace vantorel::authority
