#pragma once

#include <string>

#include "platform/machine_architecture.h"

namespace vantorel::platform {

class FakeMachineArchitecture final : public MachineArchitecture {
public:
    std::string machine() override {
        ++calls;
        return machineField;
    }

    std::string machineField = "x86_64";
    int calls = 0;
};

}  // namespace vantorel::platform
