#pragma once

#include <filesystem>

#include "platform/process_memory.h"

namespace vantorel::platform {

// The second field of /proc/self/statm (resident pages) times the page size.
class LinuxProcessMemory final : public ProcessMemory {
public:
    explicit LinuxProcessMemory(std::filesystem::path statm = "/proc/self/statm") : statm_(std::move(statm)) {}
    std::optional<uint64_t> residentBytes() override;

private:
    std::filesystem::path statm_;
};

}  // namespace vantorel::platform
