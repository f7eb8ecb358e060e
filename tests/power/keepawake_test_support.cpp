#include "keepawake_test_support.h"

#include <chrono>
#include <cmath>

#include "authority/native_power_reservation.h"
#include "core/uuid.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::testing::keepawake {

using namespace std::chrono_literals;

namespace {

[[noreturn]] void stale() { throw power::NativePowerOwnershipFailure(power::NativePowerOwnershipError::stale); }

class TimedPending final : public power::SleepSwitchPending {
public:
    TimedPending(core::ManualScheduler& scheduler, int status, std::function<void()> atExit)
        : scheduler_(scheduler), status_(status), atExit_(std::move(atExit)) {}
    QCoro::Task<int> waitForExit() override {
        co_await core::delay(scheduler_, 50ms);
        if (atExit_) atExit_();
        co_return status_;
    }

private:
    core::ManualScheduler& scheduler_;
    int status_;
    std::function<void()> atExit_;
};

}  // namespace

// ---- the power IO ----

FakeKeepAwakeSystem::FakeKeepAwakeSystem()
    : registry(std::make_shared<platform::PowerAssertionRegistry>(scheduler, nullptr)),
      defaults(std::make_shared<core::UserDefaults>(temp.path() / "defaults.json")) {
    sources->battery = true;
}

KeepAwakePowerIO FakeKeepAwakeSystem::io() {
    KeepAwakePowerIO::SystemParts parts;
    parts.scheduler = &scheduler;
    parts.registry = registry;
    parts.powerSources = sources;
    parts.defaults = defaults;
    parts.wake = monitor;
    parts.sudoers = [this] { return sudoers; };
    KeepAwakePowerIO io = KeepAwakePowerIO::system(parts);
    auto bounded = io.createBounded;
    io.createBounded = [this, bounded](const std::string& type, const std::string& name, double timeout,
                                       std::uint32_t& id) {
        const std::size_t index = created.size();
        created.push_back({type, name, timeout});
        if (refuseFrom && index >= *refuseFrom) return platform::kAssertionRefused;
        const auto status = bounded(type, name, timeout, id);
        if (afterCreate) afterCreate();
        return status;
    };
    auto release = io.release;
    io.release = [this, release](std::uint32_t id) {
        ++releases;
        if (releaseStatus) return *releaseStatus;
        return release(id);
    };
    auto properties = io.properties;
    io.properties = [this, properties](std::uint32_t id) {
        auto read = properties(id);
        if (read && tamper) tamper(*read);
        return read;
    };
    return io;
}

void FakeKeepAwakeSystem::wake() {
    monitor->emitPrepareForSleep(false);
    scheduler.runPending();
}

void FakeKeepAwakeSystem::advance(double seconds) {
    scheduler.advance(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0))));
}

// ---- the human owner ----

FakeHumanOwner::FakeHumanOwner(std::filesystem::path folderPath) : folder(std::move(folderPath)) { acquire(); }

void FakeHumanOwner::acquire() {
    handle = true;
    invalidated = false;
    revision = core::uuidUpper();
    owner.id = core::uuidUpper();
    owner.generation = owner.generation + 1;
    owner.runtime = core::uuidUpper();
    owner.deviceId = deviceId;
    owner.kind = authority::NativePowerResourceOwner::Kind::human;
    owner.intentId.reset();
}

std::optional<authority::NativePowerResourceOwner> FakeHumanOwner::resourceOwner() const {
    if (!handle) return std::nullopt;
    return owner;
}

void FakeHumanOwner::observeCurrent() {
    if (!handle || invalidated || observeFails) stale();
}

std::shared_ptr<FakeHumanOwner::Reservation> FakeHumanOwner::reserve() {
    return authority::NativePowerReservation::make(folder, deviceId);
}

void FakeHumanOwner::withEffectScope(Reservation&, const std::function<void()>& body) {
    if (!handle || invalidated || inScope_) stale();
    inScope_ = true;
    ++scopes;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{inScope_};
    body();
}

void FakeHumanOwner::requireCurrent(Reservation&) {
    if (!handle || invalidated || observeFails) stale();
}

void FakeHumanOwner::cancelAction(const std::string& token) {
    if (cancelFails) stale();
    if (action && *action == token) action.reset();
    revision = core::uuidUpper();
}

void FakeHumanOwner::finishAction(const std::string& token) {
    if (action && *action == token) action.reset();
    revision = core::uuidUpper();
}

void FakeHumanOwner::releaseAfterCleanup(Reservation&) {
    if (releaseFails) stale();
    handle = false;
    ++released;
}

std::string FakeHumanOwner::reviewVersion(bool) { return std::string(64, 'a'); }

// ---- lid-closed ----

std::shared_ptr<power::SleepSwitchPending> FakeGuardianBackend::launch(bool enabled,
                                                                       authority::NativePowerReservation& reservation,
                                                                       const std::string&) {
    // Launched only with the lock proven, as the real guardian needs it.
    if (!reservation.duplicateForChild().valid()) throw std::runtime_error("lock not held");
    launches.push_back(enabled);
    return std::make_shared<TimedPending>(scheduler_, exitStatus, [this, enabled] {
        if (!ignoreSwitch) setting = enabled;
    });
}

FakeSleepSwitchProvider::FakeSleepSwitchProvider(core::ManualScheduler& scheduler, std::filesystem::path folder)
    : backend(std::make_shared<FakeGuardianBackend>(scheduler)), scheduler_(scheduler), folder_(std::move(folder)) {}

std::shared_ptr<power::SleepSwitchSession> FakeSleepSwitchProvider::makeSession(const std::string& owner,
                                                                                const std::string& deviceId) {
    ++sessions;
    if (!journal_) {
        auto opening = authority::NativePowerReservation::make(folder_, deviceId);
        journal_ = power::SleepSwitchJournal::open(folder_, *opening, deviceId);
        opening->release();
    }
    const auto folder = folder_;
    return std::make_shared<power::SleepSwitchSession>(
        owner, core::uuidUpper(), deviceId, backend, journal_,
        [folder, deviceId] { return authority::NativePowerReservation::make(folder, deviceId); }, scheduler_);
}

bool FakeSleepSwitchProvider::recoveryPending(const std::string&) {
    if (failRecoveryQuery) throw power::SleepSwitchFailure(power::SleepSwitchError::storage);
    if (!journal_) return false;
    const auto head = journal_->current();
    return head && !head->closed();
}

}  // namespace vantorel::testing::keepawake
