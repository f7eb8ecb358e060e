#pragma once
// Power assertions held by this process: each keeps its five properties, ends by itself when its
// timeout passes on the uptime clock, and holds a sleep inhibitor (logind's where a system bus
// exists) for as long as it lives, so that the machine really stays awake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <variant>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"

namespace vantorel::platform {

using PowerAssertionValue = std::variant<std::string, std::int64_t, double>;
using PowerAssertionProperties = std::map<std::string, PowerAssertionValue, std::less<>>;

// The property names, as the original assertion service spells them.
inline constexpr std::string_view kAssertTypeKey = "AssertType";
inline constexpr std::string_view kAssertNameKey = "AssertName";
inline constexpr std::string_view kAssertLevelKey = "AssertLevel";
inline constexpr std::string_view kTimeoutSecondsKey = "TimeoutSeconds";
inline constexpr std::string_view kTimeoutActionKey = "TimeoutAction";
inline constexpr std::string_view kTimeoutActionRelease = "TimeoutActionRelease";

inline constexpr std::string_view kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::string_view kPreventSystemSleep = "PreventSystemSleep";
inline constexpr std::string_view kPreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

// Statuses of create and release: 0 is success.
inline constexpr std::int32_t kAssertionSuccess = 0;
inline constexpr std::int32_t kAssertionBadArgument = -536870206;
inline constexpr std::int32_t kAssertionNotFound = -536870160;
inline constexpr std::int32_t kAssertionRefused = -536870207;

// Something that keeps the machine from sleeping while a hold lives.
class SleepInhibitor {
public:
    // Destroying the hold ends it.
    class Hold {
    public:
        virtual ~Hold() = default;
    };
    virtual ~SleepInhibitor() = default;
    // what: logind's list ("idle:sleep", "idle"); why: shown to people. None when refused.
    virtual std::unique_ptr<Hold> hold(std::string_view what, std::string_view why) = 0;
    // Whether holds can be taken at all now (false: there is nothing to ask, such as no system bus).
    virtual bool available() const { return true; }
};

// Records every hold and can refuse; for tests.
class FakeSleepInhibitor final : public SleepInhibitor {
public:
    std::unique_ptr<Hold> hold(std::string_view what, std::string_view why) override;
    bool available() const override { return !unavailable; }
    // Holds alive now, as "what|why".
    std::multiset<std::string> live() const;
    bool refuse = false;
    bool unavailable = false;

private:
    std::shared_ptr<std::multiset<std::string>> live_ = std::make_shared<std::multiset<std::string>>();
};

class PowerAssertionRegistry {
public:
    // inhibitor may be null: the assertions are then kept in this process only.
    PowerAssertionRegistry(core::Scheduler& scheduler, std::shared_ptr<SleepInhibitor> inhibitor);
    ~PowerAssertionRegistry();
    PowerAssertionRegistry(const PowerAssertionRegistry&) = delete;
    PowerAssertionRegistry& operator=(const PowerAssertionRegistry&) = delete;

    // The five properties must be present and well-formed, the timeout finite and above 0.
    std::int32_t create(const PowerAssertionProperties& properties, std::uint32_t& id);
    // None once released or timed out.
    std::optional<PowerAssertionProperties> properties(std::uint32_t id);
    std::int32_t release(std::uint32_t id);
    std::size_t liveCount();
    // Whether assertions really keep the machine awake now: the inhibitor can be asked (without
    // an inhibitor they are kept in this process only, as asked).
    bool available() const { return !inhibitor_ || inhibitor_->available(); }
    // The properties of every live assertion, in creation order.
    std::vector<PowerAssertionProperties> live();

private:
    struct Entry {
        PowerAssertionProperties properties;
        std::int64_t deadlineUptimeMillis = 0;
        std::unique_ptr<SleepInhibitor::Hold> hold;
        core::TimerHandle expiry;
    };
    void sweep();

    core::Scheduler& scheduler_;
    std::shared_ptr<SleepInhibitor> inhibitor_;
    std::map<std::uint32_t, Entry> entries_;
    std::uint32_t nextId_ = 1;
    core::Liveness liveness_;
};

}  // namespace vantorel::platform
