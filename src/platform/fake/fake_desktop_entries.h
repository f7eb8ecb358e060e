#pragma once
// Desktop entries in memory, with a recording launcher.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_entries.h"

namespace vantorel::platform {

class FakeDesktopEntries final : public DesktopEntries {
public:
    std::vector<DesktopEntry> entries() override { return list; }
    std::optional<DesktopEntry> entry(const std::string& id) override;
    std::optional<DesktopEntry> entryForWindowClass(const std::string& className,
                                                    const std::string& instanceName) override;
    core::Expected<std::optional<std::int32_t>, std::string> launch(const std::string& id) override;
    std::optional<std::filesystem::path> iconPath(const DesktopEntry& entry, int size) override;

    std::vector<DesktopEntry> list;
    std::map<std::string, std::filesystem::path> icons;  // by id
    std::vector<std::string> launched;
    // What a launch answers (default: a started process without id).
    std::function<core::Expected<std::optional<std::int32_t>, std::string>(const std::string& id)> onLaunch;
};

}  // namespace vantorel::platform
