#include "protocol/activity_records.h"

#include "core/record.h"
#include "protocol/wire_names.h"

namespace vantorel::protocol {
namespace {
constexpr std::string_view kActivityStateWire[] = {"computing", "idle_observed", "likely_complete", "process_exited", "unknown"};
constexpr std::string_view kAttentionLevelWire[] = {"none", "low", "high"};
constexpr std::string_view kMonitorKindWire[] = {"deploy", "ai_agent", "coding", "research", "import", "build", "render", "custom"};
}  // namespace

std::string_view wireName(ActivityState value) { return wire::name(kActivityStateWire, value); }
std::optional<ActivityState> activityStateFromWire(std::string_view text) {
    return wire::parse<ActivityState>(kActivityStateWire, text);
}

std::string_view wireName(AttentionLevel value) { return wire::name(kAttentionLevelWire, value); }
std::optional<AttentionLevel> attentionLevelFromWire(std::string_view text) {
    return wire::parse<AttentionLevel>(kAttentionLevelWire, text);
}

std::string_view wireName(MonitorKind value) { return wire::name(kMonitorKindWire, value); }
std::optional<MonitorKind> monitorKindFromWire(std::string_view text) {
    return wire::parse<MonitorKind>(kMonitorKindWire, text);
}

VT_RECORD_TABLE(ActivityEvidence,
                VT_FIELD(ActivityEvidence, cpuPercent),
                VT_FIELD(ActivityEvidence, diskReadBytesPerSec),
                VT_FIELD(ActivityEvidence, diskWriteBytesPerSec),
                VT_FIELD(ActivityEvidence, netReceivedBytesPerSec),
                VT_FIELD(ActivityEvidence, netSentBytesPerSec),
                VT_FIELD(ActivityEvidence, windowTitleChanged),
                VT_FIELD(ActivityEvidence, processCount),
                VT_FIELD(ActivityEvidence, frontmostRecently),
                VT_FIELD(ActivityEvidence, sampledAt))

VT_RECORD_TABLE(AppActivityInfo,
                VT_FIELD(AppActivityInfo, state).wireNames(kActivityStateWire),
                VT_FIELD(AppActivityInfo, activityScore),
                VT_FIELD(AppActivityInfo, averageActivityScore),
                VT_FIELD(AppActivityInfo, confidence),
                VT_FIELD(AppActivityInfo, attentionRequired).wireNames(kAttentionLevelWire),
                VT_FIELD(AppActivityInfo, evidence),
                VT_FIELD(AppActivityInfo, recentEvidence),
                VT_FIELD(AppActivityInfo, stateChangedAt),
                VT_FIELD(AppActivityInfo, consecutiveIdleCycles),
                VT_FIELD(AppActivityInfo, monitorKind).wireNames(kMonitorKindWire),
                VT_FIELD(AppActivityInfo, monitorLabel),
                VT_FIELD(AppActivityInfo, windowContexts))

VT_RECORD_TABLE(MonitoredAppSummary,
                VT_FIELD(MonitoredAppSummary, appName),
                VT_FIELD(MonitoredAppSummary, bundleId),
                VT_FIELD(MonitoredAppSummary, state),
                VT_FIELD(MonitoredAppSummary, activityScore),
                VT_FIELD(MonitoredAppSummary, averageActivityScore),
                VT_FIELD(MonitoredAppSummary, confidence),
                VT_FIELD(MonitoredAppSummary, attentionRequired),
                VT_FIELD(MonitoredAppSummary, cpuPercent),
                VT_FIELD(MonitoredAppSummary, netBytesPerSec),
                VT_FIELD(MonitoredAppSummary, diskBytesPerSec),
                VT_FIELD(MonitoredAppSummary, monitorKind),
                VT_FIELD(MonitoredAppSummary, monitorLabel),
                VT_FIELD(MonitoredAppSummary, stateChangedAt),
                VT_FIELD(MonitoredAppSummary, sessionId),
                VT_FIELD(MonitoredAppSummary, workflowName),
                VT_FIELD(MonitoredAppSummary, description),
                VT_FIELD(MonitoredAppSummary, track),
                VT_FIELD(MonitoredAppSummary, anchorWindowTitle).writeNullWhenAbsent(),
                VT_FIELD(MonitoredAppSummary, currentWindowTitle).writeNullWhenAbsent(),
                VT_FIELD(MonitoredAppSummary, windowContexts).writeNullWhenAbsent(),
                VT_FIELD(MonitoredAppSummary, configurationVersion))

VT_RECORD_TABLE(ScheduledTaskInfo,
                VT_FIELD(ScheduledTaskInfo, taskId),
                VT_FIELD(ScheduledTaskInfo, status),
                VT_FIELD(ScheduledTaskInfo, firesAt),
                VT_FIELD(ScheduledTaskInfo, remainingSeconds),
                VT_FIELD(ScheduledTaskInfo, hint),
                VT_FIELD(ScheduledTaskInfo, appName),
                VT_FIELD(ScheduledTaskInfo, uid),
                VT_FIELD(ScheduledTaskInfo, chatRoomId),
                VT_FIELD(ScheduledTaskInfo, client),
                VT_FIELD(ScheduledTaskInfo, executionMode))

}  // namespace vantorel::protocol
