#pragma once

#include "platform/accessibility_trust.h"

namespace vantorel::platform {

class FakeAccessibilityTrust final : public AccessibilityTrust {
public:
    bool isProcessTrusted() override {
        ++trustCalls;
        return trusted;
    }
    bool systemWideQuerySucceeds() override {
        ++queryCalls;
        return queryAnswers;
    }

    bool trusted = false;
    bool queryAnswers = false;
    int trustCalls = 0;
    int queryCalls = 0;
};

}  // namespace vantorel::platform
