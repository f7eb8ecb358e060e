#pragma once

#include "platform/sleep_setting.h"

namespace vantorel::platform {

class FakeSleepSetting final : public SleepSetting {
public:
    std::optional<bool> storedValue() override {
        ++reads;
        return stored;
    }
    std::optional<bool> effectiveValue() override {
        ++reads;
        return effective;
    }
    void set(std::optional<bool> both) { stored = effective = both; }

    std::optional<bool> stored = false;
    std::optional<bool> effective = false;
    int reads = 0;
};

}  // namespace vantorel::platform
