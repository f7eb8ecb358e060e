#pragma once
// Whether this process may capture the screen. Answers without prompting anyone.

namespace vantorel::platform {

class ScreenCaptureAccess {
public:
    virtual ~ScreenCaptureAccess() = default;
    // True when a capture would succeed now; false when it would not or cannot be told.
    virtual bool preflight() = 0;
};

}  // namespace vantorel::platform
