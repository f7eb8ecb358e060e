#include "protocol/session_payloads.h"

#include "core/record.h"
#include "protocol/wire_names.h"

namespace vantorel::protocol {
namespace {
constexpr std::string_view kPermissionStates[] = {"granted", "missing", "unknown", "needs_relaunch"};
}  // namespace

std::string_view wireName(PermissionState state) { return wire::name(kPermissionStates, state); }
std::optional<PermissionState> permissionStateFromWire(std::string_view text) {
    return wire::parse<PermissionState>(kPermissionStates, text);
}

VT_RECORD_TABLE(RegisterPayload,
                VT_FIELD(RegisterPayload, agentName),
                VT_FIELD(RegisterPayload, deviceAlias),
                VT_FIELD(RegisterPayload, deviceId),
                VT_FIELD(RegisterPayload, uid),
                VT_FIELD(RegisterPayload, token),
                VT_FIELD(RegisterPayload, deviceProof),
                VT_FIELD(RegisterPayload, deviceEpoch),
                VT_FIELD(RegisterPayload, nativeConnectionSequence),
                VT_FIELD(RegisterPayload, capabilityLeaseReceiverVersion),
                VT_FIELD(RegisterPayload, capabilityLeasePolicyVersion),
                VT_FIELD(RegisterPayload, humanWebRTCVersion),
                VT_FIELD(RegisterPayload, screenshotReadVersion),
                VT_FIELD(RegisterPayload, chatActionVersion),
                VT_FIELD(RegisterPayload, mcpActivityVersion))

VT_RECORD_TABLE(SessionCreatedPayload,
                VT_FIELD(SessionCreatedPayload, agentId),
                VT_FIELD(SessionCreatedPayload, clientId),
                VT_FIELD(SessionCreatedPayload, instanceId))

VT_RECORD_TABLE(NativeAuthorityReadyPayload,
                VT_FIELD(NativeAuthorityReadyPayload, deviceEpoch),
                VT_FIELD(NativeAuthorityReadyPayload, nativeConnectionSequence),
                VT_FIELD(NativeAuthorityReadyPayload, capabilityLeaseReceiverVersion),
                VT_FIELD(NativeAuthorityReadyPayload, capabilityLeasePolicyVersion))

VT_RECORD_TABLE(PermissionsStatusPayload,
                VT_FIELD(PermissionsStatusPayload, screenRecording).wireNames(kPermissionStates),
                VT_FIELD(PermissionsStatusPayload, accessibility).wireNames(kPermissionStates),
                VT_FIELD(PermissionsStatusPayload, fullDiskAccess).wireNames(kPermissionStates))

VT_RECORD_TABLE(AgentReadyPayload,
                VT_FIELD(AgentReadyPayload, screenRecording),
                VT_FIELD(AgentReadyPayload, accessibility),
                VT_FIELD(AgentReadyPayload, fullDiskAccess))

PermissionRequiredPayload PermissionRequiredPayload::accessibilityRequired(MessageType failedCommand) {
    return {"accessibility", std::string(wireName(failedCommand)), std::string(kAccessibilityMessage)};
}
VT_RECORD_TABLE(PermissionRequiredPayload,
                VT_FIELD(PermissionRequiredPayload, permission),
                VT_FIELD(PermissionRequiredPayload, failedCommand),
                VT_FIELD(PermissionRequiredPayload, message))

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
VT_RECORD_TABLE(ActionResultPayload,
                VT_FIELD(ActionResultPayload, success),
                VT_FIELD(ActionResultPayload, command),
                VT_FIELD(ActionResultPayload, error),
                VT_FIELD(ActionResultPayload, durationMs),
                VT_FIELD(ActionResultPayload, jsonPayload))

VT_RECORD_TABLE(UserSettingsUpdatedPayload,
                VT_FIELD(UserSettingsUpdatedPayload, language))

}  // namespace vantorel::protocol
