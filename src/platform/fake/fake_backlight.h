#pragma once
// In-memory brightness controls: devices with values, a boot id, and writes that can be made to fail.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/backlight.h"

namespace vantorel::platform {

class FakeBacklight final : public Backlight {
public:
    std::optional<std::string> bootId() override { return boot; }
    std::vector<std::string> devices(BacklightKind kind) override {
        return kind == BacklightKind::display ? displays : keyboards;
    }
    std::optional<float> read(BacklightKind kind, const std::string& name) override {
        const auto found = values.find({kind, name});
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    bool write(BacklightKind kind, const std::string& name, float fraction) override {
        writes.emplace_back(name, fraction);
        if (failWrites || !values.contains({kind, name})) return false;
        values[{kind, name}] = fraction;
        return true;
    }

    std::optional<std::string> boot;
    std::vector<std::string> displays;
    std::vector<std::string> keyboards;
    std::map<std::pair<BacklightKind, std::string>, std::optional<float>> values;
    std::vector<std::pair<std::string, float>> writes;
    bool failWrites = false;
};

}  // namespace vantorel::platform
