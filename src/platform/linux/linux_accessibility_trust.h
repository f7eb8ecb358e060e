#pragma once

#include <memory>

#include "platform/accessibility_trust.h"

namespace vantorel::platform {

class XDisplay;

// X has no consent for driving other applications: whoever may use the XTest extension on the
// display can inject input into every window. So a process counts as trusted exactly when XTest is
// present, and there is no second, weaker route to ask.
class LinuxAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit LinuxAccessibilityTrust(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}
    bool isProcessTrusted() override;
    bool systemWideQuerySucceeds() override { return false; }

private:
    std::shared_ptr<XDisplay> display_;
};

}  // namespace vantorel::platform
