#include "storage/workflow_records.h"

#include "core/record.h"

namespace vantorel::storage {

// Fields in the order of the tables' columns.
VT_RECORD_TABLE(WorkflowSessionRecord,
                VT_FIELD(WorkflowSessionRecord, session_id),
                VT_FIELD(WorkflowSessionRecord, anchor_pid),
                VT_FIELD(WorkflowSessionRecord, anchor_process_name),
                VT_FIELD(WorkflowSessionRecord, bundle_id),
                VT_FIELD(WorkflowSessionRecord, workflow_name),
                VT_FIELD(WorkflowSessionRecord, monitor_kind),
                VT_FIELD(WorkflowSessionRecord, monitor_label),
                VT_FIELD(WorkflowSessionRecord, state),
                VT_FIELD(WorkflowSessionRecord, activity_score),
                VT_FIELD(WorkflowSessionRecord, started_at).asDate(),
                VT_FIELD(WorkflowSessionRecord, updated_at).asDate(),
                VT_FIELD(WorkflowSessionRecord, ended_at).asDate(),
                VT_FIELD(WorkflowSessionRecord, track),
                VT_FIELD(WorkflowSessionRecord, user_track_override),
                VT_FIELD(WorkflowSessionRecord, workflow_description),
                VT_FIELD(WorkflowSessionRecord, process_name_patterns),
                VT_FIELD(WorkflowSessionRecord, score_sum),
                VT_FIELD(WorkflowSessionRecord, tick_count),
                VT_FIELD(WorkflowSessionRecord, anchor_window_title))

VT_RECORD_TABLE(ActivityEvidenceRecord,
                VT_FIELD(ActivityEvidenceRecord, id),
                VT_FIELD(ActivityEvidenceRecord, session_id),
                VT_FIELD(ActivityEvidenceRecord, cpu_percent),
                VT_FIELD(ActivityEvidenceRecord, disk_read_bps),
                VT_FIELD(ActivityEvidenceRecord, disk_write_bps),
                VT_FIELD(ActivityEvidenceRecord, net_rx_bps),
                VT_FIELD(ActivityEvidenceRecord, net_tx_bps),
                VT_FIELD(ActivityEvidenceRecord, window_title_changed),
                VT_FIELD(ActivityEvidenceRecord, process_count),
                VT_FIELD(ActivityEvidenceRecord, frontmost),
                VT_FIELD(ActivityEvidenceRecord, sampled_at).asDate())

VT_RECORD_TABLE(WindowContextRecord,
                VT_FIELD(WindowContextRecord, window_fingerprint),
                VT_FIELD(WindowContextRecord, session_id),
                VT_FIELD(WindowContextRecord, window_title),
                VT_FIELD(WindowContextRecord, normalized_title),
                VT_FIELD(WindowContextRecord, monitor_kind),
                VT_FIELD(WindowContextRecord, monitor_label),
                VT_FIELD(WindowContextRecord, workflow_description),
                VT_FIELD(WindowContextRecord, last_seen_at).asDate(),
                VT_FIELD(WindowContextRecord, is_active),
                VT_FIELD(WindowContextRecord, window_id))

VT_RECORD_TABLE(WorkflowRegistryCacheRecord,
                VT_FIELD(WorkflowRegistryCacheRecord, bundle_id),
                VT_FIELD(WorkflowRegistryCacheRecord, app_name),
                VT_FIELD(WorkflowRegistryCacheRecord, default_kind),
                VT_FIELD(WorkflowRegistryCacheRecord, default_label),
                VT_FIELD(WorkflowRegistryCacheRecord, confidence),
                VT_FIELD(WorkflowRegistryCacheRecord, synced_at).asDate())

bool WindowContextRecord::isTagged() const {
    const auto filled = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    return filled(monitor_kind) || filled(monitor_label) || filled(workflow_description);
}

}  // namespace vantorel::storage
