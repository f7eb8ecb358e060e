#pragma once

#include "platform/full_disk_access.h"

namespace vantorel::platform {

class FakeFullDiskAccess final : public FullDiskAccess {
public:
    bool isGranted() override {
        ++calls;
        return granted;
    }

    bool granted = false;
    int calls = 0;
};

}  // namespace vantorel::platform
