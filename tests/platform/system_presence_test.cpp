// The sysfs readers of the first power source and the thermal state, on temporary trees.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "support/temp_home.h"

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

TEST(SysfsPowerSourceInfo, ReadsTheFirstBatteryAndTheMainsSupply) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<PowerSourceReading> expected;
    };
    const std::vector<Case> cases = {
        {"no supply at all", {}, std::nullopt},
        {"mains only", {{"AC/type", "Mains"}, {"AC/online", "1"}}, std::nullopt},
        {"charge counters, on mains, charging",
         {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/charge_now", "2500000"},
          {"BAT0/charge_full", "5000000"}, {"BAT0/status", "Charging"}},
         PowerSourceReading{2500000, 5000000, "AC Power", true, std::nullopt, std::nullopt}},
        {"energy counters, on battery",
         {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT1/type", "Battery"}, {"BAT1/energy_now", "10"},
          {"BAT1/energy_full", "40"}, {"BAT1/status", "Discharging"}},
         PowerSourceReading{10, 40, "Battery Power", false, std::nullopt, std::nullopt}},
        {"the driver's estimates in whole minutes",
         {{"BAT0/type", "Battery"}, {"BAT0/capacity", "80"}, {"BAT0/status", "Discharging"},
          {"BAT0/time_to_empty_now", "5430"}, {"BAT0/time_to_full_now", "0"}},
         PowerSourceReading{80, 100, "Battery Power", false, 90, 0}},
        {"percentage only, no status",
         {{"BAT0/type", "Battery"}, {"BAT0/capacity", "50"}},
         PowerSourceReading{50, 100, "Battery Power", std::nullopt, std::nullopt, std::nullopt}},
        {"unreadable counter", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "fifty"}},
         PowerSourceReading{std::nullopt, std::nullopt, "Battery Power", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        vantorel::testing::TempDir root;
        for (const auto& [path, text] : c.files) write(root.path() / "class/power_supply" / path, text);
        EXPECT_EQ(SysfsPowerSourceInfo(root.path()).firstPowerSource(), c.expected) << c.name;
        // A laptop is a computer with a battery, whatever the battery reports.
        EXPECT_EQ(SysfsPowerSources(root.path()).hasPowerSource(), c.expected.has_value()) << c.name;
    }
}

TEST(SysfsThermalState, MapsTheHottestZoneAgainstItsTripPoints) {
    auto zone = [](const fs::path& root, int index, int temp, std::vector<std::pair<std::string, int>> trips) {
        const fs::path dir = root / "class/thermal" / ("thermal_zone" + std::to_string(index));
        write(dir / "temp", std::to_string(temp));
        for (size_t i = 0; i < trips.size(); ++i) {
            write(dir / ("trip_point_" + std::to_string(i) + "_type"), trips[i].first);
            write(dir / ("trip_point_" + std::to_string(i) + "_temp"), std::to_string(trips[i].second));
        }
    };
    const std::vector<std::pair<std::string, int>> trips = {{"passive", 80000}, {"hot", 95000}, {"critical", 105000}};
    struct Case {
        std::vector<int> temps;
        ThermalState expected;
    };
    for (const Case& c : {Case{{}, ThermalState::unknown}, Case{{50000}, ThermalState::nominal},
                          Case{{50000, 80000}, ThermalState::fair}, Case{{96000}, ThermalState::serious},
                          Case{{40000, 110000}, ThermalState::critical}}) {
        vantorel::testing::TempDir root;
        for (size_t i = 0; i < c.temps.size(); ++i) zone(root.path(), static_cast<int>(i), c.temps[i], trips);
        EXPECT_EQ(SysfsThermalState(root.path()).thermalState(), c.expected) << c.temps.size();
    }
    EXPECT_EQ(wireName(ThermalState::serious), "serious");
}

}  // namespace
}  // namespace vantorel::platform
