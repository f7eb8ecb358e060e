#pragma once
// Reminder and workflow records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decl.h"
#include "protocol/activity_records.h"

namespace vantorel::protocol {

// Request "SCHEDULE_TASK".
struct ScheduleTaskPayload {
    std::int64_t delayMinutes = 0;
    std::string uid;
    std::string hint;
    std::optional<std::string> appName;
    std::optional<std::string> chatRoomId;
    std::optional<std::string> client;
};
VT_RECORD(ScheduleTaskPayload);

// Answer to an accepted "SCHEDULE_TASK".
struct ScheduleTaskResult {
    std::string taskId;
    std::string firesAt;
    std::int64_t delayMinutes = 0;
};
VT_RECORD(ScheduleTaskResult);

// Request "CANCEL_TASK".
struct CancelTaskPayload {
    std::string taskId;
};
VT_RECORD(CancelTaskPayload);

// "SCHEDULED_TASK_TRIGGERED": a reminder's time has come.
struct ScheduledTaskTriggeredPayload {
    std::string taskId;
    std::string uid;
    std::string hint;
    std::optional<std::string> appName;
    std::string deviceId;
    std::string scheduledAt;
    std::string firedAt;
    std::optional<std::string> chatRoomId;
    std::optional<std::string> client;
};
VT_RECORD(ScheduledTaskTriggeredPayload);

// The answer to "LIST_TASKS": the rows, and whether the supervised-job page was cut (absent in the
// reminder service's own list).
struct ScheduledTaskListResult {
    std::vector<ScheduledTaskInfo> tasks;
    std::optional<bool> truncated;
};
VT_RECORD(ScheduledTaskListResult);

// Request "TRACK_WORKFLOW".
struct TrackWorkflowPayload {
    std::string sessionId;
};
VT_RECORD(TrackWorkflowPayload);

// Request "UNTRACK_WORKFLOW".
struct UntrackWorkflowPayload {
    std::string sessionId;
};
VT_RECORD(UntrackWorkflowPayload);

// Request "UPDATE_WORKFLOW".
struct UpdateWorkflowPayload {
    std::string sessionId;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> kind;  // a MonitorKind raw value; see kindValue()
    std::optional<std::string> windowFingerprint;

    // `kind` as a MonitorKind; text outside the set (capitals included) counts as absent.
    std::optional<MonitorKind> kindValue() const;
};
VT_RECORD(UpdateWorkflowPayload);

}  // namespace vantorel::protocol
