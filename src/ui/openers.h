#pragma once
// Everything the views open goes through one fixed map from a key to an https address; a key
// without an address (the system settings panes, which Linux does not have) opens nothing.
// Nothing the views show or receive ever becomes an address.

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::ui {

// The product's public web site (root page), also the origin of its documentation links.
inline constexpr const char* kProductSite = "https://www.vantorel.com";

// The address behind an opener key; none for unknown keys and for keys that open nothing here.
std::optional<std::string> openerAddress(std::string_view key);

// Keys the views use.
inline constexpr const char* kOpenAbout = "popover.about";
inline constexpr const char* kOpenScreenRecordingSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr const char* kOpenAccessibilitySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

}  // namespace vantorel::ui
