#include "power/intents/native_power_assertions.h"

#include <cmath>

#include "authority/native_power_intent_error.h"
#include "authority/native_power_reservation.h"
#include "core/main_thread.h"
#include "core/uuid.h"
#include "operations/native_effect_fence.h"
#include "storage/native_errors.h"

namespace vantorel::power {

using authority::NativePowerIntentError;
using authority::NativePowerIntentFailure;
using storage::NativeDispatchError;
using storage::NativeDispatchFailure;

namespace {

[[noreturn]] void failIntent(NativePowerIntentError error) { throw NativePowerIntentFailure(error); }
[[noreturn]] void failDispatch(NativeDispatchError error) { throw NativeDispatchFailure(error); }

const std::string* textAt(const platform::PowerAssertionProperties& p, std::string_view key) {
    auto it = p.find(key);
    return it == p.end() ? nullptr : std::get_if<std::string>(&it->second);
}

std::optional<double> numberAt(const platform::PowerAssertionProperties& p, std::string_view key) {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    return std::nullopt;
}

bool isIntentStale(const NativePowerIntentFailure& failure) { return failure.error() == NativePowerIntentError::stale; }

}  // namespace

std::string_view toString(NativePowerAssertionKind kind) {
    switch (kind) {
        case NativePowerAssertionKind::idle: return "idle";
        case NativePowerAssertionKind::display: return "display";
        case NativePowerAssertionKind::system: return "system";
    }
    return "idle";
}

std::optional<NativePowerAssertionKind> nativePowerAssertionKindFromString(std::string_view text) {
    for (auto kind : {NativePowerAssertionKind::idle, NativePowerAssertionKind::display, NativePowerAssertionKind::system})
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

std::string_view assertionType(NativePowerAssertionKind kind) {
    switch (kind) {
        case NativePowerAssertionKind::idle: return platform::kPreventUserIdleSystemSleep;
        case NativePowerAssertionKind::display: return platform::kPreventUserIdleDisplaySleep;
        case NativePowerAssertionKind::system: return platform::kPreventSystemSleep;
    }
    return platform::kPreventUserIdleSystemSleep;
}

// ---- Backend ----

NativeIOPowerAssertions::Calls NativeIOPowerAssertions::Calls::system(
    std::shared_ptr<platform::PowerAssertionRegistry> registry) {
    Calls calls;
    // Without a registry every call refuses, so nothing is ever taken for held.
    if (!registry) {
        calls.create = [](const platform::PowerAssertionProperties&, std::uint32_t&) {
            return platform::kAssertionRefused;
        };
        calls.properties = [](std::uint32_t) { return std::optional<platform::PowerAssertionProperties>(); };
        calls.release = [](std::uint32_t) { return platform::kAssertionNotFound; };
        return calls;
    }
    calls.create = [registry](const platform::PowerAssertionProperties& p, std::uint32_t& id) {
        return registry->create(p, id);
    };
    calls.properties = [registry](std::uint32_t id) { return registry->properties(id); };
    calls.release = [registry](std::uint32_t id) { return registry->release(id); };
    return calls;
}

NativePowerAssertionHandle NativeIOPowerAssertions::create(NativePowerAssertionKind kind, const std::string& name,
                                                           double timeout) {
    if (!core::isMainThread() || !name.starts_with("Vantorel:") || name.size() > kMaxNameBytes ||
        !std::isfinite(timeout) || timeout <= 0 || timeout > kMaxTimeoutSeconds)
        failIntent(NativePowerIntentError::invalid);
    platform::PowerAssertionProperties properties{
        {std::string(platform::kAssertTypeKey), std::string(assertionType(kind))},
        {std::string(platform::kAssertNameKey), name},
        {std::string(platform::kAssertLevelKey), std::int64_t{255}},
        {std::string(platform::kTimeoutSecondsKey), timeout},
        {std::string(platform::kTimeoutActionKey), std::string(platform::kTimeoutActionRelease)},
    };
    std::uint32_t id = 0;
    if (!calls_.create || calls_.create(properties, id) != 0) failDispatch(NativeDispatchError::effectFailed);
    NativePowerAssertionHandle handle{id, name, kind};
    owned_.insert(handle);
    if (matches(handle, timeout)) return handle;
    try {
        releaseOwned(handle);
    } catch (...) {
    }
    failDispatch(NativeDispatchError::effectFailed);
}

bool NativeIOPowerAssertions::matches(const NativePowerAssertionHandle& handle, double timeout) const {
    if (!calls_.properties) return false;
    const auto properties = calls_.properties(handle.id);
    if (!properties) return false;
    const std::string* name = textAt(*properties, platform::kAssertNameKey);
    if (name == nullptr || *name != handle.name) return false;
    const std::string* type = textAt(*properties, platform::kAssertTypeKey);
    if (type == nullptr || *type != assertionType(handle.kind)) return false;
    const auto level = numberAt(*properties, platform::kAssertLevelKey);
    const auto reported = numberAt(*properties, platform::kTimeoutSecondsKey);
    const std::string* action = textAt(*properties, platform::kTimeoutActionKey);
    if (!level || !reported || action == nullptr || *action != platform::kTimeoutActionRelease) return false;
    // Read as an unsigned 32-bit level.
    if (!std::isfinite(*level) || *level < 0 || *level > 4294967295.0 || static_cast<std::uint32_t>(*level) != 255)
        return false;
    return std::isfinite(*reported) && *reported > 0 && *reported <= timeout;
}

bool NativeIOPowerAssertions::verifyOwned(const NativePowerAssertionHandle& handle, double timeout) {
    if (!core::isMainThread() || owned_.count(handle) == 0) return false;
    return matches(handle, timeout);
}

void NativeIOPowerAssertions::releaseOwned(const NativePowerAssertionHandle& handle) {
    if (!core::isMainThread()) failIntent(NativePowerIntentError::invalid);
    if (owned_.count(handle) == 0) return;
    const auto properties = calls_.properties ? calls_.properties(handle.id) : std::nullopt;
    if (!properties) {
        owned_.erase(handle);
        return;
    }
    const std::string* name = textAt(*properties, platform::kAssertNameKey);
    const std::string* type = textAt(*properties, platform::kAssertTypeKey);
    if (name == nullptr || *name != handle.name || type == nullptr || *type != assertionType(handle.kind)) {
        // The identifier now names another assertion: forget ours, never release theirs.
        owned_.erase(handle);
        failIntent(NativePowerIntentError::stale);
    }
    if (!calls_.release || calls_.release(handle.id) != 0) failDispatch(NativeDispatchError::effectFailed);
    owned_.erase(handle);
}

// ---- Session ----

namespace {

class LeaseContinuation final : public NativePowerAssertionContinuation {
public:
    explicit LeaseContinuation(std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> inner)
        : inner_(std::move(inner)) {}
    void withFence(authority::NativePowerReservation& reservation, const Body& body) override {
        inner_->withFence(reservation, [&](authority::NativePowerContinuationFence& fence) { body(fence); });
    }

private:
    std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> inner_;
};

}  // namespace

std::shared_ptr<NativePowerAssertionContinuation> assertionContinuation(
    std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> continuation) {
    if (!continuation) return nullptr;
    return std::make_shared<LeaseContinuation>(std::move(continuation));
}

NativePowerAssertionSession::NativePowerAssertionSession(std::string intentId,
                                                         std::shared_ptr<NativePowerAssertionBackend> backend,
                                                         bool includesSystemSleep,
                                                         std::optional<authority::NativePowerResourceOwner> physicalOwner)
    : intentId_(std::move(intentId)),
      backend_(std::move(backend)),
      includesSystemSleep_(includesSystemSleep),
      physicalOwner_(std::move(physicalOwner)) {}

std::string NativePowerAssertionSession::assertionName(NativePowerAssertionKind kind) const {
    const std::string nonce = core::uuidUpper();
    if (physicalOwner_) return physicalOwner_->assertionName(toString(kind), nonce);
    return "Vantorel:" + core::canonicalUuidOr(intentId_) + ":" + nonce;
}

std::vector<NativePowerAssertionKind> NativePowerAssertionSession::kinds(bool preventDisplaySleep) const {
    std::vector<NativePowerAssertionKind> out{NativePowerAssertionKind::idle};
    if (includesSystemSleep_) out.push_back(NativePowerAssertionKind::system);
    if (preventDisplaySleep) out.push_back(NativePowerAssertionKind::display);
    return out;
}

std::shared_ptr<NativePowerAssertionSession> NativePowerAssertionSession::start(
    NativePowerAssertionPreparation& preparation, operations::NativeEffectFence& fence,
    std::shared_ptr<NativePowerAssertionBackend> backend, bool includeSystemSleep, const RetainPartial& retainPartial,
    const Wall& wall, const Uptime& uptime) {
    const auto admitted = preparation.admission();
    if (!admitted) failIntent(NativePowerIntentError::stale);
    const authority::NativePowerIntentRecord& record = *admitted;
    if (!core::isMainThread() || !record.settings.enabled ||
        core::canonicalUuidOr(record.runtimeInstance) != core::canonicalUuidOr(preparation.runtimeInstance()))
        failDispatch(NativeDispatchError::unsupported);

    return preparation.reservation().withHeld(record.binding.deviceId, [&] {
        fence.requirePowerIntent(record);
        preparation.requireLiveInitial(record);
        preparation.consumeAssertionStart(record);

        std::optional<authority::NativePowerResourceOwner> owner;
        if (preparation.hasOwnership()) {
            owner = preparation.resourceOwner();
            if (!owner || owner->kind != authority::NativePowerResourceOwner::Kind::native || !owner->intentId ||
                core::canonicalUuidOr(*owner->intentId) != core::canonicalUuidOr(record.id) ||
                core::canonicalUuidOr(owner->runtime) != core::canonicalUuidOr(record.runtimeInstance) ||
                owner->deviceId != record.binding.deviceId)
                failIntent(NativePowerIntentError::stale);
            owner->validate();
        }

        auto session = std::make_shared<NativePowerAssertionSession>(record.id, backend, includeSystemSleep, owner);
        // The seconds the intent has left, bounded by both of its deadlines.
        auto remaining = [&]() -> double {
            if (!record.expiresAt || !record.deadlineUptime) failIntent(NativePowerIntentError::invalid);
            const std::int64_t now = wall();
            const double up = uptime();
            if (now < record.createdAt || !std::isfinite(up) || up < record.createdUptime)
                failIntent(NativePowerIntentError::stale);
            const double timeout = std::min(*record.deadlineUptime - up,
                                            static_cast<double>(*record.expiresAt - now) / 1000.0);
            if (!(timeout > 0) || timeout > NativeIOPowerAssertions::kMaxTimeoutSeconds)
                failIntent(NativePowerIntentError::stale);
            return timeout;
        };
        try {
            for (const auto kind : session->kinds(record.settings.preventDisplaySleep)) {
                double timeout = 0;
                fence.step([&] {
                    preparation.requireLiveInitial(record);
                    timeout = remaining();
                },
                           [&] {
                               const std::string name = session->assertionName(kind);
                               session->handles_.push_back(session->backend_->create(kind, name, timeout));
                           });
            }
        } catch (...) {
            try {
                session->close();
            } catch (...) {
            }
            if (!session->handles_.empty() && retainPartial) retainPartial(session);
            throw;
        }
        return session;
    });
}

void NativePowerAssertionSession::refresh(NativePowerAssertionContinuation& continuation,
                                          authority::NativePowerReservation& reservation) {
    if (!core::isMainThread() || closed_) failIntent(NativePowerIntentError::stale);
    try {
        continuation.withFence(reservation, [&](authority::NativePowerContinuationFence& fence) {
            const auto settings = fence.assertionSettings(intentId_);
            for (const auto kind : kinds(settings.preventDisplaySleep)) {
                bool inOrder = false;
                for (const auto& handle : handles_) {
                    if (handle.kind == kind &&
                        backend_->verifyOwned(handle, NativeIOPowerAssertions::kMaxTimeoutSeconds)) {
                        inOrder = true;
                        break;
                    }
                }
                if (inOrder) continue;
                std::vector<NativePowerAssertionHandle> ofKind;
                for (const auto& handle : handles_)
                    if (handle.kind == kind) ofKind.push_back(handle);
                for (const auto& handle : ofKind) {
                    try {
                        backend_->releaseOwned(handle);
                    } catch (const NativePowerIntentFailure& failure) {
                        if (!isIntentStale(failure)) throw;
                    }
                    std::erase(handles_, handle);
                }
                // The seconds the intent has left become the replacement's timeout.
                fence.step({}, [&](double timeout) {
                    handles_.push_back(backend_->create(kind, assertionName(kind), timeout));
                });
            }
        });
    } catch (...) {
        try {
            close();
        } catch (...) {
        }
        throw;
    }
}

void NativePowerAssertionSession::close() {
    closed_ = true;
    std::exception_ptr remembered;
    std::vector<NativePowerAssertionHandle> left;
    for (const auto& handle : handles_) {
        try {
            backend_->releaseOwned(handle);
        } catch (const NativePowerIntentFailure& failure) {
            remembered = std::current_exception();
            if (!isIntentStale(failure)) left.push_back(handle);
        } catch (...) {
            remembered = std::current_exception();
            left.push_back(handle);
        }
    }
    handles_ = std::move(left);
    if (remembered) std::rethrow_exception(remembered);
}

}  // namespace vantorel::power
