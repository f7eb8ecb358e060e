#pragma once
// Rows of the workflow supervision tables. Each record's field table (workflow_records.cpp) names
// its columns; dates are milliseconds since 1970 (stored as UTC text), absent optionals are NULL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decl.h"

namespace vantorel::storage {

struct WorkflowSessionRecord {
    static constexpr const char* kTable = "workflow_sessions";
    static constexpr const char* kKey = "session_id";

    std::string session_id;
    std::optional<int64_t> anchor_pid;
    std::string anchor_process_name;
    std::optional<std::string> bundle_id;
    std::optional<std::string> workflow_name;
    std::optional<std::string> monitor_kind;
    std::optional<std::string> monitor_label;
    std::string state = "unknown";
    int64_t activity_score = 0;
    int64_t score_sum = 0;
    int64_t tick_count = 0;
    int64_t started_at = 0;
    int64_t updated_at = 0;
    std::optional<int64_t> ended_at;
    bool track = false;
    std::optional<int64_t> user_track_override;
    std::optional<std::string> workflow_description;
    std::optional<std::string> process_name_patterns;
    std::optional<std::string> anchor_window_title;

    bool operator==(const WorkflowSessionRecord&) const = default;
};
VT_RECORD(WorkflowSessionRecord);

struct ActivityEvidenceRecord {
    static constexpr const char* kTable = "activity_evidence";
    static constexpr const char* kKey = "id";

    std::optional<int64_t> id;
    std::string session_id;
    std::optional<double> cpu_percent;
    std::optional<double> disk_read_bps;
    std::optional<double> disk_write_bps;
    std::optional<double> net_rx_bps;
    std::optional<double> net_tx_bps;
    bool window_title_changed = false;
    std::optional<int64_t> process_count;
    bool frontmost = false;
    int64_t sampled_at = 0;

    bool hasKey() const { return id.has_value(); }
    void didInsert(int64_t rowId) { id = rowId; }
    bool operator==(const ActivityEvidenceRecord&) const = default;
};
VT_RECORD(ActivityEvidenceRecord);

struct WindowContextRecord {
    static constexpr const char* kTable = "window_contexts";
    static constexpr const char* kKey = "window_fingerprint";

    std::string window_fingerprint;
    std::string session_id;
    std::string window_title;
    std::string normalized_title;
    std::optional<std::string> monitor_kind;
    std::optional<std::string> monitor_label;
    std::optional<std::string> workflow_description;
    int64_t last_seen_at = 0;
    bool is_active = true;
    std::optional<int64_t> window_id;

    // At least one of kind, label and description holds non-empty text.
    bool isTagged() const;

    bool operator==(const WindowContextRecord&) const = default;
};
VT_RECORD(WindowContextRecord);

struct WorkflowRegistryCacheRecord {
    static constexpr const char* kTable = "workflow_registry_cache";
    static constexpr const char* kKey = "bundle_id";

    std::string bundle_id;
    std::string app_name;
    std::optional<std::string> default_kind;
    std::optional<std::string> default_label;
    double confidence = 0.0;
    int64_t synced_at = 0;

    bool operator==(const WorkflowRegistryCacheRecord&) const = default;
};
VT_RECORD(WorkflowRegistryCacheRecord);

// One window's owner configuration within a supervised session.
struct NativeWorkflowWindowConfiguration {
    std::string sessionId;
    std::string fingerprint;
    std::optional<int64_t> windowId;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> kind;

    bool operator==(const NativeWorkflowWindowConfiguration&) const = default;
};

}  // namespace vantorel::storage
