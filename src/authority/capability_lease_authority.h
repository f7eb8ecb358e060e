#pragma once
// The in-memory lease authority of one control-plane connection: which account, device and
// epoch it serves, which leases are installed and until when, and the fencing watermark of
// every resource. Its durable side is reached only through the callbacks it is built with.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "authority/capability_lease_records.h"
#include "authority/native_human_power_command_authority.h"
#include "authority/native_operation_journal.h"
#include "core/clock.h"

namespace vantorel::authority {

class CapabilityLeaseAuthority final {
public:
    using WatermarkMap = std::map<std::string, Watermark>;
    // Records the watermarks durably in one transaction, or changes nothing and throws.
    using Persist = std::function<void(const WatermarkMap&)>;
    // Records durably that the claim is revoked, or throws.
    using Invalidate = std::function<void(const std::string& claimId)>;
    // Runs the body once inside the store's durable fence for the expected watermarks.
    using DurableFence = std::function<void(const WatermarkMap&, const std::function<void()>& body)>;

    // An install's leases may end at most this far ahead of the wall clock.
    static constexpr int64_t kMaxLeaseAheadMillis = 60'000;
    static constexpr size_t kMaxActions = 16;
    static constexpr size_t kMaxLeases = 6;
    // The digest texts of a token and of parameters (see digest()).
    static constexpr size_t kDigestTextLength = 43;
    // The version a reviewed power stop names: 64 lower-case hexadecimal digits.
    static constexpr size_t kReviewedStopVersionLength = 64;
    static constexpr size_t kMaxRevokedClaims = 100'000;
    static constexpr size_t kMaxClaimIdBytes = 128;
    static constexpr size_t kMaxTokenBytes = 256;
    static constexpr size_t kMaxParametersBytes = 65'536;
    // A resource text is read whole only up to the largest inbound frame.
    static constexpr size_t kMaxResourceBytes = 2'097'152;

    struct Callbacks {
        Persist persist;
        Invalidate invalidate;
        DurableFence withDurableFence;
    };

    // clock: wall milliseconds since 1970 and the uptime clock; it must outlive the authority.
    // requiredDeviceEpoch: the only epoch connect accepts; empty accepts any.
    // operationJournal: the connection's receipt journal; without one, receipt queries are refused.
    CapabilityLeaseAuthority(const core::Clock& clock, std::optional<std::string> requiredDeviceEpoch,
                             Callbacks callbacks, WatermarkMap watermarks,
                             std::shared_ptr<NativeOperationJournal> operationJournal = nullptr);
    CapabilityLeaseAuthority(const CapabilityLeaseAuthority&) = delete;
    CapabilityLeaseAuthority& operator=(const CapabilityLeaseAuthority&) = delete;

    // SHA-256 of the UTF-8 text, base64url without padding: always 43 characters.
    static std::string digest(std::string_view text);
    // The canonical key of a lease's resource text: the two-element string array written
    // again compactly with "/" unescaped; none for anything else.
    static std::optional<std::string> resourceKey(std::string_view resource);
    // Action -> resource names an install allowing it must cover.
    static const std::map<std::string, std::set<std::string>>& resources();
    static const std::set<std::string>& humanOnly();
    static const std::set<std::string>& humanMutationOnly();

    // All of these throw CapabilityLeaseFailure.
    void connect(const std::string& accountId, const std::string& deviceId, const std::string& epoch);
    void disconnect();
    CapabilityLeaseInstall install(const CapabilityLeaseInstall& install);
    void revoke(const std::string& claimId);
    // The stored receipt of the binding's operation on this connection, or none. Throws
    // NativeOperationFailure for an invalid binding or receipt and for a receipt of another
    // binding (identityConflict); CapabilityLeaseFailure otherwise.
    std::optional<NativeOperationReceipt> queryOperationReceipt(const NativeOperationBinding& binding,
                                                                const std::string& epoch);

    // The authority with its lock held: the protected-command check and the fenced effect.
    // The body of an effect must not call back into the authority.
    class Locked {
    public:
        // The install under which the command may act.
        CapabilityLeaseInstall checked(const CapabilityLeaseCommand& command) const;
        // Checks the command, then runs the effect once inside the durable fence and returns
        // its value. An effect that began and then failed, or whose fence failed after it began,
        // is reported as effectOutcomeUncertain.
        template <typename F>
        auto performLocked(const CapabilityLeaseCommand& command, F&& effect);

    private:
        friend class CapabilityLeaseAuthority;
        Locked(CapabilityLeaseAuthority& authority, std::shared_ptr<const void> guard)
            : authority_(&authority), guard_(std::move(guard)) {}
        CapabilityLeaseAuthority* authority_;
        // Holds the authority's lock for the life of this object.
        std::shared_ptr<const void> guard_;
    };
    // Takes the lock without waiting; none while another operation holds it.
    std::optional<Locked> tryLock();

    // Observers (they take the lock).
    bool isConnected() const;
    WatermarkMap watermarks() const;

private:
    friend class NativeHumanPowerCommandAuthority;

    // The human power step of a typed keep-awake change: identity checks against the claim, then
    // the step in a fresh effect fence inside performLocked. Takes the lock without waiting.
    void withAcceptedHumanPowerFence(const CapabilityLeaseCommand& command, const NativeOperationBinding& binding,
                                     const std::string& epoch, const std::string& executionId,
                                     const NativeCommandEffectFenceMaker& makeFence,
                                     const std::function<void(NativeCommandEffectFence&)>& step);

    struct Installed {
        CapabilityLeaseInstall envelope;
        // Uptime milliseconds after which the entry no longer counts.
        int64_t monotonicDeadline = 0;
    };

    // Holds lock_ and remembers the holding thread, so that a call back into the authority from
    // inside one of its own operations is refused instead of deadlocking.
    class Guard;
    // What an install will change, worked out before anything changes.
    struct InstallPlan;

    bool connectedLocked() const { return accountId_.has_value(); }
    void clearConnectionLocked();
    CapabilityLeaseInstall checkedLocked(const CapabilityLeaseCommand& command) const;
    void performLockedImpl(const CapabilityLeaseCommand& command, const std::function<void()>& effect);

    // The steps of install(), in order.
    void requireConnectionFor(const CapabilityLeaseInstall& install) const;
    InstallPlan planLeases(const CapabilityLeaseInstall& install, const std::set<std::string>& required) const;
    void checkAgainstWatermark(const std::string& key, const CapabilityLeaseInstall::Lease& lease,
                               const CapabilityLeaseInstall& install, int64_t wall, int64_t uptime) const;
    void persistPlan(const InstallPlan& plan);
    void commitPlan(const CapabilityLeaseInstall& install, InstallPlan plan);

    mutable std::mutex lock_;
    mutable std::atomic<std::thread::id> lockOwner_{};
    const core::Clock& clock_;
    std::optional<std::string> requiredDeviceEpoch_;
    std::shared_ptr<NativeOperationJournal> operationJournal_;
    Callbacks callbacks_;
    WatermarkMap watermarks_;
    std::map<std::string, Installed> installed_;
    std::set<std::string> revokedClaims_;
    std::optional<std::string> accountId_;
    std::optional<std::string> deviceId_;
    std::optional<std::string> deviceEpoch_;
    std::set<std::string> usedEpochs_;
    std::optional<std::string> boundAccountId_;
    std::optional<std::string> boundDeviceId_;
};

template <typename F>
auto CapabilityLeaseAuthority::Locked::performLocked(const CapabilityLeaseCommand& command, F&& effect) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        authority_->performLockedImpl(command, [&] { effect(); });
    } else {
        std::optional<R> result;
        authority_->performLockedImpl(command, [&] { result.emplace(effect()); });
        return std::move(*result);
    }
}

}  // namespace vantorel::authority
