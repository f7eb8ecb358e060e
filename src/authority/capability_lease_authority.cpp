#include "authority/capability_lease_authority.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "authority/authority_errors.h"
#include "core/canonical_json.h"
#include "core/digest.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

[[noreturn]] void fail(CapabilityLeaseError error) { throw CapabilityLeaseFailure(error); }

// The resource text read as an array of strings; none for anything else.
std::optional<std::vector<std::string>> stringArray(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : parsed) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool isLowerHex64(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The fields a renewal of the same generation may not change.
bool sameTerms(const CapabilityLeaseInstall& a, const CapabilityLeaseInstall& b) {
    return a.accountId == b.accountId && a.deviceEpoch == b.deviceEpoch &&
           a.authorizationRevision == b.authorizationRevision && a.holder == b.holder && a.actor == b.actor &&
           a.tokenHash == b.tokenHash && a.actions == b.actions && a.operationId == b.operationId &&
           a.parametersHash == b.parametersHash && a.reviewedPowerStop == b.reviewedPowerStop;
}

bool present(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

}  // namespace

class CapabilityLeaseAuthority::Guard {
public:
    // Waits for another holder, or with wait false gives up at once. The thread that already
    // holds the lock is refused (forbidden when waiting, not owned otherwise).
    Guard(const CapabilityLeaseAuthority& authority, bool wait) : authority_(authority) {
        if (authority_.lockOwner_.load() == std::this_thread::get_id()) {
            if (wait) fail(CapabilityLeaseError::forbidden);
            return;
        }
        lock_ = wait ? std::unique_lock(authority_.lock_) : std::unique_lock(authority_.lock_, std::try_to_lock);
        if (lock_.owns_lock()) authority_.lockOwner_.store(std::this_thread::get_id());
    }
    ~Guard() {
        if (lock_.owns_lock()) authority_.lockOwner_.store(std::thread::id());
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool owns() const { return lock_.owns_lock(); }

private:
    const CapabilityLeaseAuthority& authority_;
    std::unique_lock<std::mutex> lock_;
};

CapabilityLeaseAuthority::CapabilityLeaseAuthority(std::function<int64_t()> wallMilliseconds,
                                                   std::function<int64_t()> uptime,
                                                   std::optional<std::string> requiredDeviceEpoch,
                                                   Callbacks callbacks, WatermarkMap watermarks,
                                                   std::shared_ptr<NativeOperationJournal> operationJournal)
    : wallMilliseconds_(std::move(wallMilliseconds)),
      uptime_(std::move(uptime)),
      requiredDeviceEpoch_(std::move(requiredDeviceEpoch)),
      operationJournal_(std::move(operationJournal)),
      callbacks_(std::move(callbacks)),
      watermarks_(std::move(watermarks)) {}

// ---- Static routines and tables ----

std::string CapabilityLeaseAuthority::digest(std::string_view text) { return core::sha256Base64Url(text); }

std::optional<std::string> CapabilityLeaseAuthority::resourceKey(std::string_view resource) {
    const auto elements = stringArray(resource);
    if (!elements || elements->size() != 2) return std::nullopt;
    return core::canonicalJson(nlohmann::json(*elements), core::CanonicalJsonOptions{.escapeSlash = false});
}

const std::map<std::string, std::set<std::string>>& CapabilityLeaseAuthority::resources() {
    static const std::map<std::string, std::set<std::string>> table = {
        {"input", {"desktop"}},
        {"stream:start", {"desktop"}},
        {"stream:stop", {"desktop"}},
        {"focus", {"desktop"}},
        {"apps:open", {"desktop"}},
        {"files:open", {"desktop"}},
        {"files:reveal", {"desktop"}},
        {"screen:lock", {"desktop", "power"}},
        {"clipboard:set", {"clipboard"}},
        {"clipboard:restore", {"clipboard"}},
        {"clipboard:pin", {"clipboard"}},
        {"clipboard:clear", {"clipboard"}},
        {"clipboard:delete", {"clipboard"}},
        {"keep-awake:set", {"power"}},
        {"keep-awake:change", {"power"}},
        {"audio:set", {"audio"}},
        {"jobs:submit", {"jobs"}},
        {"jobs:cancel", {"jobs"}},
        {"device:rename", {"metadata"}},
        {"workflows:track", {"workflows"}},
        {"workflows:untrack", {"workflows"}},
        {"workflows:update", {"workflows"}},
        {"workflows:configure", {"workflows"}},
    };
    return table;
}

const std::set<std::string>& CapabilityLeaseAuthority::humanOnly() {
    static const std::set<std::string> set = {"input", "stream:start", "stream:stop"};
    return set;
}

const std::set<std::string>& CapabilityLeaseAuthority::humanMutationOnly() {
    static const std::set<std::string> set = {"keep-awake:change", "workflows:configure"};
    return set;
}

// ---- Connection ----

void CapabilityLeaseAuthority::clearConnectionLocked() {
    installed_.clear();
    accountId_.reset();
    deviceId_.reset();
    deviceEpoch_.reset();
}

void CapabilityLeaseAuthority::connect(const std::string& accountId, const std::string& deviceId,
                                       const std::string& epoch) {
    const Guard guard(*this, true);
    if (accountId.empty() || deviceId.empty() || epoch.empty() || usedEpochs_.count(epoch) ||
        (requiredDeviceEpoch_ && !requiredDeviceEpoch_->empty() && *requiredDeviceEpoch_ != epoch)) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    if (boundAccountId_ && boundDeviceId_ && (*boundAccountId_ != accountId || *boundDeviceId_ != deviceId)) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    std::set<std::string> claims;
    for (const auto& [key, entry] : installed_) claims.insert(entry.envelope.claimId);
    clearConnectionLocked();
    for (const std::string& claim : claims) callbacks_.invalidate(claim);
    boundAccountId_ = accountId;
    boundDeviceId_ = deviceId;
    usedEpochs_.insert(epoch);
    accountId_ = accountId;
    deviceId_ = deviceId;
    deviceEpoch_ = epoch;
    installed_.clear();
}

void CapabilityLeaseAuthority::disconnect() {
    const Guard guard(*this, true);
    std::set<std::string> claims;
    for (const auto& [key, entry] : installed_) claims.insert(entry.envelope.claimId);
    std::exception_ptr failure;
    for (const std::string& claim : claims) {
        try {
            callbacks_.invalidate(claim);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    clearConnectionLocked();
    if (failure) std::rethrow_exception(failure);
}

// ---- Install ----

std::set<std::string> CapabilityLeaseAuthority::requiredResourcesLocked(const CapabilityLeaseInstall& in) const {
    if (!in.reviewedPowerStop) {
        std::set<std::string> required;
        for (const std::string& action : in.actions) {
            const auto& names = resources().at(action);
            required.insert(names.begin(), names.end());
        }
        return required;
    }
    if (in.actor != "human" || in.actions != std::vector<std::string>{"keep-awake:change"}) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    if (!isLowerHex64(*in.reviewedPowerStop)) fail(CapabilityLeaseError::invalidAuthority);
    if (!in.operationId || !core::isLowerUuid(*in.operationId)) fail(CapabilityLeaseError::invalidAuthority);
    const std::string stopText = core::canonicalJson(
        nlohmann::json{{"command", "stop"}, {"expectedVersion", *in.reviewedPowerStop}});
    if (!in.parametersHash || *in.parametersHash != digest(stopText)) fail(CapabilityLeaseError::invalidAuthority);
    return {"power-stop"};
}

CapabilityLeaseInstall CapabilityLeaseAuthority::install(const CapabilityLeaseInstall& in) {
    const Guard guard(*this, true);
    if (!connectedLocked()) fail(CapabilityLeaseError::disconnected);
    if (in.accountId != *accountId_ || in.deviceId != *deviceId_ || in.deviceEpoch != *deviceEpoch_) {
        fail(CapabilityLeaseError::wrongDevice);
    }
    if (revokedClaims_.count(in.claimId)) fail(CapabilityLeaseError::staleGeneration);

    // Shape of the claim.
    if (in.claimId.empty() || in.holder.empty() || in.authorizationRevision.empty() ||
        (in.actor != "human" && in.actor != "agent") || in.revision < 1 || in.tokenHash.size() != 43 ||
        in.actions.empty() || in.actions.size() > 16) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    const std::set<std::string> actionSet(in.actions.begin(), in.actions.end());
    if (actionSet.size() != in.actions.size()) fail(CapabilityLeaseError::invalidAuthority);
    for (const std::string& action : in.actions) {
        if (!resources().count(action)) fail(CapabilityLeaseError::invalidAuthority);
    }

    // Actor rules.
    if (in.actor != "human") {
        for (const std::string& action : in.actions) {
            if (humanOnly().count(action) || humanMutationOnly().count(action)) {
                fail(CapabilityLeaseError::invalidAuthority);
            }
        }
    }
    if (in.actor == "agent" &&
        (!present(in.operationId) || !in.parametersHash || in.parametersHash->size() != 43)) {
        fail(CapabilityLeaseError::invalidAuthority);
    }

    if (in.leases.empty() || in.leases.size() > 6) fail(CapabilityLeaseError::invalidAuthority);
    std::set<std::string> resourceTexts;
    for (const auto& lease : in.leases) resourceTexts.insert(lease.resource);
    if (resourceTexts.size() != in.leases.size()) fail(CapabilityLeaseError::invalidAuthority);

    for (const std::string& action : in.actions) {
        if (humanMutationOnly().count(action) &&
            (in.actions.size() != 1 || !in.operationId || !in.parametersHash)) {
            fail(CapabilityLeaseError::invalidAuthority);
        }
    }

    const std::set<std::string> required = requiredResourcesLocked(in);

    // One reading of each clock for the whole install.
    const int64_t wall = wallMilliseconds_();
    const int64_t uptimeNow = uptime_();
    WatermarkMap next = watermarks_;
    std::set<std::string> covered;
    int64_t shortest = kMaxLeaseAheadMillis;
    std::vector<std::string> keys;

    for (const auto& lease : in.leases) {
        const auto elements = stringArray(lease.resource);
        if (!elements || elements->size() != 2 || (*elements)[0] != *deviceId_ || !required.count((*elements)[1])) {
            fail(CapabilityLeaseError::invalidAuthority);
        }
        if (lease.owner != in.claimId || lease.generation < 1) fail(CapabilityLeaseError::invalidAuthority);
        const auto key = resourceKey(lease.resource);
        if (!key) fail(CapabilityLeaseError::invalidAuthority);
        covered.insert((*elements)[1]);

        int64_t ahead = 0;
        if (lease.expires <= wall || __builtin_sub_overflow(lease.expires, wall, &ahead) ||
            ahead > kMaxLeaseAheadMillis) {
            fail(CapabilityLeaseError::expired);
        }
        shortest = std::min(shortest, ahead);

        if (const auto wm = watermarks_.find(*key); wm != watermarks_.end()) {
            const Watermark& mark = wm->second;
            if (mark.generation > lease.generation) fail(CapabilityLeaseError::staleGeneration);
            if (mark.generation == lease.generation) {
                if (mark.claimId != in.claimId || in.revision < mark.revision) {
                    fail(CapabilityLeaseError::staleGeneration);
                }
                const auto entry = installed_.find(*key);
                if (in.revision == mark.revision &&
                    (entry == installed_.end() || !(entry->second.envelope == in) ||
                     entry->second.monotonicDeadline <= uptimeNow)) {
                    fail(CapabilityLeaseError::staleGeneration);
                }
                if (entry == installed_.end() || entry->second.monotonicDeadline <= uptimeNow) {
                    fail(CapabilityLeaseError::staleGeneration);
                }
                for (const auto& held : entry->second.envelope.leases) {
                    if (wall >= held.expires) fail(CapabilityLeaseError::staleGeneration);
                }
                if (!sameTerms(entry->second.envelope, in)) fail(CapabilityLeaseError::invalidAuthority);
            }
        }
        next[*key] = Watermark{lease.generation, in.claimId, in.revision};
        keys.push_back(*key);
    }

    if (covered != required || covered.size() != in.leases.size()) fail(CapabilityLeaseError::invalidAuthority);

    WatermarkMap toPersist;
    for (const std::string& key : keys) toPersist[key] = next[key];
    try {
        callbacks_.persist(toPersist);
    } catch (const CapabilityLeaseFailure& e) {
        fail(e.error() == CapabilityLeaseError::staleGeneration ? CapabilityLeaseError::staleGeneration
                                                                  : CapabilityLeaseError::persistenceFailed);
    } catch (...) {
        fail(CapabilityLeaseError::persistenceFailed);
    }

    watermarks_ = std::move(next);
    int64_t deadline = 0;
    if (__builtin_add_overflow(uptimeNow, shortest, &deadline)) deadline = INT64_MAX;
    for (const std::string& key : keys) {
        const auto old = installed_.find(key);
        const int64_t kept = (old != installed_.end() && old->second.envelope == in) ? old->second.monotonicDeadline
                                                                                      : deadline;
        installed_[key] = Installed{in, kept};
    }
    return in;
}

// ---- Revoke ----

void CapabilityLeaseAuthority::revoke(const std::string& claimId) {
    const Guard guard(*this, true);
    if (claimId.empty() || claimId.size() > kMaxClaimIdBytes) fail(CapabilityLeaseError::invalidAuthority);
    if (!revokedClaims_.count(claimId) && revokedClaims_.size() >= kMaxRevokedClaims) {
        clearConnectionLocked();
        fail(CapabilityLeaseError::persistenceFailed);
    }
    revokedClaims_.insert(claimId);
    std::exception_ptr failure;
    try {
        callbacks_.invalidate(claimId);
    } catch (...) {
        failure = std::current_exception();
    }
    std::erase_if(installed_, [&](const auto& item) { return item.second.envelope.claimId == claimId; });
    if (failure) std::rethrow_exception(failure);
}

// ---- Receipt queries ----

std::optional<NativeOperationReceipt> CapabilityLeaseAuthority::queryOperationReceipt(
    const NativeOperationBinding& binding, const std::string& epoch) {
    const Guard guard(*this, true);
    binding.validate();
    if (!connectedLocked() || *deviceEpoch_ != epoch || *accountId_ != binding.accountId ||
        *deviceId_ != binding.deviceId || !operationJournal_) {
        fail(CapabilityLeaseError::forbidden);
    }
    std::optional<NativeOperationReceipt> receipt;
    try {
        receipt = operationJournal_->lookup(binding.operationId);
    } catch (...) {
        fail(CapabilityLeaseError::persistenceFailed);
    }
    if (!receipt) return std::nullopt;
    receipt->validate();
    // Another operation stored under the same identifier must not be reported as this one.
    if (!(receipt->binding == binding)) throw NativeOperationFailure(NativeOperationError::identityConflict);
    return receipt;
}

// ---- Protected commands ----

std::optional<CapabilityLeaseAuthority::Locked> CapabilityLeaseAuthority::tryLock() {
    auto guard = std::make_shared<Guard>(*this, false);
    if (!guard->owns()) return std::nullopt;
    return Locked(*this, std::move(guard));
}

CapabilityLeaseInstall CapabilityLeaseAuthority::Locked::checked(const CapabilityLeaseCommand& command) const {
    return authority_->checkedLocked(command);
}

CapabilityLeaseInstall CapabilityLeaseAuthority::checkedLocked(const CapabilityLeaseCommand& command) const {
    if (!connectedLocked()) fail(CapabilityLeaseError::disconnected);
    const Installed* found = nullptr;
    for (const auto& [key, entry] : installed_) {
        if (entry.envelope.claimId == command.claimId) {
            found = &entry;
            break;
        }
    }
    if (!found) fail(CapabilityLeaseError::forbidden);
    const CapabilityLeaseInstall envelope = found->envelope;
    if (envelope.revision != command.revision || envelope.holder != command.holder ||
        command.token.size() > kMaxTokenBytes) {
        fail(CapabilityLeaseError::forbidden);
    }
    if (digest(command.token) != envelope.tokenHash) fail(CapabilityLeaseError::forbidden);
    if (std::find(envelope.actions.begin(), envelope.actions.end(), command.action) == envelope.actions.end()) {
        fail(CapabilityLeaseError::forbidden);
    }
    for (const auto& lease : envelope.leases) {
        const auto key = resourceKey(lease.resource);
        if (!key) fail(CapabilityLeaseError::expired);
        const auto entry = installed_.find(*key);
        if (entry == installed_.end() || !(entry->second.envelope == envelope) ||
            entry->second.monotonicDeadline <= uptime_() || wallMilliseconds_() >= lease.expires) {
            fail(CapabilityLeaseError::expired);
        }
    }
    if (present(command.operationId) != present(envelope.operationId) ||
        (present(command.operationId) && *command.operationId != *envelope.operationId)) {
        fail(CapabilityLeaseError::operationMismatch);
    }
    if (!envelope.parametersHash) return envelope;
    if (!command.parametersJson || command.parametersJson->size() > kMaxParametersBytes ||
        digest(*command.parametersJson) != *envelope.parametersHash ||
        !nlohmann::json::accept(*command.parametersJson)) {
        fail(CapabilityLeaseError::operationMismatch);
    }
    return envelope;
}

void CapabilityLeaseAuthority::performLockedImpl(const CapabilityLeaseCommand& command,
                                                 const std::function<void()>& effect) {
    const CapabilityLeaseInstall envelope = checkedLocked(command);
    WatermarkMap expected;
    for (const auto& lease : envelope.leases) {
        if (const auto key = resourceKey(lease.resource)) {
            expected[*key] = Watermark{lease.generation, envelope.claimId, envelope.revision};
        }
    }
    bool ran = false;
    bool begun = false;
    try {
        callbacks_.withDurableFence(expected, [&] {
            if (ran) fail(CapabilityLeaseError::invalidAuthority);
            ran = true;
            checkedLocked(command);
            begun = true;
            effect();
        });
    } catch (...) {
        if (begun) fail(CapabilityLeaseError::effectOutcomeUncertain);
        throw;
    }
    if (!ran) fail(CapabilityLeaseError::invalidAuthority);
}

// ---- Observers ----

bool CapabilityLeaseAuthority::isConnected() const {
    const Guard guard(*this, true);
    return connectedLocked();
}

CapabilityLeaseAuthority::WatermarkMap CapabilityLeaseAuthority::watermarks() const {
    const Guard guard(*this, true);
    return watermarks_;
}

}  // namespace vantorel::authority
