#include "integrations/mcp_service.h"

namespace vantorel::integrations {

namespace {

constexpr bool isWordCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool isValidServerAlias(std::string_view alias) noexcept {
    if (alias.empty() || alias.size() > 64 || !isWordCharacter(alias.front())) return false;
    for (const char c : alias) {
        if (!isWordCharacter(c) && c != '-') return false;
    }
    return true;
}

bool isValidDeviceID(std::string_view deviceID) noexcept {
    if (deviceID.empty() || deviceID.size() > 128) return false;
    for (const char c : deviceID) {
        if (!isWordCharacter(c) && c != '-') return false;
    }
    return true;
}

}  // namespace vantorel::integrations
