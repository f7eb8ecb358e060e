#pragma once

#include "platform/screen_capture_access.h"

namespace vantorel::platform {

class FakeScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    bool preflight() override {
        ++calls;
        return granted;
    }

    bool granted = false;
    int calls = 0;
};

}  // namespace vantorel::platform
