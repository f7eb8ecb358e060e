#include "supervision/activity_conversions.h"

#include "core/iso8601.h"
#include "operations/native_workflow_configuration.h"

namespace vantorel::supervision {

std::string timeText(std::int64_t millis) { return core::formatIso8601Millis(millis).value_or(""); }

ActivityEvidence zeroEvidence(std::int64_t nowMillis) {
    ActivityEvidence evidence;
    evidence.sampledAt = timeText(nowMillis);
    return evidence;
}

AttentionLevel attentionLevel(ActivityState state, bool track) {
    if (!track) return AttentionLevel::none;
    switch (state) {
        case ActivityState::idleObserved: return AttentionLevel::low;
        case ActivityState::likelyComplete:
        case ActivityState::processExited: return AttentionLevel::high;
        case ActivityState::computing:
        case ActivityState::unknown: return AttentionLevel::none;
    }
    return AttentionLevel::none;
}

storage::ActivityEvidenceRecord evidenceRecord(const std::string& sessionId, const ActivityEvidence& evidence,
                                               std::int64_t sampledAtMillis) {
    storage::ActivityEvidenceRecord record;
    record.session_id = sessionId;
    record.cpu_percent = evidence.cpuPercent;
    record.disk_read_bps = evidence.diskReadBytesPerSec;
    record.disk_write_bps = evidence.diskWriteBytesPerSec;
    record.net_rx_bps = evidence.netReceivedBytesPerSec;
    record.net_tx_bps = evidence.netSentBytesPerSec;
    record.window_title_changed = evidence.windowTitleChanged;
    record.process_count = evidence.processCount;
    record.frontmost = evidence.frontmostRecently;
    record.sampled_at = sampledAtMillis;
    return record;
}

ActivityEvidence evidenceFromRecord(const storage::ActivityEvidenceRecord& record) {
    ActivityEvidence evidence;
    evidence.cpuPercent = record.cpu_percent.value_or(0.0);
    evidence.diskReadBytesPerSec = record.disk_read_bps.value_or(0.0);
    evidence.diskWriteBytesPerSec = record.disk_write_bps.value_or(0.0);
    evidence.netReceivedBytesPerSec = record.net_rx_bps.value_or(0.0);
    evidence.netSentBytesPerSec = record.net_tx_bps.value_or(0.0);
    evidence.windowTitleChanged = record.window_title_changed;
    evidence.processCount = record.process_count.value_or(1);
    evidence.frontmostRecently = record.frontmost;
    evidence.sampledAt = timeText(record.sampled_at);
    return evidence;
}

WindowContextInfo windowContextInfo(const storage::WindowContextRecord& record) {
    WindowContextInfo info;
    info.windowFingerprint = record.window_fingerprint;
    info.windowTitle = record.window_title;
    info.normalizedTitle = record.normalized_title;
    info.monitorKind = record.monitor_kind;
    info.monitorLabel = record.monitor_label;
    info.workflowDescription = record.workflow_description;
    info.lastSeenAt = timeText(record.last_seen_at);
    info.isActive = record.is_active;
    info.windowId = record.window_id;
    const operations::NativeWorkflowWindowConfiguration configuration{
        record.session_id, record.window_fingerprint, record.window_id,
        record.monitor_label, record.workflow_description, record.monitor_kind};
    info.configurationVersion = operations::workflowVersion(configuration);
    return info;
}

}  // namespace vantorel::supervision
