#include "config/agent_capabilities.h"

#include <string_view>

#include "platform/facilities.h"

namespace vantorel::config {

namespace {

constexpr std::string_view kYes = "✅";
constexpr std::string_view kMissingPermission = "❌";
constexpr std::string_view kAbsentHardware = "—";

// Trusted, or the system still answers a system-wide query for the focused application.
bool resolveAccessibility(platform::AccessibilityTrust* trust) {
    if (trust == nullptr) return false;
    return trust->isProcessTrusted() || trust->systemWideQuerySucceeds();
}

bool resolveFullDiskAccess(platform::FullDiskAccess* access) {
    return access != nullptr && access->isGranted();
}

bool hasBuiltInDisplay(const std::vector<platform::DisplayInfo>& displays) {
    for (const auto& display : displays) {
        if (display.isBuiltIn) return true;
    }
    return false;
}

void appendWord(std::string& out, std::string_view name, bool flag, std::string_view falseMark) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += flag ? kYes : falseMark;
}

}  // namespace

AgentCapabilities AgentCapabilities::resolve(const platform::Facilities& facilities) {
    AgentCapabilities caps;
    caps.hasScreenCapture = facilities.screenCapture && facilities.screenCapture->preflight();
    caps.hasAccessibility = resolveAccessibility(facilities.accessibility.get());
    caps.hasFullDiskAccess = resolveFullDiskAccess(facilities.fullDiskAccess.get());
    // One look at the display list serves both display facts.
    const auto displays = facilities.displays ? facilities.displays->displays() : std::vector<platform::DisplayInfo>{};
    caps.hasMultiDisplay = displays.size() > 1;
    caps.hasBuiltInDisplay = config::hasBuiltInDisplay(displays);
    caps.isAppleSilicon =
        facilities.machineArchitecture && platform::isArmMachine(facilities.machineArchitecture->machine());
    return caps;
}

std::string AgentCapabilities::summary() const {
    std::string out;
    appendWord(out, "screenCapture", hasScreenCapture, kMissingPermission);
    appendWord(out, "accessibility", hasAccessibility, kMissingPermission);
    appendWord(out, "fullDiskAccess", hasFullDiskAccess, kMissingPermission);
    appendWord(out, "multiDisplay", hasMultiDisplay, kAbsentHardware);
    appendWord(out, "builtIn", hasBuiltInDisplay, kAbsentHardware);
    appendWord(out, "silicon", isAppleSilicon, kAbsentHardware);
    return out;
}

}  // namespace vantorel::config
