#include "protocol/window_context.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;
}  // namespace

void to_json(Json& j, const WindowContextInfo& v) {
    j = Json::object();
    j["windowFingerprint"] = v.windowFingerprint;
    j["windowTitle"] = v.windowTitle;
    j["normalizedTitle"] = v.normalizedTitle;
    put(j, "monitorKind", v.monitorKind);
    put(j, "monitorLabel", v.monitorLabel);
    put(j, "workflowDescription", v.workflowDescription);
    j["lastSeenAt"] = v.lastSeenAt;
    j["isActive"] = v.isActive;
    put(j, "windowId", v.windowId);
    put(j, "configurationVersion", v.configurationVersion);
}
void from_json(const Json& j, WindowContextInfo& v) {
    ObjectReader r(j);
    v.windowFingerprint = r.string("windowFingerprint");
    v.windowTitle = r.string("windowTitle");
    v.normalizedTitle = r.string("normalizedTitle");
    v.monitorKind = r.optString("monitorKind");
    v.monitorLabel = r.optString("monitorLabel");
    v.workflowDescription = r.optString("workflowDescription");
    v.lastSeenAt = r.string("lastSeenAt");
    v.isActive = r.boolean("isActive");
    v.windowId = r.optInt64("windowId");
    v.configurationVersion = r.optString("configurationVersion");
}

}  // namespace vantorel::protocol
