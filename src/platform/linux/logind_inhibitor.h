#pragma once
// logind's "Inhibit" (mode "block") on a D-Bus bus: each hold keeps the descriptor logind handed
// out; closing it ends the inhibitor.

#include <QString>

#include "platform/power_assertion_registry.h"

namespace vantorel::platform {

class LogindSleepInhibitor final : public SleepInhibitor {
public:
    // busAddress empty: the system bus.
    explicit LogindSleepInhibitor(const QString& busAddress = {});
    ~LogindSleepInhibitor() override;
    LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
    LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

    // Whether a bus with logind on it is reachable now.
    bool isAvailable() const;
    bool available() const override { return isAvailable(); }
    std::unique_ptr<Hold> hold(std::string_view what, std::string_view why) override;

private:
    QString connectionName_;
    bool ownConnection_ = false;
};

}  // namespace vantorel::platform
