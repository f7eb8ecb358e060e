#pragma once
// The machine's own power sources (batteries). A machine with one is taken for a laptop.

#include <filesystem>

namespace vantorel::platform {

class PowerSources {
public:
    virtual ~PowerSources() = default;
    // At least one battery is present.
    virtual bool hasPowerSource() = 0;
};

// Batteries under <root>/class/power_supply (type "Battery"); root is "/sys" except in tests.
class SysfsPowerSources final : public PowerSources {
public:
    explicit SysfsPowerSources(std::filesystem::path root = "/sys") : root_(std::move(root)) {}
    bool hasPowerSource() override;

private:
    std::filesystem::path root_;
};

class FakePowerSources final : public PowerSources {
public:
    bool hasPowerSource() override { return battery; }
    bool battery = false;
};

}  // namespace vantorel::platform
