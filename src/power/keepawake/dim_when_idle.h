#pragma once
// Dim when idle: while the owner's own keep-awake session holds the machine awake and the option
// is on, the display and keyboard are dimmed once nobody has used the machine locally for the
// threshold, and brought back as soon as somebody does. Sound playing pauses it, and input the
// remote viewer injected does not count as local use once dimmed. The brightness itself is left to
// one brightness session, which journals what it changes and restores exactly that.
//
// Elapsed times (the grace period after switching on, the age of the last remote input) are
// measured on the uptime clock, so a step of the wall clock changes neither. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/scheduler.h"

namespace vantorel::platform {
class InputIdleTime;
class AudioOutputState;
}  // namespace vantorel::platform

namespace vantorel::power {
class NativeBrightnessProvider;
class NativeBrightnessSession;
class NativePowerEffectOwnership;
}  // namespace vantorel::power

namespace vantorel::power::keepawake {

class DimWhenIdleService final {
public:
    enum class Status { inactive, waitingForIdle, active, pausedAudio, unavailable };
    static std::string_view rawValue(Status status);
    static std::optional<Status> statusFromRaw(std::string_view text);

    using StatusChange = std::function<void(Status oldStatus, Status newStatus)>;
    using AudioChange = std::function<void(bool playing)>;

    static constexpr double kEvaluationInterval = 5.0;
    static constexpr double kFastWakeInterval = 0.2;

    // The clock is the scheduler's: wall time for the journal, uptime for every elapsed time.
    DimWhenIdleService(core::Scheduler& scheduler, std::shared_ptr<NativeBrightnessProvider> brightnessProvider,
                       std::shared_ptr<platform::InputIdleTime> idleTime,
                       std::shared_ptr<platform::AudioOutputState> audio);
    ~DimWhenIdleService();
    DimWhenIdleService(const DimWhenIdleService&) = delete;
    DimWhenIdleService& operator=(const DimWhenIdleService&) = delete;

    // Periodic evaluation; a second call while the timer exists does nothing.
    void start();
    // Ends evaluation and restores brightness.
    void stop();
    // Restores brightness at once and blocks new brightness sessions until the next activation.
    void forceRestore();

    void setKeepAwakeActive(bool active);
    void setDimEnabled(bool enabled);
    void setIdleThresholdSeconds(double seconds);
    void setDeviceId(const std::string& deviceId);
    // When the remote viewer's input was last injected, in uptime milliseconds.
    void setLastRemoteInputTime(std::optional<int64_t> uptimeMillis) { lastRemoteInputTime_ = uptimeMillis; }
    // The input service's hook: remote input was injected now.
    void noteRemoteInput();
    void setCanOwnBrightness(std::function<bool()> test);
    void setEffectOwnership(std::shared_ptr<NativePowerEffectOwnership> ownership);
    void setOnStatusChange(StatusChange callback) { onStatusChange_ = std::move(callback); }
    void setOnAudioChange(AudioChange callback) { onAudioChange_ = std::move(callback); }

    Status status() const { return status_; }
    bool audioPlaying() const { return audioPlaying_; }
    bool keepAwakeActive() const { return keepAwakeActive_; }
    bool dimEnabled() const { return dimEnabled_; }
    double idleThresholdSeconds() const { return idleThresholdSeconds_; }
    const std::optional<std::string>& deviceId() const { return deviceId_; }
    const std::shared_ptr<NativeBrightnessSession>& brightnessSession() const { return brightnessSession_; }
    bool isEvaluating() const { return evaluationTimer_.has_value(); }
    bool isFastWaking() const { return fastWakeTimer_.has_value(); }

    // One evaluation with fresh readings, as each timer firing runs it.
    void tick();
    // Chooses and applies the status for these readings.
    void evaluate(bool keepAwakeActive, bool dimEnabled, double idleSeconds, bool audioPlaying);

private:
    void activated();
    bool enterDimMode();
    void exitDimMode();
    void beginBrightnessSession();
    void startFastWakeTimer();
    void stopFastWakeTimer();
    bool checkAudioPlaying();
    void armEvaluation(uint64_t lifecycle);
    void armFastWake(uint64_t lifecycle, uint64_t fastWakeLifecycle);
    void changeStatus(Status target);
    double secondsSince(int64_t uptimeMillis) const;
    bool mayOwn() const { return !canOwnBrightness_ || canOwnBrightness_(); }

    core::Scheduler& scheduler_;
    std::function<bool()> canOwnBrightness_;
    std::shared_ptr<NativePowerEffectOwnership> effectOwnership_;
    std::shared_ptr<NativeBrightnessProvider> brightnessProvider_;
    std::shared_ptr<platform::InputIdleTime> idleTime_;
    std::shared_ptr<platform::AudioOutputState> audio_;
    Status status_ = Status::inactive;
    bool audioPlaying_ = false;
    double idleThresholdSeconds_ = 30.0;
    bool keepAwakeActive_ = false;
    bool dimEnabled_ = false;
    std::optional<int64_t> lastActivationTime_;  // uptime milliseconds
    std::optional<int64_t> lastRemoteInputTime_;  // uptime milliseconds
    std::optional<std::string> deviceId_;
    // Identities of the present timers: a queued creation or a firing of an older one does nothing.
    uint64_t lifecycle_ = 1;
    uint64_t fastWakeLifecycle_ = 1;
    std::shared_ptr<NativeBrightnessSession> brightnessSession_;
    bool brightnessUnavailable_ = false;
    bool brightnessOwnershipBlocked_ = false;
    std::optional<core::TimerHandle> evaluationTimer_;
    std::optional<core::TimerHandle> fastWakeTimer_;
    StatusChange onStatusChange_;
    AudioChange onAudioChange_;
    core::Liveness liveness_;
};

}  // namespace vantorel::power::keepawake
