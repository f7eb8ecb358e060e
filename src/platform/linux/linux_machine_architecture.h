#pragma once

#include "platform/machine_architecture.h"

namespace vantorel::platform {

// The machine field of uname(2).
class LinuxMachineArchitecture final : public MachineArchitecture {
public:
    std::string machine() override;
};

}  // namespace vantorel::platform
