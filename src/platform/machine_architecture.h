#pragma once
// The processor family of this machine.

#include <string>
#include <string_view>

namespace vantorel::platform {

class MachineArchitecture {
public:
    virtual ~MachineArchitecture() = default;
    // The machine field of the kernel's system identification ("x86_64", "aarch64", ...); "" when unknown.
    virtual std::string machine() = 0;
};

// Arm when the machine field begins with "arm" or is "aarch64".
bool isArmMachine(std::string_view machine);

}  // namespace vantorel::platform
