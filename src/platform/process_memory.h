#pragma once
// The resident memory of this process.

#include <cstdint>
#include <optional>

namespace vantorel::platform {

class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;
    // Resident bytes; none when they cannot be read.
    virtual std::optional<uint64_t> residentBytes() = 0;
};

}  // namespace vantorel::platform
