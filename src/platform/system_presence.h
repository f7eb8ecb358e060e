#pragma once
// The machine conditions the connection worker follows and reports: system sleep and wake, the
// network path, the first power source, the thermal state and whether the session's screen is
// locked. Each is an interface; linux/ reads logind, QNetworkInformation and sysfs, fake/ is set
// by tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantorel::platform {

// The system is about to sleep (true) or has woken (false). Delivered on the main thread.
class SleepWakeMonitor {
public:
    using Handler = std::function<void(bool goingToSleep)>;
    virtual ~SleepWakeMonitor() = default;
    virtual void setHandler(Handler handler) = 0;
};

// Every change of the network path: satisfied when the network is reachable. Main thread.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(bool satisfied)>;
    virtual ~NetworkPathMonitor() = default;
    virtual void setHandler(Handler handler) = 0;
};

// The description of the machine's first power source, in the terms the telemetry reads.
struct PowerSourceReading {
    std::optional<std::int64_t> currentCapacity;
    std::optional<std::int64_t> maxCapacity;
    // "AC Power" while on external power, "Battery Power" otherwise.
    std::optional<std::string> powerSourceState;
    std::optional<bool> isCharging;
    // The supply's own estimates in whole minutes, as reported (a value below 1 included).
    std::optional<std::int64_t> timeToEmpty;
    std::optional<std::int64_t> timeToFullCharge;
    bool operator==(const PowerSourceReading&) const = default;
};

class PowerSourceInfo {
public:
    virtual ~PowerSourceInfo() = default;
    // None when the machine has no power source that can be read.
    virtual std::optional<PowerSourceReading> firstPowerSource() = 0;
};

enum class ThermalState : std::uint8_t { nominal, fair, serious, critical, unknown };
std::string_view wireName(ThermalState state);

class ThermalStateSource {
public:
    virtual ~ThermalStateSource() = default;
    virtual ThermalState thermalState() = 0;
};

class ScreenLockState {
public:
    virtual ~ScreenLockState() = default;
    // None when the session cannot be asked.
    virtual std::optional<bool> isScreenLocked() = 0;
};

// ---- sysfs readers; the root is "/sys" except in tests ----

// The first battery under <root>/class/power_supply (names in order): charge or energy now/full
// as the capacities (the percentage of 100 when neither is there), its status for charging, and
// any online "Mains" supply for "AC Power"; time_to_empty_now and time_to_full_now (seconds) in
// whole minutes when the driver reports them.
class SysfsPowerSourceInfo final : public PowerSourceInfo {
public:
    explicit SysfsPowerSourceInfo(std::filesystem::path root = "/sys") : root_(std::move(root)) {}
    std::optional<PowerSourceReading> firstPowerSource() override;

private:
    std::filesystem::path root_;
};

// The hottest zone under <root>/class/thermal against its own trip points: at or above a
// "critical" trip critical, a "hot" trip serious, a "passive" trip fair, else nominal; no zone
// that can be read gives unknown.
class SysfsThermalState final : public ThermalStateSource {
public:
    explicit SysfsThermalState(std::filesystem::path root = "/sys") : root_(std::move(root)) {}
    ThermalState thermalState() override;

private:
    std::filesystem::path root_;
};

// ---- fakes ----

class FakeSleepWakeMonitor final : public SleepWakeMonitor {
public:
    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    void emitPrepareForSleep(bool goingToSleep) {
        if (handler_) handler_(goingToSleep);
    }

private:
    Handler handler_;
};

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
public:
    void setHandler(Handler handler) override { handler_ = std::move(handler); }
    void emitPath(bool satisfied) {
        if (handler_) handler_(satisfied);
    }

private:
    Handler handler_;
};

class FakePowerSourceInfo final : public PowerSourceInfo {
public:
    std::optional<PowerSourceReading> firstPowerSource() override { return reading; }
    std::optional<PowerSourceReading> reading;
};

class FakeThermalState final : public ThermalStateSource {
public:
    ThermalState thermalState() override { return state; }
    ThermalState state = ThermalState::nominal;
};

class FakeScreenLockState final : public ScreenLockState {
public:
    std::optional<bool> isScreenLocked() override { return locked; }
    std::optional<bool> locked;
};

}  // namespace vantorel::platform
