#include "storage/workflow_records.h"

namespace vantorel::storage {

std::vector<Column> WorkflowSessionRecord::columns() const {
    return {
        {"session_id", session_id},
        {"anchor_pid", anchor_pid},
        {"anchor_process_name", anchor_process_name},
        {"bundle_id", bundle_id},
        {"workflow_name", workflow_name},
        {"monitor_kind", monitor_kind},
        {"monitor_label", monitor_label},
        {"state", state},
        {"activity_score", activity_score},
        {"started_at", dateValue(started_at)},
        {"updated_at", dateValue(updated_at)},
        {"ended_at", dateValue(ended_at)},
        {"track", track},
        {"user_track_override", user_track_override},
        {"workflow_description", workflow_description},
        {"process_name_patterns", process_name_patterns},
        {"score_sum", score_sum},
        {"tick_count", tick_count},
        {"anchor_window_title", anchor_window_title},
    };
}

WorkflowSessionRecord WorkflowSessionRecord::fromRow(const Row& row) {
    WorkflowSessionRecord r;
    r.session_id = row.text("session_id");
    r.anchor_pid = row.optionalInteger("anchor_pid");
    r.anchor_process_name = row.text("anchor_process_name");
    r.bundle_id = row.optionalText("bundle_id");
    r.workflow_name = row.optionalText("workflow_name");
    r.monitor_kind = row.optionalText("monitor_kind");
    r.monitor_label = row.optionalText("monitor_label");
    r.state = row.text("state");
    r.activity_score = row.integer("activity_score");
    r.score_sum = row.integer("score_sum");
    r.tick_count = row.integer("tick_count");
    r.started_at = row.date("started_at");
    r.updated_at = row.date("updated_at");
    r.ended_at = row.optionalDate("ended_at");
    r.track = row.boolean("track");
    r.user_track_override = row.optionalInteger("user_track_override");
    r.workflow_description = row.optionalText("workflow_description");
    r.process_name_patterns = row.optionalText("process_name_patterns");
    r.anchor_window_title = row.optionalText("anchor_window_title");
    return r;
}

std::vector<Column> ActivityEvidenceRecord::columns() const {
    return {
        {"id", id},
        {"session_id", session_id},
        {"cpu_percent", cpu_percent},
        {"disk_read_bps", disk_read_bps},
        {"disk_write_bps", disk_write_bps},
        {"net_rx_bps", net_rx_bps},
        {"net_tx_bps", net_tx_bps},
        {"window_title_changed", window_title_changed},
        {"process_count", process_count},
        {"frontmost", frontmost},
        {"sampled_at", dateValue(sampled_at)},
    };
}

ActivityEvidenceRecord ActivityEvidenceRecord::fromRow(const Row& row) {
    ActivityEvidenceRecord r;
    r.id = row.integer("id");
    r.session_id = row.text("session_id");
    r.cpu_percent = row.optionalReal("cpu_percent");
    r.disk_read_bps = row.optionalReal("disk_read_bps");
    r.disk_write_bps = row.optionalReal("disk_write_bps");
    r.net_rx_bps = row.optionalReal("net_rx_bps");
    r.net_tx_bps = row.optionalReal("net_tx_bps");
    r.window_title_changed = row.boolean("window_title_changed");
    r.process_count = row.optionalInteger("process_count");
    r.frontmost = row.boolean("frontmost");
    r.sampled_at = row.date("sampled_at");
    return r;
}

bool WindowContextRecord::isTagged() const {
    const auto filled = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    return filled(monitor_kind) || filled(monitor_label) || filled(workflow_description);
}

std::vector<Column> WindowContextRecord::columns() const {
    return {
        {"window_fingerprint", window_fingerprint},
        {"session_id", session_id},
        {"window_title", window_title},
        {"normalized_title", normalized_title},
        {"monitor_kind", monitor_kind},
        {"monitor_label", monitor_label},
        {"workflow_description", workflow_description},
        {"last_seen_at", dateValue(last_seen_at)},
        {"is_active", is_active},
        {"window_id", window_id},
    };
}

WindowContextRecord WindowContextRecord::fromRow(const Row& row) {
    WindowContextRecord r;
    r.window_fingerprint = row.text("window_fingerprint");
    r.session_id = row.text("session_id");
    r.window_title = row.text("window_title");
    r.normalized_title = row.text("normalized_title");
    r.monitor_kind = row.optionalText("monitor_kind");
    r.monitor_label = row.optionalText("monitor_label");
    r.workflow_description = row.optionalText("workflow_description");
    r.last_seen_at = row.date("last_seen_at");
    r.is_active = row.boolean("is_active");
    r.window_id = row.optionalInteger("window_id");
    return r;
}

std::vector<Column> WorkflowRegistryCacheRecord::columns() const {
    return {
        {"bundle_id", bundle_id},
        {"app_name", app_name},
        {"default_kind", default_kind},
        {"default_label", default_label},
        {"confidence", confidence},
        {"synced_at", dateValue(synced_at)},
    };
}

WorkflowRegistryCacheRecord WorkflowRegistryCacheRecord::fromRow(const Row& row) {
    WorkflowRegistryCacheRecord r;
    r.bundle_id = row.text("bundle_id");
    r.app_name = row.text("app_name");
    r.default_kind = row.optionalText("default_kind");
    r.default_label = row.optionalText("default_label");
    r.confidence = row.real("confidence");
    r.synced_at = row.date("synced_at");
    return r;
}

}  // namespace vantorel::storage
