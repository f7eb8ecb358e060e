#include "recovery_test_support.h"

#include <chrono>

#include <QCoro/QCoroTask>

#include "core/async.h"
#include "core/uuid.h"
#include "power/ownership/native_power_effect_ownership.h"
#include "power/ownership/native_power_owner_session.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::power::recovery_testing {

using namespace std::chrono_literals;
using authority::NativePowerReservation;

NativeBrightnessTarget displayTarget(const std::string& boot) {
    return {.kind = NativeBrightnessTarget::Kind::display,
            .boot = boot,
            .identifier = "0B6E6C53-3A55-4B7A-9C0D-5E1F2A3B4C5D",
            .displayUUID = std::nullopt};
}

NativeBrightnessTarget keyboardTarget(const std::string& boot) {
    return {.kind = NativeBrightnessTarget::Kind::keyboard, .boot = boot, .identifier = "17", .displayUUID = std::nullopt};
}

namespace {

class FakeRun final : public SleepSwitchPending {
public:
    FakeRun(core::ManualScheduler& scheduler, std::function<int()> end) : scheduler_(scheduler), end_(std::move(end)) {}
    QCoro::Task<int> waitForExit() override {
        co_await core::delay(scheduler_, 50ms);
        co_return end_();
    }

private:
    core::ManualScheduler& scheduler_;
    std::function<int()> end_;
};

}  // namespace

std::shared_ptr<SleepSwitchPending> FakeRecoverySleepSwitch::launch(bool enabled, NativePowerReservation& reservation,
                                                             const std::string&) {
    launches.push_back(enabled);
    heldAtLaunch = reservation.duplicateForChild().valid();
    if (onLaunch) onLaunch();
    const int status = exitStatus;
    return std::make_shared<FakeRun>(scheduler_, [this, enabled, status] {
        if (status == 0) setting = enabled;
        return status;
    });
}

std::vector<NativeBrightnessTarget> FakeRecoveryBrightness::targets() {
    std::vector<NativeBrightnessTarget> all;
    for (const auto& [target, value] : values) all.push_back(target);
    return all;
}

std::optional<float> FakeRecoveryBrightness::read(const NativeBrightnessTarget& target) {
    reads.push_back(target);
    const auto found = values.find(target);
    return found == values.end() ? std::nullopt : found->second;
}

void FakeRecoveryBrightness::write(const NativeBrightnessTarget& target, float value) {
    writes.emplace_back(target, value);
    values[target] = writeLandsAt.value_or(value);
}

RecoveryBench::RecoveryBench()
    : folder(temp.path() / "authority"),
      pmset(std::make_shared<FakeRecoverySleepSwitch>(scheduler)),
      brightness(std::make_shared<FakeRecoveryBrightness>()),
      seedOwner_(core::uuidUpper()),
      seedRuntime_(core::uuidUpper()) {
    // Creates the three journals the way the agent's sessions would have.
    auto lock = NativePowerReservation::make(folder, kDevice);
    NativePowerOwnershipJournal::open(folder);
    SleepSwitchJournal::open(folder, *lock, kDevice);
    NativeBrightnessJournal::open(folder, *lock, kDevice);
    lock->release();
}

RecoveryBench::~RecoveryBench() = default;

template <typename F>
auto RecoveryBench::underLock(F&& body) {
    auto lock = NativePowerReservation::make(folder, kDevice);
    struct Release {
        std::shared_ptr<NativePowerReservation>& lock;
        ~Release() { lock->release(); }
    } release{lock};
    return body(*lock);
}

NativePowerRecoveryIO RecoveryBench::io() {
    NativePowerRecoveryIO io;
    io.reserve = [this](const std::string& deviceId) {
        ++reservations;
        return NativePowerReservation::make(folder, deviceId);
    };
    io.pmset = pmset;
    io.brightness = brightness;
    io.assertions = [this] {
        if (onAssertions) onAssertions();
        if (assertionsFail) throw NativePowerRecoveryFailure(NativePowerRecoveryError::unavailable);
        return assertions;
    };
    io.otherInstances = [this] {
        if (instancesFail) throw NativePowerRecoveryFailure(NativePowerRecoveryError::unavailable);
        return instances;
    };
    io.obsoleteTarget = [this](const NativeBrightnessTarget& target) {
        if (!boot) throw NativePowerRecoveryFailure(NativePowerRecoveryError::unavailable);
        return target.boot != *boot;
    };
    io.legacyDirty = [this] { return legacy; };
    io.clearLegacyDirty = [this] {
        if (legacyClears) legacy = false;
    };
    io.wall = [this] { return scheduler.clock().wallMillis(); };
    io.uptime = [this] { return static_cast<double>(scheduler.clock().uptimeMillis()) / 1000.0; };
    io.contextIsCurrent = [this](const std::string& deviceId) { return deviceId == currentDevice; };
    return io;
}

std::unique_ptr<NativePowerRecoveryController> RecoveryBench::controller() {
    return std::make_unique<NativePowerRecoveryController>(io(), scheduler);
}

authority::NativePowerResourceOwner RecoveryBench::acquireOwner() {
    return underLock([&](NativePowerReservation& lock) {
        ownerJournal_ = NativePowerOwnershipJournal::open(folder);
        const auto now = scheduler.clock().wallMillis();
        auto preparation = ownerJournal_->requestHuman(core::uuidUpper(), kDevice, now, 10.0, std::nullopt);
        ownerHandle_ = ownerJournal_->acquireHuman(*preparation, lock);
        return resourceOwnerOf(ownerHandle_->record());
    });
}

authority::NativePowerResourceOwner RecoveryBench::acquireCloudOwner() {
    return underLock([&](NativePowerReservation& lock) {
        cloudOwner_ = NativePowerOwnerSession::make(core::uuidUpper(), core::uuidUpper(), kDevice, lock, scheduler.clock());
        cloudOwner_->acquireInitial(lock);
        return *cloudOwner_->resourceOwner();
    });
}

void RecoveryBench::releaseOwner() {
    underLock([&](NativePowerReservation& lock) {
        ownerJournal_->release(*ownerHandle_, lock);
        return 0;
    });
}

SleepSwitchRecord RecoveryBench::seedSleep(bool before, SleepSwitchRecord::Phase phase,
                                           const std::optional<authority::NativePowerResourceOwner>& owner) {
    return underLock([&](NativePowerReservation& lock) {
        auto journal = SleepSwitchJournal::open(folder, lock, kDevice);
        SleepSwitchRecord record =
            journal->reserve(seedOwner_, seedRuntime_, owner, before, scheduler.clock().wallMillis());
        journal->mark(record, phase);
        return journal->current().value();
    });
}

NativeBrightnessRecord RecoveryBench::seedBrightness(
    const std::vector<std::pair<NativeBrightnessTarget, float>>& before,
    const std::vector<NativeBrightnessRecord::Phase>& phases,
    const std::optional<authority::NativePowerResourceOwner>& owner) {
    return underLock([&](NativePowerReservation& lock) {
        auto journal = NativeBrightnessJournal::open(folder, lock, kDevice);
        const NativeBrightnessRecord record =
            journal->reserve(seedOwner_, seedRuntime_, owner, before, scheduler.clock().wallMillis());
        journal->withCurrent(record, [&](NativeBrightnessRecord& head) {
            for (std::size_t i = 0; i < head.entries.size() && i < phases.size(); ++i) head.entries[i].phase = phases[i];
        });
        return journal->current().value();
    });
}

NativePowerOwnershipSnapshot RecoveryBench::ownership() { return NativePowerOwnershipJournal::open(folder)->snapshot(); }

std::optional<SleepSwitchRecord> RecoveryBench::sleepHead() {
    return underLock(
        [&](NativePowerReservation& lock) { return SleepSwitchJournal::open(folder, lock, kDevice)->current(); });
}

std::optional<NativeBrightnessRecord> RecoveryBench::brightnessHead() {
    return underLock(
        [&](NativePowerReservation& lock) { return NativeBrightnessJournal::open(folder, lock, kDevice)->current(); });
}

void RecoveryBench::run(NativePowerRecoveryController& controller) {
    bool done = false;
    auto task = controller.progress();
    task.then([&] { done = true; });
    for (int i = 0; i < 200 && !done; ++i) scheduler.advance(10ms);
}

std::shared_ptr<NativePowerReservation> RecoveryBench::holdLock() { return NativePowerReservation::make(folder, kDevice); }

}  // namespace vantorel::power::recovery_testing
