#pragma once

#include "platform/accessibility_trust.h"

namespace vantorel::platform {

// X has no consent for driving other applications: whoever may use the XTest extension on the
// display can inject input into every window. So a process counts as trusted exactly when XTest is
// present, and there is no second, weaker route to ask.
class LinuxAccessibilityTrust final : public AccessibilityTrust {
public:
    bool isProcessTrusted() override;
    bool systemWideQuerySucceeds() override { return false; }
};

}  // namespace vantorel::platform
