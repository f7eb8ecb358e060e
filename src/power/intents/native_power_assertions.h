#pragma once
// The power assertions of a cloud keep-awake intent: the one backend that creates, re-checks and
// releases them (only assertions it created itself, still carrying the name and type it gave
// them), and the session that holds the assertions of one intent. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_intent.h"
#include "platform/power_assertion_registry.h"

namespace vantorel::operations {
class NativeEffectFence;
}

namespace vantorel::authority {
class NativePowerReservation;
}

namespace vantorel::power {

enum class NativePowerAssertionKind { idle, display, system };

std::string_view toString(NativePowerAssertionKind kind);
std::optional<NativePowerAssertionKind> nativePowerAssertionKindFromString(std::string_view text);
// The assertion type the kind is created with.
std::string_view assertionType(NativePowerAssertionKind kind);

struct NativePowerAssertionHandle {
    std::uint32_t id = 0;
    std::string name;
    NativePowerAssertionKind kind = NativePowerAssertionKind::idle;
    auto operator<=>(const NativePowerAssertionHandle&) const = default;
};

class NativePowerAssertionBackend {
public:
    virtual ~NativePowerAssertionBackend() = default;
    virtual NativePowerAssertionHandle create(NativePowerAssertionKind kind, const std::string& name,
                                              double timeout) = 0;
    virtual bool verifyOwned(const NativePowerAssertionHandle& handle, double timeout) = 0;
    virtual void releaseOwned(const NativePowerAssertionHandle& handle) = 0;
};

class NativeIOPowerAssertions final : public NativePowerAssertionBackend {
public:
    static constexpr std::size_t kMaxNameBytes = 160;
    static constexpr double kMaxTimeoutSeconds = 28'800.0;

    struct Calls {
        std::function<std::int32_t(const platform::PowerAssertionProperties&, std::uint32_t&)> create;
        std::function<std::optional<platform::PowerAssertionProperties>(std::uint32_t)> properties;
        std::function<std::int32_t(std::uint32_t)> release;
        // Bound to the process's assertion registry.
        static Calls system(std::shared_ptr<platform::PowerAssertionRegistry> registry);
    };

    explicit NativeIOPowerAssertions(Calls calls) : calls_(std::move(calls)) {}

    // NativePowerIntentFailure(invalid) for a bad caller, name or timeout; NativeDispatchFailure
    // (effectFailed) when refused or when the read-back differs (the assertion is then released).
    NativePowerAssertionHandle create(NativePowerAssertionKind kind, const std::string& name, double timeout) override;
    bool verifyOwned(const NativePowerAssertionHandle& handle, double timeout) override;
    // Never releases an identifier that now names someone else's assertion (stale instead).
    void releaseOwned(const NativePowerAssertionHandle& handle) override;

    const std::set<NativePowerAssertionHandle>& owned() const { return owned_; }

private:
    bool matches(const NativePowerAssertionHandle& handle, double timeout) const;

    Calls calls_;
    std::set<NativePowerAssertionHandle> owned_;
};

// What a session's start reads of the intent's preparation (the preparation implements it).
class NativePowerAssertionPreparation {
public:
    virtual ~NativePowerAssertionPreparation() = default;
    // The admitted record, read under the preparation's admission lock; none before admission.
    virtual std::optional<authority::NativePowerIntentRecord> admission() const = 0;
    virtual std::string runtimeInstance() const = 0;
    virtual authority::NativePowerReservation& reservation() = 0;
    virtual void requireLiveInitial(const authority::NativePowerIntentRecord& record) = 0;
    // A second consumption for one preparation fails.
    virtual void consumeAssertionStart(const authority::NativePowerIntentRecord& record) = 0;
    // Whether the preparation carries power ownership, and its owner when it does.
    virtual bool hasOwnership() const = 0;
    virtual std::optional<authority::NativePowerResourceOwner> resourceOwner() const = 0;
};

// An intent's continuation as a refresh uses it: each call runs the body with a fresh fence.
class NativePowerAssertionContinuation {
public:
    using Body = std::function<void(authority::NativePowerContinuationFence& fence)>;
    virtual ~NativePowerAssertionContinuation() = default;
    virtual void withFence(authority::NativePowerReservation& reservation, const Body& body) = 0;
};

// The lease store's continuation behind that interface; null for null.
std::shared_ptr<NativePowerAssertionContinuation> assertionContinuation(
    std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> continuation);

class NativePowerAssertionSession final {
public:
    using RetainPartial = std::function<void(std::shared_ptr<NativePowerAssertionSession>)>;
    using Wall = std::function<std::int64_t()>;
    using Uptime = std::function<double()>;

    static std::shared_ptr<NativePowerAssertionSession> start(NativePowerAssertionPreparation& preparation,
                                                              operations::NativeEffectFence& fence,
                                                              std::shared_ptr<NativePowerAssertionBackend> backend,
                                                              bool includeSystemSleep, const RetainPartial& retainPartial,
                                                              const Wall& wall, const Uptime& uptime);

    void refresh(NativePowerAssertionContinuation& continuation, authority::NativePowerReservation& reservation);
    void close();

    const std::string& intentId() const { return intentId_; }
    const std::vector<NativePowerAssertionHandle>& handles() const { return handles_; }
    bool isClosed() const { return closed_; }
    bool includesSystemSleep() const { return includesSystemSleep_; }

    NativePowerAssertionSession(std::string intentId, std::shared_ptr<NativePowerAssertionBackend> backend,
                                bool includesSystemSleep,
                                std::optional<authority::NativePowerResourceOwner> physicalOwner);

private:
    std::string assertionName(NativePowerAssertionKind kind) const;
    std::vector<NativePowerAssertionKind> kinds(bool preventDisplaySleep) const;

    std::string intentId_;
    std::shared_ptr<NativePowerAssertionBackend> backend_;
    std::vector<NativePowerAssertionHandle> handles_;
    bool closed_ = false;
    bool includesSystemSleep_ = false;
    std::optional<authority::NativePowerResourceOwner> physicalOwner_;
};

}  // namespace vantorel::power
