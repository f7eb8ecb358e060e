#pragma once
// CaptureService: streams one whole display into the video source of the viewer's peer session,
// restarts the stream after transient errors, watches frames and memory, and yields to memory
// pressure. Operations run on the main thread; frames arrive on the capturer's thread and pass
// through the mutex-guarded state block only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/scheduler.h"
#include "media/video_frame_sink.h"
#include "platform/display_capture.h"
#include "platform/memory_pressure.h"
#include "platform/process_memory.h"

namespace vantorel::media {

class CaptureService {
public:
    enum class MemoryPressureLevel { normal, warning, critical };

    static constexpr std::chrono::milliseconds kMinRestartInterval{3000};
    static constexpr int kMaxCaptureRestartAttempts = 5;
    static constexpr uint64_t kMaxProcessMemoryMB = 512;
    static constexpr std::chrono::milliseconds kFrameWatchdogInterval{5000};
    static constexpr std::chrono::milliseconds kFrameStallLimit{10000};
    static constexpr std::chrono::milliseconds kMemoryWatchdogInterval{10000};
    // How long the one retry of a failed stop may take before the stop is counted as settled.
    static constexpr std::chrono::milliseconds kStopRetryLimit{5000};

    // `memory` and `pressure` may be null: no watchdog reading (0 MiB), no pressure reports.
    CaptureService(core::Scheduler& scheduler, std::shared_ptr<platform::DisplayCapture> capture,
                   std::shared_ptr<platform::ProcessMemory> memory, std::shared_ptr<platform::MemoryPressure> pressure);
    ~CaptureService();
    CaptureService(const CaptureService&) = delete;
    CaptureService& operator=(const CaptureService&) = delete;

    // A new video source from the factory, replacing the previous one; re-creates the pressure monitor.
    std::shared_ptr<VideoFrameSink> prepareVideoSource(const VideoSourceFactory& factory);
    void setupMemoryPressureMonitor();
    void startCaptureIfNeeded();
    // No display: the first (primary) display.
    void startCapture(std::optional<uint32_t> displayID);
    platform::CaptureConfiguration configuration(const platform::CaptureDisplay& display);
    void markLegacyStartFailed(const std::string& generation);
    void switchToDisplay(uint32_t displayID);
    void stopCapture();

    void startFrameWatchdog();
    void stopFrameWatchdog();
    void startMemoryWatchdog();
    void stopMemoryWatchdog();

    // A stream of this service stopped on its own (main thread).
    void streamDidStopWithError(const platform::CaptureStream& stream, const platform::CaptureError& error);

    // Any thread.
    std::optional<uint32_t> currentDisplayID() const;
    std::optional<uint32_t> getActiveDisplayID() const { return currentDisplayID(); }
    // The generation of a live stream that has delivered a frame; none otherwise.
    std::optional<std::string> liveGeneration() const;

    // Set once by the coordinator before any capture runs; called on the main thread.
    void setOnCriticalMemoryPressure(std::function<void()> callback) { onCriticalMemoryPressure_ = std::move(callback); }

    int captureRestartAttempts() const { return captureRestartAttempts_; }
    MemoryPressureLevel memoryPressureLevel() const { return memoryPressureLevel_; }
    // Stops asked of streams whose completion has not settled yet.
    int pendingStops() const;
    // No protected capture is running or stopping, so held input may be released. No protected
    // stream is ever started here: quiescent unless a stop is still in flight. Any thread.
    bool protectedCaptureIsQuiescent() const { return pendingStops() == 0; }
    bool isStartRequested() const;
    bool hasFrameWatchdog() const { return frameWatchdog_.isActive(); }
    bool hasMemoryWatchdog() const { return memoryWatchdog_.isActive(); }

private:
    struct State;
    class StreamDelegate;

    void continueStart(const std::string& generation, std::optional<uint32_t> displayID,
                       std::optional<std::vector<platform::CaptureDisplay>> displays,
                       std::optional<platform::CaptureError> error);
    void finishStart(const std::string& generation, const std::weak_ptr<platform::CaptureStream>& stream,
                     const platform::CaptureDisplay& display, std::optional<platform::CaptureError> error);
    void deferStart(std::optional<uint32_t> displayID, std::chrono::milliseconds delay);
    void requestStop(std::shared_ptr<platform::CaptureStream> stream);
    void settleStop();
    void scheduleRestart(const std::string& generation, const platform::CaptureStream* stream,
                         const platform::CaptureError& error);
    void armFrameWatchdog();
    void armMemoryWatchdog();
    void frameWatchdogTick();
    void memoryWatchdogTick();
    void handleMemoryPressure(platform::MemoryPressureEvent event);
    void callOnCriticalMemoryPressure();

    core::Scheduler& scheduler_;
    std::shared_ptr<platform::DisplayCapture> capture_;
    std::shared_ptr<platform::ProcessMemory> memory_;
    std::shared_ptr<platform::MemoryPressure> pressure_;
    std::shared_ptr<State> state_;

    // Main thread only.
    core::TimerHandle frameWatchdog_;
    core::TimerHandle memoryWatchdog_;
    core::TimerHandle deferredStart_;
    int captureRestartAttempts_ = 0;
    MemoryPressureLevel memoryPressureLevel_ = MemoryPressureLevel::normal;
    std::unique_ptr<platform::MemoryPressureSubscription> memoryPressureSource_;
    std::function<void()> onCriticalMemoryPressure_;
    std::optional<int64_t> lastCaptureStartTime_;  // uptime milliseconds
    core::Liveness liveness_;
};

}  // namespace vantorel::media
