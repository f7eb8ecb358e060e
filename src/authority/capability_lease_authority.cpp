#include "authority/capability_lease_authority.h"

#include <algorithm>
#include <vector>

#include "authority/authority_errors.h"
#include "core/digest.h"
#include "core/fail.h"
#include "core/json.h"
#include "core/main_thread.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

using core::fail;

// The one reader takes objects only: a lone value is read as the single member of a wrapper.
constexpr std::string_view kWrapperOpen = "{\"v\":";
constexpr std::string_view kWrapperClose = "}";
constexpr size_t kWrapperBytes = kWrapperOpen.size() + kWrapperClose.size();

// One well-formed JSON value of any type, within `maxBytes` and nesting at most `maxDepth`
// arrays and objects; none for anything else. The value is the root's member "v".
std::optional<core::json::Document> parseLoneValue(std::string_view text, size_t maxBytes, size_t maxDepth) {
    if (text.size() > maxBytes) return std::nullopt;
    std::string wrapped;
    wrapped.reserve(text.size() + kWrapperBytes);
    wrapped.append(kWrapperOpen).append(text).append(kWrapperClose);
    auto document = core::json::parseObject(wrapped, core::json::Limits{maxBytes + kWrapperBytes, maxDepth + 1});
    if (!document) return std::nullopt;
    // Text such as `1,"w":2` is not one value, though it makes an object once wrapped.
    if (document->root().size() != 1 || !document->root().find("v")) return std::nullopt;
    return std::move(*document);
}

// A lease's resource text read as [device, name], with its canonical key.
struct Resource {
    std::string device;
    std::string name;
    std::string key;
};

std::optional<Resource> parseResource(std::string_view text) {
    // Only a flat array can be the two strings, so nothing deeper is read.
    const auto document = parseLoneValue(text, CapabilityLeaseAuthority::kMaxResourceBytes, 1);
    if (!document) return std::nullopt;
    const core::json::Value array = *document->root().find("v");
    if (!array.isArray() || array.size() != 2) return std::nullopt;
    std::vector<std::string> elements;
    for (const core::json::Value element : array.elements()) {
        if (!element.isString()) return std::nullopt;
        elements.emplace_back(element.string());
    }
    auto key = core::json::canonicalText(array, /*escapeSlash=*/false);
    if (!key) return std::nullopt;
    return Resource{std::move(elements[0]), std::move(elements[1]), std::move(*key)};
}

// Whether the text is one well-formed JSON value, nested no deeper than remote input may be.
bool isJsonValue(std::string_view text) {
    return parseLoneValue(text, CapabilityLeaseAuthority::kMaxParametersBytes, core::NativeRemoteInput::kMaxDepth)
        .has_value();
}

// The parameters a reviewed power stop is hashed over.
struct PowerStopParameters {
    std::string command;
    std::string expectedVersion;
};
VT_RECORD(PowerStopParameters);
VT_RECORD_TABLE(PowerStopParameters, VT_FIELD(PowerStopParameters, command),
                VT_FIELD(PowerStopParameters, expectedVersion))

bool isLowerHex(const std::string& text, size_t length) {
    return text.size() == length &&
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

CapabilityLeaseAuthority::CapabilityLeaseAuthority(const core::Clock& clock,
                                                   std::optional<std::string> requiredDeviceEpoch,
                                                   Callbacks callbacks, WatermarkMap watermarks,
                                                   std::shared_ptr<NativeOperationJournal> operationJournal)
    : clock_(clock),
      requiredDeviceEpoch_(std::move(requiredDeviceEpoch)),
      operationJournal_(std::move(operationJournal)),
      callbacks_(std::move(callbacks)),
      watermarks_(std::move(watermarks)) {}

// ---- Static routines and tables ----

std::string CapabilityLeaseAuthority::digest(std::string_view text) { return core::sha256Base64Url(text); }

std::optional<std::string> CapabilityLeaseAuthority::resourceKey(std::string_view resource) {
    auto parsed = parseResource(resource);
    if (!parsed) return std::nullopt;
    return std::move(parsed->key);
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
//
// An install is judged in steps, each refusing with its own case: the connection it names, the
// claim's shape, the actor's rules, the set of leases, the resources its actions need, each lease
// against the clocks and the watermarks, and the coverage of those resources. The store then
// records the new marks; memory changes only after the store did.

namespace {

// The claim itself: identifiers, actor, revision, token digest and a known set of actions.
void checkClaimShape(const CapabilityLeaseInstall& in) {
    using A = CapabilityLeaseAuthority;
    if (in.claimId.empty() || in.holder.empty() || in.authorizationRevision.empty() ||
        (in.actor != "human" && in.actor != "agent") || in.revision < 1 ||
        in.tokenHash.size() != A::kDigestTextLength || in.actions.empty() || in.actions.size() > A::kMaxActions) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    const std::set<std::string> actionSet(in.actions.begin(), in.actions.end());
    if (actionSet.size() != in.actions.size()) fail(CapabilityLeaseError::invalidAuthority);
    for (const std::string& action : in.actions) {
        if (!A::resources().count(action)) fail(CapabilityLeaseError::invalidAuthority);
    }
}

// What only a human may be allowed, what an agent must name, and the human mutations, which
// stand alone and name their operation.
void checkActorRules(const CapabilityLeaseInstall& in) {
    using A = CapabilityLeaseAuthority;
    if (in.actor != "human") {
        for (const std::string& action : in.actions) {
            if (A::humanOnly().count(action) || A::humanMutationOnly().count(action)) {
                fail(CapabilityLeaseError::invalidAuthority);
            }
        }
    }
    if (in.actor == "agent" &&
        (!present(in.operationId) || !in.parametersHash || in.parametersHash->size() != A::kDigestTextLength)) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    for (const std::string& action : in.actions) {
        if (A::humanMutationOnly().count(action) &&
            (in.actions.size() != 1 || !in.operationId || !in.parametersHash)) {
            fail(CapabilityLeaseError::invalidAuthority);
        }
    }
}

// One to kMaxLeases leases, no resource text twice.
void checkLeaseSet(const CapabilityLeaseInstall& in) {
    if (in.leases.empty() || in.leases.size() > CapabilityLeaseAuthority::kMaxLeases) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    std::set<std::string> resourceTexts;
    for (const auto& lease : in.leases) resourceTexts.insert(lease.resource);
    if (resourceTexts.size() != in.leases.size()) fail(CapabilityLeaseError::invalidAuthority);
}

// The resource names the install must lease: those of its actions, or for a reviewed power stop
// the stop alone, bound to the exact parameters it was reviewed with.
std::set<std::string> requiredResources(const CapabilityLeaseInstall& in) {
    using A = CapabilityLeaseAuthority;
    if (!in.reviewedPowerStop) {
        std::set<std::string> required;
        for (const std::string& action : in.actions) {
            const auto& names = A::resources().at(action);
            required.insert(names.begin(), names.end());
        }
        return required;
    }
    if (in.actor != "human" || in.actions != std::vector<std::string>{"keep-awake:change"}) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    if (!isLowerHex(*in.reviewedPowerStop, A::kReviewedStopVersionLength)) fail(CapabilityLeaseError::invalidAuthority);
    if (!in.operationId || !core::isLowerUuid(*in.operationId)) fail(CapabilityLeaseError::invalidAuthority);
    const auto stopText =
        core::encodeRecord(PowerStopParameters{"stop", *in.reviewedPowerStop}, {.canonical = true});
    if (!stopText || !in.parametersHash || *in.parametersHash != A::digest(*stopText)) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    return {"power-stop"};
}

// How far ahead of the wall clock the lease ends: more than nothing and at most the limit.
int64_t millisAhead(const CapabilityLeaseInstall::Lease& lease, int64_t wall) {
    int64_t ahead = 0;
    if (lease.expires <= wall || __builtin_sub_overflow(lease.expires, wall, &ahead) ||
        ahead > CapabilityLeaseAuthority::kMaxLeaseAheadMillis) {
        fail(CapabilityLeaseError::expired);
    }
    return ahead;
}

}  // namespace

struct CapabilityLeaseAuthority::InstallPlan {
    // Every watermark once the install is in.
    WatermarkMap next;
    // The install's resource keys, in lease order.
    std::vector<std::string> keys;
    std::set<std::string> covered;
    // The lease that ends first, in milliseconds from now.
    int64_t shortestAhead = kMaxLeaseAheadMillis;
    // The one reading of the uptime clock for the whole install.
    int64_t uptime = 0;
};

void CapabilityLeaseAuthority::requireConnectionFor(const CapabilityLeaseInstall& in) const {
    if (!connectedLocked()) fail(CapabilityLeaseError::disconnected);
    if (in.accountId != *accountId_ || in.deviceId != *deviceId_ || in.deviceEpoch != *deviceEpoch_) {
        fail(CapabilityLeaseError::wrongDevice);
    }
    if (revokedClaims_.count(in.claimId)) fail(CapabilityLeaseError::staleGeneration);
}

// A lease at the generation of its resource's watermark only renews the live install that set it.
void CapabilityLeaseAuthority::checkAgainstWatermark(const std::string& key, const CapabilityLeaseInstall::Lease& lease,
                                                     const CapabilityLeaseInstall& in, int64_t wall,
                                                     int64_t uptime) const {
    const auto wm = watermarks_.find(key);
    if (wm == watermarks_.end()) return;
    const Watermark& mark = wm->second;
    if (mark.generation > lease.generation) fail(CapabilityLeaseError::staleGeneration);
    if (mark.generation < lease.generation) return;
    if (mark.claimId != in.claimId || in.revision < mark.revision) fail(CapabilityLeaseError::staleGeneration);
    const auto entry = installed_.find(key);
    if (in.revision == mark.revision &&
        (entry == installed_.end() || !(entry->second.envelope == in) || entry->second.monotonicDeadline <= uptime)) {
        fail(CapabilityLeaseError::staleGeneration);
    }
    if (entry == installed_.end() || entry->second.monotonicDeadline <= uptime) {
        fail(CapabilityLeaseError::staleGeneration);
    }
    for (const auto& held : entry->second.envelope.leases) {
        if (wall >= held.expires) fail(CapabilityLeaseError::staleGeneration);
    }
    if (!sameTerms(entry->second.envelope, in)) fail(CapabilityLeaseError::invalidAuthority);
}

CapabilityLeaseAuthority::InstallPlan CapabilityLeaseAuthority::planLeases(const CapabilityLeaseInstall& in,
                                                                           const std::set<std::string>& required) const {
    // One reading of each clock for the whole install.
    const int64_t wall = clock_.wallMillis();
    InstallPlan plan;
    plan.uptime = clock_.uptimeMillis();
    plan.next = watermarks_;
    for (const auto& lease : in.leases) {
        auto resource = parseResource(lease.resource);
        if (!resource || resource->device != *deviceId_ || !required.count(resource->name)) {
            fail(CapabilityLeaseError::invalidAuthority);
        }
        if (lease.owner != in.claimId || lease.generation < 1) fail(CapabilityLeaseError::invalidAuthority);
        plan.covered.insert(resource->name);
        plan.shortestAhead = std::min(plan.shortestAhead, millisAhead(lease, wall));
        checkAgainstWatermark(resource->key, lease, in, wall, plan.uptime);
        plan.next[resource->key] = Watermark{lease.generation, in.claimId, in.revision};
        plan.keys.push_back(std::move(resource->key));
    }
    if (plan.covered != required || plan.covered.size() != in.leases.size()) {
        fail(CapabilityLeaseError::invalidAuthority);
    }
    return plan;
}

// Only the install's own marks go to the store. A stale refusal stays stale; any other failure
// is a persistence failure.
void CapabilityLeaseAuthority::persistPlan(const InstallPlan& plan) {
    WatermarkMap toPersist;
    for (const std::string& key : plan.keys) toPersist[key] = plan.next.at(key);
    try {
        callbacks_.persist(toPersist);
    } catch (const CapabilityLeaseFailure& e) {
        fail(e.error() == CapabilityLeaseError::staleGeneration ? CapabilityLeaseError::staleGeneration
                                                                  : CapabilityLeaseError::persistenceFailed);
    } catch (...) {
        fail(CapabilityLeaseError::persistenceFailed);
    }
}

// A repeat of the installed envelope keeps its deadline; anything else counts from now.
void CapabilityLeaseAuthority::commitPlan(const CapabilityLeaseInstall& in, InstallPlan plan) {
    watermarks_ = std::move(plan.next);
    int64_t deadline = 0;
    if (__builtin_add_overflow(plan.uptime, plan.shortestAhead, &deadline)) deadline = INT64_MAX;
    for (const std::string& key : plan.keys) {
        const auto old = installed_.find(key);
        const int64_t kept = (old != installed_.end() && old->second.envelope == in) ? old->second.monotonicDeadline
                                                                                      : deadline;
        installed_[key] = Installed{in, kept};
    }
}

CapabilityLeaseInstall CapabilityLeaseAuthority::install(const CapabilityLeaseInstall& in) {
    const Guard guard(*this, true);
    requireConnectionFor(in);
    checkClaimShape(in);
    checkActorRules(in);
    checkLeaseSet(in);
    const std::set<std::string> required = requiredResources(in);
    InstallPlan plan = planLeases(in, required);
    persistPlan(plan);
    commitPlan(in, std::move(plan));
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
            entry->second.monotonicDeadline <= clock_.uptimeMillis() || clock_.wallMillis() >= lease.expires) {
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
        !isJsonValue(*command.parametersJson)) {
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

// ---- Human power steps ----

void CapabilityLeaseAuthority::withAcceptedHumanPowerFence(const CapabilityLeaseCommand& command,
                                                           const NativeOperationBinding& binding,
                                                           const std::string& epoch, const std::string& executionId,
                                                           const NativeCommandEffectFenceMaker& makeFence,
                                                           const std::function<void(NativeCommandEffectFence&)>& step) {
    if (!core::isMainThread()) fail(CapabilityLeaseError::forbidden);
    // A power step never waits for an install or a query: it refuses at once.
    const Guard guard(*this, false);
    if (!guard.owns()) fail(CapabilityLeaseError::forbidden);
    const CapabilityLeaseInstall envelope = checkedLocked(command);
    const auto conflict = [] { throw NativeOperationFailure(NativeOperationError::identityConflict); };
    if (!connectedLocked() || *deviceEpoch_ != epoch) conflict();
    if (envelope.deviceEpoch != epoch) conflict();
    if (binding.actor != "human" || binding.action != "keep-awake:change") conflict();
    if (envelope.accountId != binding.accountId || envelope.deviceId != binding.deviceId ||
        envelope.actor != binding.actor || envelope.holder != binding.holder) {
        conflict();
    }
    if (!envelope.operationId || *envelope.operationId != binding.operationId || !envelope.parametersHash ||
        *envelope.parametersHash != binding.parametersHash) {
        conflict();
    }
    if (command.action != binding.action) conflict();
    if (!operationJournal_) conflict();

    performLockedImpl(command, [&] {
        // The lease, then the receipt still accepted for this execution, then the lease again.
        std::function<void()> check = [this, command, binding, executionId, journal = operationJournal_] {
            checkedLocked(command);
            journal->requireAcceptedContinuation(binding, executionId);
            checkedLocked(command);
        };
        check();
        if (!makeFence) fail(CapabilityLeaseError::forbidden);
        const auto fence = makeFence(NativeCommandEffectFenceSpec{check, binding, command.parametersJson});
        if (!fence) fail(CapabilityLeaseError::forbidden);
        struct Close {
            NativeCommandEffectFence& fence;
            ~Close() { fence.close(); }
        } close{*fence};
        step(*fence);
    });
}

NativeHumanPowerCommandAuthority::NativeHumanPowerCommandAuthority(std::weak_ptr<CapabilityLeaseAuthority> authority,
                                                                   CapabilityLeaseCommand command,
                                                                   NativeOperationBinding binding, std::string epoch,
                                                                   std::string executionId,
                                                                   NativeCommandEffectFenceMaker makeFence)
    : authority_(std::move(authority)),
      command_(std::move(command)),
      binding_(std::move(binding)),
      epoch_(std::move(epoch)),
      executionId_(std::move(executionId)),
      makeFence_(std::move(makeFence)) {}

void NativeHumanPowerCommandAuthority::withFence(const std::function<void(NativeCommandEffectFence&)>& step) {
    const auto authority = authority_.lock();
    if (!core::isMainThread() || !active_.load() || !authority) fail(CapabilityLeaseError::forbidden);
    authority->withAcceptedHumanPowerFence(command_, binding_, epoch_, executionId_, makeFence_, step);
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
