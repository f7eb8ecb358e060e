#pragma once

#include "platform/process_memory.h"

namespace vantorel::platform {

class FakeProcessMemory final : public ProcessMemory {
public:
    std::optional<uint64_t> residentBytes() override {
        ++reads;
        return resident;
    }

    std::optional<uint64_t> resident = 100ull << 20;
    int reads = 0;
};

}  // namespace vantorel::platform
