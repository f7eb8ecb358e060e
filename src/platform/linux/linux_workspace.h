#pragma once

#include <filesystem>
#include <optional>

#include "platform/workspace.h"

namespace vantorel::platform {

// Opens addresses with xdg-open, started detached with an argument list (no shell).
class LinuxWorkspace final : public Workspace {
public:
    bool openURL(const std::string& address) override;
    // The absolute path of xdg-open in the system folders, if installed.
    static std::optional<std::filesystem::path> xdgOpen();
};

}  // namespace vantorel::platform
