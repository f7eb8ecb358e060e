#pragma once

#include "platform/sleep_setting.h"

namespace vantorel::platform {

// storedValue: the runtime links <runtimeUnits>/<target> -> /dev/null of all four targets.
// effectiveValue: "systemctl show --property=LoadState --value <targets>": all "masked" is true,
// none masked is false, anything else (a mix, a failure, no answer within a second) none.
class SystemdSleepSetting final : public SleepSetting {
public:
    explicit SystemdSleepSetting(SleepSettingPaths paths = {}) : paths_(std::move(paths)) {}
    std::optional<bool> storedValue() override;
    std::optional<bool> effectiveValue() override;

private:
    SleepSettingPaths paths_;
};

}  // namespace vantorel::platform
