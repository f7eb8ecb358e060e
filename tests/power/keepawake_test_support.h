#pragma once
// Fakes for the keep-awake session: the system power IO bound to an in-process registry on
// virtual time (with failures to inject), a human owner held in memory, and a lid-closed provider
// whose sessions use a real journal with a scripted guardian.

#include <QCoro/QCoroTask>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/native_power_intent.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/intents/sleep_switch_session.h"
#include "power/keepawake/keep_awake_power_io.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

namespace vantorel::testing::keepawake {

using power::keepawake::KeepAwakePowerIO;

// The system table over a registry on the manual scheduler, with recording and injected failures.
class FakeKeepAwakeSystem {
public:
    FakeKeepAwakeSystem();
    KeepAwakePowerIO io();

    // A wake as logind reports it, delivered on the main queue.
    void wake();
    // Seconds of virtual time on both clocks.
    void advance(double seconds);

    core::ManualScheduler scheduler;
    TempDir temp;
    std::shared_ptr<platform::PowerAssertionRegistry> registry;
    std::shared_ptr<platform::FakePowerSources> sources = std::make_shared<platform::FakePowerSources>();
    std::shared_ptr<core::UserDefaults> defaults;
    std::shared_ptr<platform::FakeSleepWakeMonitor> monitor = std::make_shared<platform::FakeSleepWakeMonitor>();
    bool sudoers = true;

    // Every bounded creation: type, name and timeout.
    struct Created {
        std::string type;
        std::string name;
        double timeout = 0;
    };
    std::vector<Created> created;
    int releases = 0;
    // A status every release answers instead of the registry's.
    std::optional<std::int32_t> releaseStatus;
    // Edits what a read of the properties gives back.
    std::function<void(KeepAwakePowerIO::Properties&)> tamper;
    // Refuses creations from this one on (0 based); none: never.
    std::optional<std::size_t> refuseFrom;
    // Runs after each creation (time passing while assertions are made).
    std::function<void()> afterCreate;
};

// The local user's claim, in memory.
class FakeHumanOwner final : public power::keepawake::KeepAwakeHumanOwner {
public:
    explicit FakeHumanOwner(std::filesystem::path folder);

    // A fresh handle, as a new human action acquires one.
    void acquire();

    void configure(const std::string& id) override { deviceId = id; }
    bool holdsHandle() const override { return handle; }
    bool hasPendingAction() const override { return action.has_value(); }
    std::optional<std::string> currentAction() override { return action; }
    bool isCurrentAction(const std::string& token) const override { return action && *action == token; }
    std::string effectRevision() const override { return revision; }
    std::optional<authority::NativePowerResourceOwner> resourceOwner() const override;
    void observeCurrent() override;
    std::shared_ptr<Reservation> reserve() override;
    void withEffectScope(Reservation& reservation, const std::function<void()>& body) override;
    void requireCurrent(Reservation& reservation) override;
    void invalidateHandle() override { invalidated = true; }
    void cancelAction(const std::string& token) override;
    void finishAction(const std::string& token) override;
    void releaseAfterCleanup(Reservation& reservation) override;
    std::string reviewVersion(bool active) override;

    std::filesystem::path folder;
    std::string deviceId = "device-K";
    bool handle = true;
    bool invalidated = false;
    bool observeFails = false;
    bool cancelFails = false;
    bool releaseFails = false;
    std::optional<std::string> action;
    std::string revision;
    authority::NativePowerResourceOwner owner;
    int scopes = 0;
    int released = 0;

private:
    bool inScope_ = false;
};

// A guardian run that ends after 50 ms of virtual time with the given status.
class FakeGuardianBackend final : public power::SleepSwitchBackend {
public:
    explicit FakeGuardianBackend(core::ManualScheduler& scheduler) : scheduler_(scheduler) {}
    std::shared_ptr<power::SleepSwitchPending> launch(bool enabled, authority::NativePowerReservation& reservation,
                                                      const std::string& deviceId) override;
    std::optional<bool> observe() override { return setting; }

    // The guardian switches the setting as asked unless this is set.
    bool ignoreSwitch = false;
    int exitStatus = 0;
    std::optional<bool> setting = false;
    std::vector<bool> launches;

private:
    core::ManualScheduler& scheduler_;
};

class FakeSleepSwitchProvider final : public power::SleepSwitchProvider {
public:
    FakeSleepSwitchProvider(core::ManualScheduler& scheduler, std::filesystem::path folder);
    std::shared_ptr<power::SleepSwitchSession> makeSession(const std::string& owner,
                                                           const std::string& deviceId) override;
    bool recoveryPending(const std::string& deviceId) override;
    std::optional<bool> observe() override { return backend->observe(); }

    std::shared_ptr<FakeGuardianBackend> backend;
    int sessions = 0;
    bool failRecoveryQuery = false;

private:
    core::ManualScheduler& scheduler_;
    std::filesystem::path folder_;
    std::shared_ptr<power::SleepSwitchJournal> journal_;
};

// Runs a task to its end on virtual time (at most `limitMs` of it).
template <typename T>
std::optional<T> runToEnd(core::ManualScheduler& scheduler, QCoro::Task<T> task, int limitMs = 60'000) {
    return testing::runTask(scheduler, std::move(task), std::chrono::milliseconds(limitMs), std::chrono::milliseconds(10));
}

}  // namespace vantorel::testing::keepawake
