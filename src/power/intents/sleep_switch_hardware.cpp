#include "power/intents/sleep_switch_hardware.h"

#include <system_error>

#include "authority/native_power_reservation.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "platform/child_process.h"
#include "platform/sleep_setting.h"
#include "power/intents/native_power_guardian.h"

namespace vantorel::power {

namespace fs = std::filesystem;

// ---- Guardian run ----

struct SleepSwitchProcess::ExitAwaitable {
    std::shared_ptr<SleepSwitchProcess> process;

    bool await_ready() {
        std::lock_guard lock(process->mutex_);
        return process->result_.has_value();
    }
    bool await_suspend(std::coroutine_handle<> handle) {
        std::lock_guard lock(process->mutex_);
        if (process->result_) return false;
        process->waiters_.push_back(handle);
        return true;
    }
    int await_resume() {
        std::lock_guard lock(process->mutex_);
        return *process->result_;
    }
};

SleepSwitchProcess::SleepSwitchProcess() = default;
SleepSwitchProcess::~SleepSwitchProcess() = default;

void SleepSwitchProcess::attach(std::unique_ptr<platform::WatchedProcess> process) { process_ = std::move(process); }

void SleepSwitchProcess::complete(int code) {
    std::vector<std::coroutine_handle<>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        result_ = code;
        waiters.swap(waiters_);
    }
    for (auto handle : waiters) handle.resume();
}

QCoro::Task<int> SleepSwitchProcess::waitForExit() {
    // The awaitable keeps this object alive while a waiter is suspended.
    co_return co_await ExitAwaitable{shared_from_this()};
}

// ---- Hardware ----

SleepSwitchHardware::SleepSwitchHardware(std::shared_ptr<platform::SleepSetting> setting, fs::path executable)
    : setting_(std::move(setting)), executable_(std::move(executable)) {}

fs::path SleepSwitchHardware::executable() const {
    return executable_.empty() ? core::executablePath() : executable_;
}

std::shared_ptr<SleepSwitchPending> SleepSwitchHardware::launch(bool enabled,
                                                                authority::NativePowerReservation& reservation,
                                                                const std::string& deviceId) {
    const fs::path program = executable();
    if (program.empty()) throw SleepSwitchFailure(SleepSwitchError::unavailable);

    // Our copy closes when this returns; the guardian keeps its own as standard input.
    const core::UniqueFd childInput = reservation.withHeld(deviceId, [&] { return reservation.duplicateForChild(); });

    platform::SpawnSpec spec;
    spec.executable = program.string();
    spec.arguments = {kGuardianFlag, enabled ? "enable" : "disable"};
    spec.environment = platform::sleepSwitchEnvironment();
    spec.standardInput = childInput.get();

    auto process = std::make_shared<SleepSwitchProcess>();
    std::weak_ptr<SleepSwitchProcess> waiter = process;
    auto started = platform::WatchedProcess::start(spec, [waiter, passwordRequired = onPasswordRequired_](int code) {
        if (code == NativePowerGuardian::kPasswordRequired) {
            core::log("Power", "The power guardian's sudo asked for a password: lid-closed mode is not offered");
            if (passwordRequired) passwordRequired();
        }
        if (auto alive = waiter.lock()) alive->complete(code);
    });
    if (!started) throw std::system_error(started.error(), std::generic_category(), "cannot start the power guardian");
    process->attach(std::move(*started));
    return process;
}

std::optional<bool> SleepSwitchHardware::observe() {
    if (!setting_) return std::nullopt;
    const auto stored = setting_->storedValue();
    if (!stored) return std::nullopt;
    const auto effective = setting_->effectiveValue();
    if (!effective || *effective != *stored) return std::nullopt;
    return stored;
}

// ---- Provider ----

SleepSwitchHardwareProvider::SleepSwitchHardwareProvider(std::shared_ptr<SleepSwitchHardware> hardware,
                                                         core::Scheduler& scheduler, fs::path directory)
    : runtime_(core::uuidUpper()),
      hardware_(std::move(hardware)),
      scheduler_(scheduler),
      directory_(std::move(directory)) {}

fs::path SleepSwitchHardwareProvider::directory() const {
    return directory_.empty() ? authority::NativePowerReservation::defaultDirectory() : directory_;
}

std::shared_ptr<authority::NativePowerReservation> SleepSwitchHardwareProvider::reserve(
    const std::string& deviceId) const {
    return authority::NativePowerReservation::make(directory(), deviceId);
}

std::shared_ptr<SleepSwitchSession> SleepSwitchHardwareProvider::makeSession(const std::string& owner,
                                                                             const std::string& deviceId) {
    auto reservation = reserve(deviceId);
    // A failed opening drops the reservation, which closes its lock.
    std::shared_ptr<SleepSwitchJournal> journal =
        SleepSwitchJournal::open(reservation->directory(), *reservation, deviceId);
    reservation->release();
    const fs::path folder = directory_;
    return std::make_shared<SleepSwitchSession>(
        owner, runtime_, deviceId, hardware_, std::move(journal),
        [folder, deviceId] {
            return authority::NativePowerReservation::make(
                folder.empty() ? authority::NativePowerReservation::defaultDirectory() : folder, deviceId);
        },
        scheduler_);
}

bool SleepSwitchHardwareProvider::recoveryPending(const std::string& deviceId) {
    auto reservation = reserve(deviceId);
    struct Release {
        authority::NativePowerReservation& reservation;
        ~Release() { reservation.release(); }
    } release{*reservation};
    auto journal = SleepSwitchJournal::open(reservation->directory(), *reservation, deviceId);
    const auto head = journal->current();
    return head && !head->closed();
}

}  // namespace vantorel::power
