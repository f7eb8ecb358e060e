#include "protocol/activity_records.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;

constexpr std::string_view kActivityStateWire[] = {"computing", "idle_observed", "likely_complete", "process_exited", "unknown"};
constexpr std::string_view kAttentionLevelWire[] = {"none", "low", "high"};
constexpr std::string_view kMonitorKindWire[] = {"deploy", "ai_agent", "coding", "research", "import", "build", "render", "custom"};
}  // namespace

std::string_view wireName(ActivityState value) { return coding::enumWire(kActivityStateWire, value); }
std::optional<ActivityState> activityStateFromWire(std::string_view text) {
    return coding::enumFromWire<ActivityState>(kActivityStateWire, text);
}

std::string_view wireName(AttentionLevel value) { return coding::enumWire(kAttentionLevelWire, value); }
std::optional<AttentionLevel> attentionLevelFromWire(std::string_view text) {
    return coding::enumFromWire<AttentionLevel>(kAttentionLevelWire, text);
}

std::string_view wireName(MonitorKind value) { return coding::enumWire(kMonitorKindWire, value); }
std::optional<MonitorKind> monitorKindFromWire(std::string_view text) {
    return coding::enumFromWire<MonitorKind>(kMonitorKindWire, text);
}

void to_json(Json& j, const ActivityEvidence& v) {
    j = Json::object();
    j["cpuPercent"] = v.cpuPercent;
    j["diskReadBytesPerSec"] = v.diskReadBytesPerSec;
    j["diskWriteBytesPerSec"] = v.diskWriteBytesPerSec;
    j["netReceivedBytesPerSec"] = v.netReceivedBytesPerSec;
    j["netSentBytesPerSec"] = v.netSentBytesPerSec;
    j["windowTitleChanged"] = v.windowTitleChanged;
    j["processCount"] = v.processCount;
    j["frontmostRecently"] = v.frontmostRecently;
    j["sampledAt"] = v.sampledAt;
}
void from_json(const Json& j, ActivityEvidence& v) {
    ObjectReader r(j);
    v.cpuPercent = r.number("cpuPercent");
    v.diskReadBytesPerSec = r.number("diskReadBytesPerSec");
    v.diskWriteBytesPerSec = r.number("diskWriteBytesPerSec");
    v.netReceivedBytesPerSec = r.number("netReceivedBytesPerSec");
    v.netSentBytesPerSec = r.number("netSentBytesPerSec");
    v.windowTitleChanged = r.boolean("windowTitleChanged");
    v.processCount = r.int64("processCount");
    v.frontmostRecently = r.boolean("frontmostRecently");
    v.sampledAt = r.string("sampledAt");
}

void to_json(Json& j, const AppActivityInfo& v) {
    j = Json::object();
    j["state"] = std::string(wireName(v.state));
    j["activityScore"] = v.activityScore;
    j["averageActivityScore"] = v.averageActivityScore;
    j["confidence"] = v.confidence;
    j["attentionRequired"] = std::string(wireName(v.attentionRequired));
    j["evidence"] = v.evidence;
    j["recentEvidence"] = v.recentEvidence;
    put(j, "stateChangedAt", v.stateChangedAt);
    j["consecutiveIdleCycles"] = v.consecutiveIdleCycles;
    if (v.monitorKind) j["monitorKind"] = std::string(wireName(*v.monitorKind));
    put(j, "monitorLabel", v.monitorLabel);
    put(j, "windowContexts", v.windowContexts);
}
void from_json(const Json& j, AppActivityInfo& v) {
    ObjectReader r(j);
    v.state = r.enumeration("state", &activityStateFromWire);
    v.activityScore = r.int64("activityScore");
    v.averageActivityScore = r.int64("averageActivityScore");
    v.confidence = r.number("confidence");
    v.attentionRequired = r.enumeration("attentionRequired", &attentionLevelFromWire);
    v.evidence = r.record<ActivityEvidence>("evidence");
    v.recentEvidence = r.list<ActivityEvidence>("recentEvidence");
    v.stateChangedAt = r.optString("stateChangedAt");
    v.consecutiveIdleCycles = r.int64("consecutiveIdleCycles");
    v.monitorKind = r.optEnumeration("monitorKind", &monitorKindFromWire);
    v.monitorLabel = r.optString("monitorLabel");
    v.windowContexts = r.optList<WindowContextInfo>("windowContexts");
}

void to_json(Json& j, const MonitoredAppSummary& v) {
    j = Json::object();
    j["appName"] = v.appName;
    put(j, "bundleId", v.bundleId);
    j["state"] = v.state;
    j["activityScore"] = v.activityScore;
    j["averageActivityScore"] = v.averageActivityScore;
    j["confidence"] = v.confidence;
    j["attentionRequired"] = v.attentionRequired;
    j["cpuPercent"] = v.cpuPercent;
    j["netBytesPerSec"] = v.netBytesPerSec;
    j["diskBytesPerSec"] = v.diskBytesPerSec;
    put(j, "monitorKind", v.monitorKind);
    put(j, "monitorLabel", v.monitorLabel);
    put(j, "stateChangedAt", v.stateChangedAt);
    j["sessionId"] = v.sessionId;
    put(j, "workflowName", v.workflowName);
    put(j, "description", v.description);
    j["track"] = v.track;
    if (v.anchorWindowTitle) {
        j["anchorWindowTitle"] = *v.anchorWindowTitle;
    } else {
        j["anchorWindowTitle"] = nullptr;
    }
    if (v.currentWindowTitle) {
        j["currentWindowTitle"] = *v.currentWindowTitle;
    } else {
        j["currentWindowTitle"] = nullptr;
    }
    if (v.windowContexts) {
        j["windowContexts"] = *v.windowContexts;
    } else {
        j["windowContexts"] = nullptr;
    }
    put(j, "configurationVersion", v.configurationVersion);
}
void from_json(const Json& j, MonitoredAppSummary& v) {
    ObjectReader r(j);
    v.appName = r.string("appName");
    v.bundleId = r.optString("bundleId");
    v.state = r.string("state");
    v.activityScore = r.int64("activityScore");
    v.averageActivityScore = r.int64("averageActivityScore");
    v.confidence = r.number("confidence");
    v.attentionRequired = r.string("attentionRequired");
    v.cpuPercent = r.number("cpuPercent");
    v.netBytesPerSec = r.number("netBytesPerSec");
    v.diskBytesPerSec = r.number("diskBytesPerSec");
    v.monitorKind = r.optString("monitorKind");
    v.monitorLabel = r.optString("monitorLabel");
    v.stateChangedAt = r.optString("stateChangedAt");
    v.sessionId = r.string("sessionId");
    v.workflowName = r.optString("workflowName");
    v.description = r.optString("description");
    v.track = r.boolean("track");
    v.anchorWindowTitle = r.optString("anchorWindowTitle");
    v.currentWindowTitle = r.optString("currentWindowTitle");
    v.windowContexts = r.optList<WindowContextInfo>("windowContexts");
    v.configurationVersion = r.optString("configurationVersion");
}

void to_json(Json& j, const ScheduledTaskInfo& v) {
    j = Json::object();
    j["taskId"] = v.taskId;
    j["status"] = v.status;
    j["firesAt"] = v.firesAt;
    j["remainingSeconds"] = v.remainingSeconds;
    j["hint"] = v.hint;
    put(j, "appName", v.appName);
    j["uid"] = v.uid;
    put(j, "chatRoomId", v.chatRoomId);
    put(j, "client", v.client);
    put(j, "executionMode", v.executionMode);
}
void from_json(const Json& j, ScheduledTaskInfo& v) {
    ObjectReader r(j);
    v.taskId = r.string("taskId");
    v.status = r.string("status");
    v.firesAt = r.string("firesAt");
    v.remainingSeconds = r.int64("remainingSeconds");
    v.hint = r.string("hint");
    v.appName = r.optString("appName");
    v.uid = r.string("uid");
    v.chatRoomId = r.optString("chatRoomId");
    v.client = r.optString("client");
    v.executionMode = r.optString("executionMode");
}

}  // namespace vantorel::protocol
