#include "protocol/session_payloads.h"

#include "protocol/coding.h"

namespace vantorel::protocol {
namespace {
using coding::Json;
using coding::ObjectReader;
using coding::put;

constexpr std::string_view kPermissionStates[] = {"granted", "missing", "unknown", "needs_relaunch"};
}  // namespace

std::string_view wireName(PermissionState state) { return coding::enumWire(kPermissionStates, state); }
std::optional<PermissionState> permissionStateFromWire(std::string_view text) {
    return coding::enumFromWire<PermissionState>(kPermissionStates, text);
}

void to_json(Json& j, const RegisterPayload& v) {
    j = Json::object();
    put(j, "agentName", v.agentName);
    put(j, "deviceAlias", v.deviceAlias);
    put(j, "deviceId", v.deviceId);
    put(j, "uid", v.uid);
    put(j, "token", v.token);
    put(j, "deviceProof", v.deviceProof);
    put(j, "deviceEpoch", v.deviceEpoch);
    put(j, "nativeConnectionSequence", v.nativeConnectionSequence);
    put(j, "capabilityLeaseReceiverVersion", v.capabilityLeaseReceiverVersion);
    put(j, "capabilityLeasePolicyVersion", v.capabilityLeasePolicyVersion);
    put(j, "humanWebRTCVersion", v.humanWebRTCVersion);
    put(j, "screenshotReadVersion", v.screenshotReadVersion);
    put(j, "chatActionVersion", v.chatActionVersion);
    put(j, "mcpActivityVersion", v.mcpActivityVersion);
}
void from_json(const Json& j, RegisterPayload& v) {
    ObjectReader r(j);
    v.agentName = r.optString("agentName");
    v.deviceAlias = r.optString("deviceAlias");
    v.deviceId = r.optString("deviceId");
    v.uid = r.optString("uid");
    v.token = r.optString("token");
    v.deviceProof = r.optString("deviceProof");
    v.deviceEpoch = r.optString("deviceEpoch");
    v.nativeConnectionSequence = r.optInt64("nativeConnectionSequence");
    v.capabilityLeaseReceiverVersion = r.optInt64("capabilityLeaseReceiverVersion");
    v.capabilityLeasePolicyVersion = r.optInt64("capabilityLeasePolicyVersion");
    v.humanWebRTCVersion = r.optInt64("humanWebRTCVersion");
    v.screenshotReadVersion = r.optInt64("screenshotReadVersion");
    v.chatActionVersion = r.optInt64("chatActionVersion");
    v.mcpActivityVersion = r.optInt64("mcpActivityVersion");
}

void to_json(Json& j, const SessionCreatedPayload& v) {
    j = Json::object();
    j["agentId"] = v.agentId;
    j["clientId"] = v.clientId;
    put(j, "instanceId", v.instanceId);
}
void from_json(const Json& j, SessionCreatedPayload& v) {
    ObjectReader r(j);
    v.agentId = r.string("agentId");
    v.clientId = r.string("clientId");
    v.instanceId = r.optString("instanceId");
}

void to_json(Json& j, const NativeAuthorityReadyPayload& v) {
    j = Json::object();
    j["deviceEpoch"] = v.deviceEpoch;
    j["nativeConnectionSequence"] = v.nativeConnectionSequence;
    j["capabilityLeaseReceiverVersion"] = v.capabilityLeaseReceiverVersion;
    j["capabilityLeasePolicyVersion"] = v.capabilityLeasePolicyVersion;
}
void from_json(const Json& j, NativeAuthorityReadyPayload& v) {
    ObjectReader r(j);
    v.deviceEpoch = r.string("deviceEpoch");
    v.nativeConnectionSequence = r.int64("nativeConnectionSequence");
    v.capabilityLeaseReceiverVersion = r.int64("capabilityLeaseReceiverVersion");
    v.capabilityLeasePolicyVersion = r.int64("capabilityLeasePolicyVersion");
}

void to_json(Json& j, const PermissionsStatusPayload& v) {
    j = Json::object();
    j["screenRecording"] = std::string(wireName(v.screenRecording));
    j["accessibility"] = std::string(wireName(v.accessibility));
    j["fullDiskAccess"] = std::string(wireName(v.fullDiskAccess));
}
void from_json(const Json& j, PermissionsStatusPayload& v) {
    ObjectReader r(j);
    v.screenRecording = r.enumeration("screenRecording", &permissionStateFromWire);
    v.accessibility = r.enumeration("accessibility", &permissionStateFromWire);
    v.fullDiskAccess = r.enumeration("fullDiskAccess", &permissionStateFromWire);
}

void to_json(Json& j, const AgentReadyPayload& v) {
    j = Json::object();
    j["screenRecording"] = v.screenRecording;
    j["accessibility"] = v.accessibility;
    put(j, "fullDiskAccess", v.fullDiskAccess);
}
void from_json(const Json& j, AgentReadyPayload& v) {
    ObjectReader r(j);
    v.screenRecording = r.string("screenRecording");
    v.accessibility = r.string("accessibility");
    v.fullDiskAccess = r.optString("fullDiskAccess");
}

PermissionRequiredPayload PermissionRequiredPayload::accessibilityRequired(MessageType failedCommand) {
    return {"accessibility", std::string(wireName(failedCommand)), std::string(kAccessibilityMessage)};
}
void to_json(Json& j, const PermissionRequiredPayload& v) {
    j = Json::object();
    j["permission"] = v.permission;
    j["failedCommand"] = v.failedCommand;
    j["message"] = v.message;
}
void from_json(const Json& j, PermissionRequiredPayload& v) {
    ObjectReader r(j);
    v.permission = r.string("permission");
    v.failedCommand = r.string("failedCommand");
    v.message = r.string("message");
}

ActionResultPayload ActionResultPayload::succeeded(std::string_view command) {
    ActionResultPayload p;
    p.success = true;
    p.command = std::string(command);
    return p;
}
ActionResultPayload ActionResultPayload::failed(std::string_view command, std::string error) {
    ActionResultPayload p;
    p.success = false;
    p.command = std::string(command);
    p.error = std::move(error);
    return p;
}
void to_json(Json& j, const ActionResultPayload& v) {
    j = Json::object();
    j["success"] = v.success;
    j["command"] = v.command;
    put(j, "error", v.error);
    put(j, "durationMs", v.durationMs);
    put(j, "jsonPayload", v.jsonPayload);
}
void from_json(const Json& j, ActionResultPayload& v) {
    ObjectReader r(j);
    v.success = r.boolean("success");
    v.command = r.string("command");
    v.error = r.optString("error");
    v.durationMs = r.optNumber("durationMs");
    v.jsonPayload = r.optString("jsonPayload");
}

void to_json(Json& j, const UserSettingsUpdatedPayload& v) {
    j = Json::object();
    j["language"] = v.language;
}
void from_json(const Json& j, UserSettingsUpdatedPayload& v) {
    ObjectReader r(j);
    v.language = r.string("language");
}

}  // namespace vantorel::protocol
