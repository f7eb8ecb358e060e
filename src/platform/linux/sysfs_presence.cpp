// The power supply (battery presence and reading) and thermal readers over sysfs.
#include <algorithm>
#include <fstream>
#include <limits>
#include <vector>

#include "platform/power_sources.h"
#include "platform/system_presence.h"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readLine(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<std::int64_t> readInteger(const fs::path& file) {
    auto line = readLine(file);
    if (!line || line->empty()) return std::nullopt;
    std::int64_t value = 0;
    bool negative = false;
    size_t i = 0;
    if ((*line)[0] == '-') {
        negative = true;
        i = 1;
    }
    if (i == line->size()) return std::nullopt;
    for (; i < line->size(); ++i) {
        const char c = (*line)[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::vector<fs::path> sortedEntries(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The first battery under <root>/class/power_supply, in name order.
std::optional<fs::path> firstBattery(const fs::path& root) {
    for (const auto& supply : sortedEntries(root / "class" / "power_supply", ""))
        if (readLine(supply / "type") == "Battery") return supply;
    return std::nullopt;
}

}  // namespace

bool SysfsPowerSources::hasPowerSource() { return firstBattery(root_).has_value(); }

std::string_view wireName(ThermalState state) {
    switch (state) {
        case ThermalState::nominal: return "nominal";
        case ThermalState::fair: return "fair";
        case ThermalState::serious: return "serious";
        case ThermalState::critical: return "critical";
        case ThermalState::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<PowerSourceReading> SysfsPowerSourceInfo::firstPowerSource() {
    const auto battery = firstBattery(root_);
    if (!battery) return std::nullopt;
    bool onMains = false;
    for (const auto& supply : sortedEntries(root_ / "class" / "power_supply", ""))
        if (readLine(supply / "type") == "Mains" && readInteger(supply / "online").value_or(0) == 1) onMains = true;
    PowerSourceReading reading;
    if (auto now = readInteger(*battery / "charge_now")) {
        reading.currentCapacity = now;
        reading.maxCapacity = readInteger(*battery / "charge_full");
    } else if (auto energy = readInteger(*battery / "energy_now")) {
        reading.currentCapacity = energy;
        reading.maxCapacity = readInteger(*battery / "energy_full");
    } else if (auto percent = readInteger(*battery / "capacity")) {
        reading.currentCapacity = percent;
        reading.maxCapacity = 100;
    }
    reading.powerSourceState = onMains ? "AC Power" : "Battery Power";
    if (auto status = readLine(*battery / "status")) reading.isCharging = *status == "Charging";
    if (auto seconds = readInteger(*battery / "time_to_empty_now")) reading.timeToEmpty = *seconds / 60;
    if (auto seconds = readInteger(*battery / "time_to_full_now")) reading.timeToFullCharge = *seconds / 60;
    return reading;
}

ThermalState SysfsThermalState::thermalState() {
    bool any = false;
    ThermalState worst = ThermalState::nominal;
    for (const auto& zone : sortedEntries(root_ / "class" / "thermal", "thermal_zone")) {
        const auto temperature = readInteger(zone / "temp");
        if (!temperature) continue;
        any = true;
        for (int i = 0;; ++i) {
            const auto type = readLine(zone / ("trip_point_" + std::to_string(i) + "_type"));
            if (!type) break;
            const auto trip = readInteger(zone / ("trip_point_" + std::to_string(i) + "_temp"));
            if (!trip || *temperature < *trip) continue;
            ThermalState state = ThermalState::nominal;
            if (*type == "critical") state = ThermalState::critical;
            else if (*type == "hot") state = ThermalState::serious;
            else if (*type == "passive") state = ThermalState::fair;
            if (static_cast<int>(state) > static_cast<int>(worst)) worst = state;
        }
    }
    return any ? worst : ThermalState::unknown;
}

}  // namespace vantorel::platform
