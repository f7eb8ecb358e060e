#include "ui/openers.h"

#include <array>
#include <utility>

namespace vantorel::ui {

std::optional<std::string> openerAddress(std::string_view key) {
    // Privacy panes: the row still logs and asks; there is no pane to show on Linux.
    static constexpr std::array<std::pair<std::string_view, const char*>, 3> kMap{{
        {kOpenAbout, kProductSite},
        {kOpenScreenRecordingSettings, nullptr},
        {kOpenAccessibilitySettings, nullptr},
    }};
    for (const auto& [name, address] : kMap) {
        if (name != key) continue;
        if (address == nullptr) return std::nullopt;
        const std::string text(address);
        // https only, whatever the map is later given.
        if (!text.starts_with("https://")) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}  // namespace vantorel::ui
