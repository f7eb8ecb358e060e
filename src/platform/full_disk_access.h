#pragma once
// Whether this process may read every file of the user.

namespace vantorel::platform {

class FullDiskAccess {
public:
    virtual ~FullDiskAccess() = default;
    // False whenever the answer cannot be found.
    virtual bool isGranted() = 0;
};

}  // namespace vantorel::platform
