#include "protocol/task_payloads.h"

#include "core/record.h"

namespace vantorel::protocol {

VT_RECORD_TABLE(ScheduleTaskPayload,
                VT_FIELD(ScheduleTaskPayload, delayMinutes),
                VT_FIELD(ScheduleTaskPayload, uid),
                VT_FIELD(ScheduleTaskPayload, hint),
                VT_FIELD(ScheduleTaskPayload, appName),
                VT_FIELD(ScheduleTaskPayload, chatRoomId),
                VT_FIELD(ScheduleTaskPayload, client))

VT_RECORD_TABLE(ScheduleTaskResult,
                VT_FIELD(ScheduleTaskResult, taskId),
                VT_FIELD(ScheduleTaskResult, firesAt),
                VT_FIELD(ScheduleTaskResult, delayMinutes))

VT_RECORD_TABLE(CancelTaskPayload,
                VT_FIELD(CancelTaskPayload, taskId))

VT_RECORD_TABLE(ScheduledTaskTriggeredPayload,
                VT_FIELD(ScheduledTaskTriggeredPayload, taskId),
                VT_FIELD(ScheduledTaskTriggeredPayload, uid),
                VT_FIELD(ScheduledTaskTriggeredPayload, hint),
                VT_FIELD(ScheduledTaskTriggeredPayload, appName),
                VT_FIELD(ScheduledTaskTriggeredPayload, deviceId),
                VT_FIELD(ScheduledTaskTriggeredPayload, scheduledAt),
                VT_FIELD(ScheduledTaskTriggeredPayload, firedAt),
                VT_FIELD(ScheduledTaskTriggeredPayload, chatRoomId),
                VT_FIELD(ScheduledTaskTriggeredPayload, client))

VT_RECORD_TABLE(ScheduledTaskListResult,
                VT_FIELD(ScheduledTaskListResult, tasks),
                VT_FIELD(ScheduledTaskListResult, truncated))

VT_RECORD_TABLE(TrackWorkflowPayload,
                VT_FIELD(TrackWorkflowPayload, sessionId))

VT_RECORD_TABLE(UntrackWorkflowPayload,
                VT_FIELD(UntrackWorkflowPayload, sessionId))

VT_RECORD_TABLE(UpdateWorkflowPayload,
                VT_FIELD(UpdateWorkflowPayload, sessionId),
                VT_FIELD(UpdateWorkflowPayload, name),
                VT_FIELD(UpdateWorkflowPayload, description),
                VT_FIELD(UpdateWorkflowPayload, kind),
                VT_FIELD(UpdateWorkflowPayload, windowFingerprint))

std::optional<MonitorKind> UpdateWorkflowPayload::kindValue() const {
    if (!kind) return std::nullopt;
    return monitorKindFromWire(*kind);
}

}  // namespace vantorel::protocol
