#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/memory_pressure.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

// Pressure stall information of the kernel (/proc/pressure/memory), read every two seconds on the
// main thread. The ten-second averages decide: "full" at 10% or more is critical, "some" at 10% or
// more a warning, and "some" under 5% is normal again (in between the level stays). Without the
// file (an older kernel, a container that hides it) nothing is ever reported.
class LinuxMemoryPressure final : public MemoryPressure {
public:
    static constexpr std::chrono::milliseconds kPollInterval{2000};

    explicit LinuxMemoryPressure(core::Scheduler& scheduler, std::filesystem::path file = "/proc/pressure/memory")
        : scheduler_(scheduler), file_(std::move(file)) {}
    std::unique_ptr<MemoryPressureSubscription> subscribe(std::function<void(MemoryPressureEvent)> handler) override;

    // The level the file's text gives after `previous`; none when the text cannot be read.
    static std::optional<MemoryPressureEvent> levelOf(std::string_view text, MemoryPressureEvent previous);

private:
    core::Scheduler& scheduler_;
    std::filesystem::path file_;
};

}  // namespace vantorel::platform
