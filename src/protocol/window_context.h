#pragma once
// Window context record, embedded in supervision summaries and activity records.

#include <cstdint>
#include <optional>
#include <string>

#include "core/record_decl.h"

namespace vantorel::protocol {

// One window that activity supervision watches inside a tracked workflow session.
// `lastSeenAt` is UTC with three fractional digits.
struct WindowContextInfo {
    std::string windowFingerprint;
    std::string windowTitle;
    std::string normalizedTitle;
    std::optional<std::string> monitorKind;
    std::optional<std::string> monitorLabel;
    std::optional<std::string> workflowDescription;
    std::string lastSeenAt;
    bool isActive = false;
    std::optional<std::int64_t> windowId;
    std::optional<std::string> configurationVersion;

    bool operator==(const WindowContextInfo&) const = default;
};
VT_RECORD(WindowContextInfo);

}  // namespace vantorel::protocol
