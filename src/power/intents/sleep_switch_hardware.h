#pragma once
// The real lid-closed backend: guardian runs of this same executable that flip the system's
// sleep switch while holding the inherited power lock, and the reading of the setting. The
// provider makes sleep-setting sessions for the keep-awake session and tells whether a restore
// is still owed. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "power/intents/sleep_switch_session.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {
class SleepSetting;
class WatchedProcess;
}  // namespace vantorel::platform

namespace vantorel::power {

// One guardian run: the first exit code is kept and answers every waiter, early or late.
class SleepSwitchProcess final : public SleepSwitchPending,
                                 public std::enable_shared_from_this<SleepSwitchProcess> {
public:
    SleepSwitchProcess();
    ~SleepSwitchProcess() override;

    QCoro::Task<int> waitForExit() override;
    // The termination handler; a second completion is ignored.
    void complete(int code);
    void attach(std::unique_ptr<platform::WatchedProcess> process);

private:
    struct ExitAwaitable;

    std::mutex mutex_;
    std::optional<int> result_;
    std::vector<std::coroutine_handle<>> waiters_;
    std::unique_ptr<platform::WatchedProcess> process_;
};

class SleepSwitchHardware final : public SleepSwitchBackend {
public:
    static constexpr const char* kGuardianFlag = "--vantorel-power-guardian";

    // executable: the program started in guardian mode; empty for this process's own executable.
    SleepSwitchHardware(std::shared_ptr<platform::SleepSetting> setting, std::filesystem::path executable = {});

    // unavailable without an executable; the reservation's errors (storage when the lock cannot
    // be duplicated); a start failure throws std::system_error. The child's copy of the lock is
    // its standard input; ours is closed before this returns.
    std::shared_ptr<SleepSwitchPending> launch(bool enabled, authority::NativePowerReservation& reservation,
                                               const std::string& deviceId) override;
    // Both readings of the setting, when they agree; none otherwise. Never throws.
    std::optional<bool> observe() override;
    // Called on the main thread when a guardian run ends refused for want of a password.
    void setOnPasswordRequired(std::function<void()> callback) { onPasswordRequired_ = std::move(callback); }

private:
    std::filesystem::path executable() const;

    std::shared_ptr<platform::SleepSetting> setting_;
    std::filesystem::path executable_;
    std::function<void()> onPasswordRequired_;
};

// What the keep-awake session needs of the lid-closed effect.
class SleepSwitchProvider {
public:
    virtual ~SleepSwitchProvider() = default;
    virtual std::shared_ptr<SleepSwitchSession> makeSession(const std::string& owner, const std::string& deviceId) = 0;
    // The journal's head is open: a lid-closed change is still owed.
    virtual bool recoveryPending(const std::string& deviceId) = 0;
    virtual std::optional<bool> observe() = 0;
};

class SleepSwitchHardwareProvider final : public SleepSwitchProvider {
public:
    // directory: the authority folder; empty for the default one.
    SleepSwitchHardwareProvider(std::shared_ptr<SleepSwitchHardware> hardware, core::Scheduler& scheduler,
                                std::filesystem::path directory = {});

    std::shared_ptr<SleepSwitchSession> makeSession(const std::string& owner, const std::string& deviceId) override;
    bool recoveryPending(const std::string& deviceId) override;
    std::optional<bool> observe() override { return hardware_->observe(); }

    const std::string& runtime() const { return runtime_; }

private:
    std::filesystem::path directory() const;
    std::shared_ptr<authority::NativePowerReservation> reserve(const std::string& deviceId) const;

    std::string runtime_;
    std::shared_ptr<SleepSwitchHardware> hardware_;
    core::Scheduler& scheduler_;
    std::filesystem::path directory_;
};

}  // namespace vantorel::power
