#pragma once

#include <string>
#include <vector>

#include "platform/workspace.h"

namespace vantorel::platform {

// Records every address it was asked to open; `succeeds` decides the answer.
class FakeWorkspace final : public Workspace {
public:
    bool openURL(const std::string& address) override;
    bool openClientLink(const std::string& address) override {
        if (!isClientLink(address)) return false;
        opened.push_back(address);
        return succeeds;
    }

    std::vector<std::string> opened;
    bool succeeds = true;
};

}  // namespace vantorel::platform
