#include "protocol/task_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const ScheduleTaskPayload& v) {
    j = Json::object();
    j["delayMinutes"] = v.delayMinutes;
    j["uid"] = v.uid;
    j["hint"] = v.hint;
    put(j, "appName", v.appName);
    put(j, "chatRoomId", v.chatRoomId);
    put(j, "client", v.client);
}
void from_json(const Json& j, ScheduleTaskPayload& v) {
    ObjectReader r(j);
    v.delayMinutes = r.int64("delayMinutes");
    v.uid = r.string("uid");
    v.hint = r.string("hint");
    v.appName = r.optString("appName");
    v.chatRoomId = r.optString("chatRoomId");
    v.client = r.optString("client");
}

void to_json(Json& j, const ScheduleTaskResult& v) {
    j = Json::object();
    j["taskId"] = v.taskId;
    j["firesAt"] = v.firesAt;
    j["delayMinutes"] = v.delayMinutes;
}
void from_json(const Json& j, ScheduleTaskResult& v) {
    ObjectReader r(j);
    v.taskId = r.string("taskId");
    v.firesAt = r.string("firesAt");
    v.delayMinutes = r.int64("delayMinutes");
}

void to_json(Json& j, const CancelTaskPayload& v) {
    j = Json::object();
    j["taskId"] = v.taskId;
}
void from_json(const Json& j, CancelTaskPayload& v) {
    ObjectReader r(j);
    v.taskId = r.string("taskId");
}

void to_json(Json& j, const ScheduledTaskTriggeredPayload& v) {
    j = Json::object();
    j["taskId"] = v.taskId;
    j["uid"] = v.uid;
    j["hint"] = v.hint;
    put(j, "appName", v.appName);
    j["deviceId"] = v.deviceId;
    j["scheduledAt"] = v.scheduledAt;
    j["firedAt"] = v.firedAt;
    put(j, "chatRoomId", v.chatRoomId);
    put(j, "client", v.client);
}
void from_json(const Json& j, ScheduledTaskTriggeredPayload& v) {
    ObjectReader r(j);
    v.taskId = r.string("taskId");
    v.uid = r.string("uid");
    v.hint = r.string("hint");
    v.appName = r.optString("appName");
    v.deviceId = r.string("deviceId");
    v.scheduledAt = r.string("scheduledAt");
    v.firedAt = r.string("firedAt");
    v.chatRoomId = r.optString("chatRoomId");
    v.client = r.optString("client");
}

void to_json(Json& j, const TrackWorkflowPayload& v) {
    j = Json::object();
    j["sessionId"] = v.sessionId;
}
void from_json(const Json& j, TrackWorkflowPayload& v) {
    ObjectReader r(j);
    v.sessionId = r.string("sessionId");
}

void to_json(Json& j, const UntrackWorkflowPayload& v) {
    j = Json::object();
    j["sessionId"] = v.sessionId;
}
void from_json(const Json& j, UntrackWorkflowPayload& v) {
    ObjectReader r(j);
    v.sessionId = r.string("sessionId");
}

void to_json(Json& j, const UpdateWorkflowPayload& v) {
    j = Json::object();
    j["sessionId"] = v.sessionId;
    put(j, "name", v.name);
    put(j, "description", v.description);
    put(j, "kind", v.kind);
    put(j, "windowFingerprint", v.windowFingerprint);
}
void from_json(const Json& j, UpdateWorkflowPayload& v) {
    ObjectReader r(j);
    v.sessionId = r.string("sessionId");
    v.name = r.optString("name");
    v.description = r.optString("description");
    v.kind = r.optString("kind");
    v.windowFingerprint = r.optString("windowFingerprint");
}

std::optional<MonitorKind> UpdateWorkflowPayload::kindValue() const {
    if (!kind) return std::nullopt;
    return monitorKindFromWire(*kind);
}

}  // namespace vantorel::protocol
