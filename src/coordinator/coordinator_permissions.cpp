// The permissions family: the monitor's reports and the agent's one announcement, and the Full
// Disk Access probe everything else reads through it.
#include "coordinator/coordinator_permissions.h"

#include "coordinator/coordinator_session.h"
#include "core/log.h"
#include "platform/accessibility_trust.h"
#include "platform/screen_capture_access.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

using protocol::MessageType;
using protocol::PermissionState;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

std::string permissionCase(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return "granted";
        case PermissionState::missing: return "missing";
        case PermissionState::unknown: return "unknown";
        case PermissionState::needsRelaunch: return "needsRelaunch";
    }
    return "unknown";
}

}  // namespace

CoordinatorPermissions::CoordinatorPermissions(CoordinatorSession& session, Dependencies dependencies)
    : session_(session),
      deps_(std::move(dependencies)),
      service_(std::make_shared<PermissionsService>(deps_.monitor)) {}

CoordinatorPermissions::~CoordinatorPermissions() = default;

void CoordinatorPermissions::wire(std::function<void()> sendInitialInventory) {
    sendInitialInventory_ = std::move(sendInitialInventory);
    service_->setDelegate(weak_from_this());
}

void CoordinatorPermissions::permissionsServiceDidUpdateStatus(PermissionsService&,
                                                               const protocol::PermissionsStatusPayload& status) {
    coordinatorLog("Emitting PERMISSIONS_STATUS: Screen=" + permissionCase(status.screenRecording) +
                   ", AX=" + permissionCase(status.accessibility) + ", FDA=" + permissionCase(status.fullDiskAccess));
    session_.send(MessageType::permissionsStatus, status);
    auto& state = session_.state;
    state.updatePermissions(status.screenRecording, status.accessibility, status.fullDiskAccess);
    if (deps_.resolveCapabilities) state.setCapabilities(deps_.resolveCapabilities());
    coordinatorLog("Capabilities refreshed: " + state.capabilities().summary());
}

void CoordinatorPermissions::permissionsServiceDidBecomeReady(PermissionsService&) {
    session_.analytics("mac_ready_for_control");
    coordinatorLog("Emitting AGENT_READY");
    const auto& d = deps_.monitor;
    const bool screen = d.screenCapture && d.screenCapture->preflight();
    const bool ax = d.accessibility && d.accessibility->isProcessTrusted();
    const std::string fda = d.grantedFolderCount && d.grantedFolderCount() > 0
                                ? "granted"
                                : std::string(protocol::wireName(fullDiskAccess()));
    const std::string sr = screen ? "granted" : "missing";
    const std::string axText = ax ? "granted" : "missing";
    coordinatorLog("AGENT_READY permissions — SR: " + sr + ", AX: " + axText + ", FDA: " + fda);
    session_.send(MessageType::agentReady, protocol::AgentReadyPayload{sr, axText, fda});
    if (sendInitialInventory_) sendInitialInventory_();
}

}  // namespace vantorel::coordinator
