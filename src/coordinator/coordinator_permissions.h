#pragma once
// The permissions family: the permission monitor and what its reports send ("PERMISSIONS_STATUS"
// at every change, "AGENT_READY" once after the first check, followed by the unasked inventory),
// and the one route to the Full Disk Access probe that the file families and the status read.

#include <functional>
#include <memory>

#include "config/agent_capabilities.h"
#include "coordinator/permissions_service.h"
#include "protocol/session_payloads.h"

namespace vantorel::coordinator {

class CoordinatorSession;

class CoordinatorPermissions final : public PermissionsServiceDelegate,
                                     public std::enable_shared_from_this<CoordinatorPermissions> {
public:
    struct Dependencies {
        PermissionsService::Dependencies monitor;
        // A fresh probe of what this machine offers, after every permission report.
        std::function<config::AgentCapabilities()> resolveCapabilities;
    };
    CoordinatorPermissions(CoordinatorSession& session, Dependencies dependencies);
    ~CoordinatorPermissions() override;

    // Becomes the monitor's delegate; `sendInitialInventory` sends the unasked "APPS_UPDATED"
    // that follows "AGENT_READY".
    void wire(std::function<void()> sendInitialInventory);

    PermissionsService& service() { return *service_; }
    // The Full Disk Access probe (the stand-in's state); granted folders do not count here.
    protocol::PermissionState fullDiskAccess() const { return service_->testFullDiskAccess(); }

    // ---- PermissionsServiceDelegate ----
    void permissionsServiceDidUpdateStatus(PermissionsService& service,
                                           const protocol::PermissionsStatusPayload& status) override;
    void permissionsServiceDidBecomeReady(PermissionsService& service) override;

private:
    CoordinatorSession& session_;
    Dependencies deps_;
    std::shared_ptr<PermissionsService> service_;
    std::function<void()> sendInitialInventory_;
};

}  // namespace vantorel::coordinator
