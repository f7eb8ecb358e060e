#include "platform/fake/fake_desktop_entries.h"

#include "core/text.h"

namespace vantorel::platform {

std::optional<DesktopEntry> FakeDesktopEntries::entry(const std::string& id) {
    for (const auto& e : list) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

std::optional<DesktopEntry> FakeDesktopEntries::entryForWindowClass(const std::string& className,
                                                                    const std::string& instanceName) {
    for (const auto& e : list) {
        if (e.startupWMClass && (*e.startupWMClass == className || *e.startupWMClass == instanceName)) return e;
    }
    for (const auto& e : list) {
        std::string stem = e.id;
        if (stem.size() > 8 && stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
        stem = core::asciiLowered(stem);
        if ((!className.empty() && stem == core::asciiLowered(className)) || (!instanceName.empty() && stem == core::asciiLowered(instanceName)))
            return e;
    }
    return std::nullopt;
}

core::Expected<std::optional<std::int32_t>, std::string> FakeDesktopEntries::launch(const std::string& id) {
    launched.push_back(id);
    if (onLaunch) return onLaunch(id);
    if (!entry(id)) return core::unexpected(std::string("no such application"));
    return std::optional<std::int32_t>{};
}

std::optional<std::filesystem::path> FakeDesktopEntries::iconPath(const DesktopEntry& entry, int) {
    const auto found = icons.find(entry.id);
    if (found == icons.end()) return std::nullopt;
    return found->second;
}

}  // namespace vantorel::platform
