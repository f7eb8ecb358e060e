#pragma once
// Registration, session, permission and generic reply records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record_decl.h"
#include "protocol/message_type.h"

namespace vantorel::protocol {

// "REGISTER". All keys optional; a default-constructed payload already carries the three protocol
// variants this agent speaks and never `screenshotReadVersion`.
struct RegisterPayload {
    static constexpr std::string_view kFallbackAgentName = "VadOrozi";
    static constexpr std::int64_t kHumanWebRTCVersion = 1;
    static constexpr std::int64_t kChatActionVersion = 1;
    static constexpr std::int64_t kMcpActivityVersion = 1;

    std::optional<std::string> agentName;
    std::optional<std::string> deviceAlias;
    std::optional<std::string> deviceId;
    std::optional<std::string> uid;
    std::optional<std::string> token;
    std::optional<std::string> deviceProof;
    std::optional<std::string> deviceEpoch;
    std::optional<std::int64_t> nativeConnectionSequence;
    std::optional<std::int64_t> capabilityLeaseReceiverVersion;
    std::optional<std::int64_t> capabilityLeasePolicyVersion;
    std::optional<std::int64_t> humanWebRTCVersion = kHumanWebRTCVersion;
    std::optional<std::int64_t> screenshotReadVersion;
    std::optional<std::int64_t> chatActionVersion = kChatActionVersion;
    std::optional<std::int64_t> mcpActivityVersion = kMcpActivityVersion;
};
VT_RECORD(RegisterPayload);

// "SESSION_CREATED"; the session id itself travels in the envelope.
struct SessionCreatedPayload {
    std::string agentId;
    std::string clientId;
    std::optional<std::string> instanceId;
};
VT_RECORD(SessionCreatedPayload);

// "NATIVE_AUTHORITY_READY".
struct NativeAuthorityReadyPayload {
    static constexpr std::int64_t kCapabilityLeaseReceiverVersion = 2;
    static constexpr std::int64_t kCapabilityLeasePolicyVersion = 0;

    std::string deviceEpoch;
    std::int64_t nativeConnectionSequence = 0;
    std::int64_t capabilityLeaseReceiverVersion = kCapabilityLeaseReceiverVersion;
    std::int64_t capabilityLeasePolicyVersion = kCapabilityLeasePolicyVersion;
};
VT_RECORD(NativeAuthorityReadyPayload);

enum class PermissionState : std::uint8_t { granted, missing, unknown, needsRelaunch };
std::string_view wireName(PermissionState state);
std::optional<PermissionState> permissionStateFromWire(std::string_view text);

// "PERMISSIONS_STATUS"; the same record is embedded in the system status as PermissionsSnapshot.
struct PermissionsStatusPayload {
    PermissionState screenRecording = PermissionState::missing;
    PermissionState accessibility = PermissionState::missing;
    PermissionState fullDiskAccess = PermissionState::missing;
};
VT_RECORD(PermissionsStatusPayload);
using PermissionsSnapshot = PermissionsStatusPayload;

// "AGENT_READY": the same states as plain strings.
struct AgentReadyPayload {
    std::string screenRecording;
    std::string accessibility;
    std::optional<std::string> fullDiskAccess;
};
VT_RECORD(AgentReadyPayload);

// "PERMISSION_REQUIRED".
struct PermissionRequiredPayload {
    static constexpr std::string_view kAccessibilityMessage =
        "Accessibility permission is required to synthesize input events. Grant access in System Settings > "
        "Privacy & Security > Accessibility.";

    std::string permission;
    std::string failedCommand;
    std::string message;

    // The refusal of an input request while Accessibility is not granted.
    static PermissionRequiredPayload accessibilityRequired(MessageType failedCommand);
};
VT_RECORD(PermissionRequiredPayload);

// "ACTION_RESULT", the generic answer.
struct ActionResultPayload {
    bool success = false;
    std::string command;
    std::optional<std::string> error;
    std::optional<double> durationMs;
    std::optional<std::string> jsonPayload;  // a JSON document as text

    static ActionResultPayload succeeded(std::string_view command);
    static ActionResultPayload failed(std::string_view command, std::string error);
};
VT_RECORD(ActionResultPayload);

// "USER_SETTINGS_UPDATED".
struct UserSettingsUpdatedPayload {
    std::string language;
};
VT_RECORD(UserSettingsUpdatedPayload);

}  // namespace vantorel::protocol
