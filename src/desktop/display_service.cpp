#include "desktop/display_service.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "platform/display_list.h"

namespace vantorel::desktop {

DisplayService::DisplayService(platform::DisplayList& displays, WindowListSource windows)
    : displays_(displays), windows_(std::move(windows)) {}

std::vector<protocol::DisplayEntryInfo> DisplayService::getActiveDisplays() {
    auto listed = displays_.displays();
    if (listed.size() > kMaxDisplays) listed.resize(kMaxDisplays);
    std::vector<protocol::DisplayEntryInfo> result;
    result.reserve(listed.size());
    for (const auto& d : listed) {
        protocol::DisplayEntryInfo entry;
        entry.displayID = d.id;
        entry.isMain = d.isMain;
        entry.isBuiltIn = d.isBuiltIn;
        entry.widthPt = d.width;
        entry.heightPt = d.height;
        entry.originX = d.originX;
        entry.originY = d.originY;
        result.push_back(entry);
    }
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
        if (a.isMain != b.isMain) return a.isMain;
        return a.originX < b.originX;
    });
    std::string line = std::to_string(result.size()) + " display(s): ";
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto& d = result[i];
        if (i > 0) line += ", ";
        line += "[" + std::to_string(d.displayID) + " " + std::to_string(d.widthPt) + "x" + std::to_string(d.heightPt) +
                " main=" + (d.isMain ? "true" : "false") + "]";
    }
    core::log("DisplayService", line);
    return result;
}

std::uint32_t DisplayService::displayForWindowBounds(const WindowRect& bounds) {
    const double cx = bounds.x + bounds.width / 2;
    const double cy = bounds.y + bounds.height / 2;
    const auto listed = displays_.displays();
    // The display that a 1 x 1 rectangle at the centre intersects.
    for (const auto& d : listed) {
        const double left = d.originX;
        const double top = d.originY;
        if (cx < left + d.width && cx + 1 > left && cy < top + d.height && cy + 1 > top) return d.id;
    }
    for (const auto& d : listed) {
        if (d.isMain) return d.id;
    }
    return listed.empty() ? 0 : listed.front().id;
}

std::optional<std::uint32_t> DisplayService::displayForWindow(std::string_view windowId) {
    if (!windows_) return std::nullopt;
    const auto windows = windows_();
    if (!windows) return std::nullopt;
    for (const auto& window : *windows) {
        if (std::to_string(window.number) != windowId) continue;
        if (window.bounds) return displayForWindowBounds(*window.bounds);
    }
    return std::nullopt;
}

}  // namespace vantorel::desktop
