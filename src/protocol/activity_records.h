#pragma once
// Records of activity supervision and reminders that telemetry and the application inventory carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record_decl.h"
#include "protocol/window_context.h"

namespace vantorel::protocol {

// Workflow state of a supervised session.
enum class ActivityState : std::uint8_t { computing, idleObserved, likelyComplete, processExited, unknown };
std::string_view wireName(ActivityState value);
std::optional<ActivityState> activityStateFromWire(std::string_view text);

// How much the owner should look at a supervised application.
enum class AttentionLevel : std::uint8_t { none, low, high };
std::string_view wireName(AttentionLevel value);
std::optional<AttentionLevel> attentionLevelFromWire(std::string_view text);

// Kind of workflow the owner assigns.
enum class MonitorKind : std::uint8_t { deploy, aiAgent, coding, research, import, build, render, custom };
std::string_view wireName(MonitorKind value);
std::optional<MonitorKind> monitorKindFromWire(std::string_view text);

// One activity sample of a supervised process group; every key is required.
struct ActivityEvidence {
    double cpuPercent = 0.0;
    double diskReadBytesPerSec = 0.0;
    double diskWriteBytesPerSec = 0.0;
    double netReceivedBytesPerSec = 0.0;
    double netSentBytesPerSec = 0.0;
    bool windowTitleChanged = false;
    std::int64_t processCount = 0;
    bool frontmostRecently = false;
    std::string sampledAt;
};
VT_RECORD(ActivityEvidence);

// The supervision state of one application, embedded in an AppEntry.
struct AppActivityInfo {
    ActivityState state = ActivityState::unknown;
    std::int64_t activityScore = 0;
    std::int64_t averageActivityScore = 0;
    double confidence = 0.0;
    AttentionLevel attentionRequired = AttentionLevel::none;
    ActivityEvidence evidence;
    std::vector<ActivityEvidence> recentEvidence;
    std::optional<std::string> stateChangedAt;
    std::int64_t consecutiveIdleCycles = 0;
    std::optional<MonitorKind> monitorKind;
    std::optional<std::string> monitorLabel;
    std::optional<std::vector<WindowContextInfo>> windowContexts;  // absent, never empty, when there are none
};
VT_RECORD(AppActivityInfo);

// One supervised session in telemetry. Enumerations travel as plain text here.
// `anchorWindowTitle`, `currentWindowTitle` and `windowContexts` are always written, as null when absent:
// the one place the agent writes null.
struct MonitoredAppSummary {
    std::string appName;
    std::optional<std::string> bundleId;
    std::string state;
    std::int64_t activityScore = 0;
    std::int64_t averageActivityScore = 0;
    double confidence = 0.0;
    std::string attentionRequired;
    double cpuPercent = 0.0;
    double netBytesPerSec = 0.0;
    double diskBytesPerSec = 0.0;
    std::optional<std::string> monitorKind;
    std::optional<std::string> monitorLabel;
    std::optional<std::string> stateChangedAt;
    std::string sessionId;
    std::optional<std::string> workflowName;
    std::optional<std::string> description;
    bool track = false;
    std::optional<std::string> anchorWindowTitle;
    std::optional<std::string> currentWindowTitle;
    std::optional<std::vector<WindowContextInfo>> windowContexts;
    std::optional<std::string> configurationVersion;

    bool operator==(const MonitoredAppSummary&) const = default;
};
VT_RECORD(MonitoredAppSummary);

// One row of a task list (a reminder or a supervised job).
struct ScheduledTaskInfo {
    std::string taskId;
    std::string status;
    std::string firesAt;
    std::int64_t remainingSeconds = 0;
    std::string hint;
    std::optional<std::string> appName;
    std::string uid;
    std::optional<std::string> chatRoomId;
    std::optional<std::string> client;
    std::optional<std::string> executionMode;

    bool operator==(const ScheduledTaskInfo&) const = default;
};
VT_RECORD(ScheduledTaskInfo);

}  // namespace vantorel::protocol
