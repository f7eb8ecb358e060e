#pragma once
// The local user's claim on the power resource; one per process. A change of the local keep-awake
// session runs as an action: a caller-chosen token that first writes a human request into the
// ownership journal and is promoted to head owner once no other owner holds the resource (or
// adopts the owner already held). Effect code treats it like a cloud intent's owner session, and
// it produces the owner review version the keep-awake session's review carries.
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "power/ownership/native_human_power_models.h"
#include "power/ownership/native_power_effect_ownership.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::authority {
class NativeCommandEffectFence;
class NativePowerCommandPermission;
}  // namespace vantorel::authority

namespace vantorel::power {

class NativeHumanPowerOwner final : public NativePowerEffectOwnership {
public:
    using JournalFactory = std::function<std::unique_ptr<NativePowerOwnershipJournal>()>;
    using ReserveFactory = std::function<std::shared_ptr<Reservation>(const std::string& deviceId)>;
    using Permission = std::shared_ptr<authority::NativePowerCommandPermission>;

    struct Dependencies {
        JournalFactory journalFactory;
        ReserveFactory reserveFactory;
        std::function<int64_t()> wall;     // ms since 1970
        std::function<double()> uptime;    // uptime seconds
        // True when no other copy of the agent runs for this user; false when that cannot be told.
        // Unset: another run's owner is never taken for one whose run has ended.
        std::function<bool()> noOtherCopyRuns;
    };

    explicit NativeHumanPowerOwner(Dependencies dependencies);
    // The journal and the lock on the authority folder, time from the clock, other copies from /proc.
    static std::unique_ptr<NativeHumanPowerOwner> system(std::shared_ptr<const core::Clock> clock);
    // The same in another folder (a test's own); empty for the authority folder. Without
    // noOtherCopyRuns no other copy is looked for.
    static std::unique_ptr<NativeHumanPowerOwner> system(std::shared_ptr<const core::Clock> clock,
                                                         std::filesystem::path directory,
                                                         std::function<bool()> noOtherCopyRuns = {});

    // A new device id invalidates the held handle and the command authority and renews the
    // effect revision; the same id again changes nothing.
    void configure(const std::string& deviceId);
    // The runtime this process's cloud owners carry (its power controller's). Unset: a cloud owner
    // at the head is never taken for one whose run has ended.
    void setCloudRuntime(std::string runtime) { cloudRuntime_ = std::move(runtime); }

    bool hasPendingAction() const { return action_.has_value() || pending_ != nullptr; }
    bool isCurrentAction(const std::string& token) const { return action_ && *action_ == token; }
    // The process run and the local effect context every observation and review carries.
    const std::string& runtime() const { return runtime_; }
    const std::string& effectRevision() const { return effectRevision_; }
    bool cleanupOnly() const { return cleanupOnly_; }

    // A reservation for the held owner's device, else the configured one; stale with neither.
    std::shared_ptr<Reservation> reserve();
    // The held owner is still the head owner (through the running fence inside a scope).
    void observeCurrent();
    // Why observeCurrent() fails, in words for the log: what the journal's head holds in place of
    // the held owner ("another copy of the agent claimed the power resource", ...).
    std::string whyNotCurrent();
    NativeHumanPowerOwnershipObservation commandObservation();
    // The owner review version (64 lower-case hex characters) of an idle (active false) or a
    // holding (active true) owner; stale whenever the state is in motion.
    std::string reviewVersion(bool active);

    // Starts an action; a previous one is replaced. With a held handle that no longer validates,
    // cleanup true adopts it in cleanup-only mode and cleanup false fails.
    void beginAction(const std::string& token, bool cleanup, Permission commandAuthority,
                     const std::optional<NativePowerOwnershipSnapshot>& expectedSnapshot);
    // True once the action owns the resource (or may clean up); false while another owner holds
    // it or the lock is busy. The owner of a run that has ended (a human owner of another run, or
    // a cloud owner whose runtime is not this process's cloud runtime, while no other copy of the
    // agent runs) is never released but by recovery, whose restore acts only for the owner the
    // journalled effects name: a cleanup action then goes on in cleanup-only mode, having nothing
    // of that run to undo, and any other action fails with busy at once.
    bool tryAcquire(const std::string& token);
    void cancelAction(const std::string& token);
    void finishAction(const std::string& token);

    std::optional<authority::NativePowerResourceOwner> resourceOwner() const override;
    bool hasPendingOwnership() const override { return handle_ != nullptr; }
    void withEffectScope(Reservation& reservation, const std::function<void()>& body) override;
    void withObservation(Reservation& reservation, const std::function<void()>& body) override;
    void checkInitialOwnership(Reservation& reservation) override { requireCurrent(reservation); }
    void requireCurrent(Reservation& reservation) override;
    void invalidate() override;
    void releaseAfterCleanup(Reservation& reservation) override;

private:
    NativePowerOwnershipJournal& journal();
    void adopt(const std::string& token, Permission commandAuthority);
    void renewRevision();
    bool acquireAction(const std::string& token);
    bool ownedByEndedRun(const NativePowerOwnerRecord& owner) const;
    void requireCommandFence();
    // Runs inside the command authority's fence and its step when there is one, else directly.
    void underCommand(const std::function<void(authority::NativeCommandEffectFence*)>& body);

    Dependencies deps_;
    std::string runtime_;
    std::unique_ptr<NativePowerOwnershipJournal> journal_;
    std::optional<std::string> deviceId_;
    std::shared_ptr<NativePowerOwnerHandle> handle_;
    std::shared_ptr<NativeHumanPowerPreparation> pending_;
    std::optional<std::string> action_;
    bool cleanupOnly_ = false;
    bool cleanupAction_ = false;
    std::optional<std::string> cloudRuntime_;
    NativePowerOwnershipFence* scope_ = nullptr;
    authority::NativeCommandEffectFence* commandScope_ = nullptr;
    Permission commandAuthority_;
    bool commandWithdrawn_ = false;
    std::string effectRevision_;
};

}  // namespace vantorel::power
