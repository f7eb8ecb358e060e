#pragma once
// CaptureService: streams one whole display into the video source of the viewer's peer session,
// restarts the stream after transient errors, watches frames and memory, and yields to memory
// pressure. Operations run on the main thread; frames arrive on the capturer's thread and pass
// through the mutex-guarded state block only.

#include <QCoroTask>
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.h"
#include "core/expected.h"
#include "core/scheduler.h"
#include "media/native_human_capture.h"
#include "media/video_frame_sink.h"
#include "platform/display_capture.h"
#include "platform/memory_pressure.h"
#include "platform/process_memory.h"
#include "protocol/input_payloads.h"
#include "protocol/show_app.h"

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
    bool isStartRequested() const;
    bool hasFrameWatchdog() const { return frameWatchdog_.isActive(); }
    bool hasMemoryWatchdog() const { return memoryWatchdog_.isActive(); }

    // ---- Live display following (capture_follow.cpp) ----
    static constexpr std::chrono::milliseconds kFollowDeadline{3000};
    static constexpr std::chrono::milliseconds kFollowPollInterval{50};
    // Why a follow ended without a display: a show error (displayChanged, streamChanged), an update
    // the capturer refused (its error), the caller's cancellation, or the caller's own error from
    // `validate`, passed through unchanged.
    struct FollowFailure {
        enum class Kind : std::uint8_t { show, capture, cancelled, caller };
        Kind kind = Kind::show;
        protocol::ShowAppError show = protocol::ShowAppError::streamChanged;
        platform::CaptureError capture;
        std::any cause;
        static FollowFailure of(protocol::ShowAppError error) { return {Kind::show, error, {}, {}}; }
        bool is(protocol::ShowAppError error) const { return kind == Kind::show && show == error; }
    };
    using FollowResult = core::Expected<uint32_t, FollowFailure>;
    // The caller's check of its target; its error is handed back as it is.
    using FollowValidate = std::function<core::Expected<void, std::any>()>;
    // Moves the live stream of `generation` to the display without restarting it (a new output size,
    // then a new source display), within 3 s, calling `validate` at every step; answers the display
    // now captured. Main thread; waits on the scheduler.
    QCoro::Task<FollowResult> followLiveDisplay(uint32_t displayID, std::string generation, FollowValidate validate,
                                                std::shared_ptr<core::Cancellation> cancellation = {});
    bool isFollowingDisplay() const { return displayUpdate_.has_value(); }

    // ---- Protected capture (capture_protected.cpp) ----
    using ProtectedPermit = std::function<void(const protocol::NativeHumanPeerContext& context,
                                               std::string_view action, const NativeHumanCaptureIO::Body& body)>;
    using ProtectedCurrent = std::function<bool(const protocol::NativeHumanPeerContext& context)>;
    using ProtectedStatus = std::function<void(const protocol::NativeHumanPeerContext& context, bool running)>;
    // Installs a new protected-capture controller whose streams are made here, on the video source.
    void configureProtectedCapture(ProtectedPermit permit, ProtectedCurrent current, ProtectedStatus status);
    // Neither kind of capture is running or stopping: the controller holds neither a request nor
    // an entry, no stream is held, and every stop asked has settled. Main thread.
    bool protectedCaptureIsQuiescent() const;
    // The controller holds a request or an entry. Main thread.
    bool protectedCaptureBusy() const;
    const std::shared_ptr<NativeHumanCaptureController>& protectedController() const { return protectedController_; }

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

    // Live display following and protected capture (capture_follow.cpp, capture_protected.cpp).
    struct MoveBox;
    struct DisplayUpdate {
        std::string generation;
        std::string id;
    };
    QCoro::Task<> moveDisplay(uint32_t target, uint32_t current, std::shared_ptr<platform::CaptureStream> stream,
                              std::string generation, std::string id, FollowValidate validate,
                              std::shared_ptr<MoveBox> box, core::LivenessToken token);
    QCoro::Task<> undoMove(std::shared_ptr<platform::CaptureStream> stream, platform::CaptureDisplay old,
                           std::string generation, core::LivenessToken token);
    // Short views of the state block.
    std::pair<std::shared_ptr<platform::CaptureStream>, std::optional<uint32_t>> streamAndDisplay() const;
    bool commitDisplay(const platform::CaptureStream* stream, const std::string& generation, uint32_t display);
    std::shared_ptr<VideoFrameSink> videoSource() const;
    bool holdsStream() const;
    void setCurrentDisplayID(std::optional<uint32_t> displayID);
    std::optional<DisplayUpdate> displayUpdate_;  // main thread only
    std::shared_ptr<NativeHumanCaptureController> protectedController_;
};

}  // namespace vantorel::media
