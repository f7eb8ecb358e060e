#pragma once
// Whether this process may drive other applications through the accessibility interface.

namespace vantorel::platform {

class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;
    // The process is a trusted accessibility client.
    virtual bool isProcessTrusted() = 0;
    // A system-wide query for the focused application succeeds (the value itself is discarded).
    // Some systems answer it even for an untrusted process.
    virtual bool systemWideQuerySucceeds() = 0;
};

}  // namespace vantorel::platform
