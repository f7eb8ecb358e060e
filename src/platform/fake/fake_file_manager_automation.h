#pragma once

#include "platform/file_manager_automation.h"

namespace vantorel::platform {

// The consent in memory; a prompting request answers `afterAsking` and keeps it.
class FakeFileManagerAutomation final : public FileManagerAutomation {
public:
    std::int32_t determinePermission(bool mayAskUser) override {
        if (mayAskUser) {
            ++asks;
            if (status == kNeedsConsent) status = afterAsking;
        } else {
            ++probes;
        }
        return status;
    }

    std::int32_t status = kNeedsConsent;
    std::int32_t afterAsking = kGranted;
    int asks = 0;
    int probes = 0;
};

}  // namespace vantorel::platform
