#include "platform/linux/linux_memory_pressure.h"

#include <charconv>
#include <string>

#include "core/scheduler.h"
#include "platform/linux/proc_files.h"

namespace vantorel::platform {

namespace {

// The avg10 value of the line that starts with `kind` ("some" or "full").
std::optional<double> average10(std::string_view text, std::string_view kind) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, kind.size()) != kind || line.size() == kind.size() || line[kind.size()] != ' ') continue;
        const size_t at = line.find(" avg10=");
        if (at == std::string_view::npos) return std::nullopt;
        const char* begin = line.data() + at + 7;
        const char* stop = line.data() + line.size();
        double value = 0;
        const auto [next, error] = std::from_chars(begin, stop, value);
        if (error != std::errc() || next == begin || value < 0 || value > 100) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

class Polling final : public MemoryPressureSubscription {
public:
    Polling(core::Scheduler& scheduler, std::filesystem::path file, std::function<void(MemoryPressureEvent)> handler)
        : file_(std::move(file)), handler_(std::move(handler)) {
        // One repeating timer of whole seconds: its reads share the idle process's wake-up on the
        // second instead of waking it at a phase of their own.
        timer_ = scheduler.callEvery(LinuxMemoryPressure::kPollInterval, [this] { poll(); });
    }
    ~Polling() override { timer_.cancel(); }

private:
    void poll() {
        // Two short lines.
        const auto text = proc::readSmallFile(file_, 4096);
        if (!text) return;
        const auto level = LinuxMemoryPressure::levelOf(*text, level_);
        if (!level || *level == level_) return;
        level_ = *level;
        handler_(level_);
    }

    std::filesystem::path file_;
    std::function<void(MemoryPressureEvent)> handler_;
    MemoryPressureEvent level_ = MemoryPressureEvent::normal;
    core::TimerHandle timer_;
};

class Silent final : public MemoryPressureSubscription {};

}  // namespace

std::optional<MemoryPressureEvent> LinuxMemoryPressure::levelOf(std::string_view text, MemoryPressureEvent previous) {
    const auto some = average10(text, "some");
    if (!some) return std::nullopt;
    const auto full = average10(text, "full");  // absent on some kernels
    if (full && *full >= 10.0) return MemoryPressureEvent::critical;
    if (*some >= 10.0) return MemoryPressureEvent::warning;
    if (*some < 5.0) return MemoryPressureEvent::normal;
    return previous;
}

std::unique_ptr<MemoryPressureSubscription> LinuxMemoryPressure::subscribe(
    std::function<void(MemoryPressureEvent)> handler) {
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) return std::make_unique<Silent>();
    return std::make_unique<Polling>(scheduler_, file_, std::move(handler));
}

}  // namespace vantorel::platform
