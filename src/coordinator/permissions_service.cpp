#include "coordinator/permissions_service.h"

#include "platform/accessibility_trust.h"
#include "platform/folder_chooser.h"
#include "platform/full_disk_access.h"
#include "platform/screen_capture_access.h"

namespace vantorel::coordinator {

using protocol::PermissionState;

PermissionsService::PermissionsService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

PermissionsService::~PermissionsService() { pollTimer_.cancel(); }

void PermissionsService::startPolling() {
    checkAndReport();
    pollTimer_.cancel();
    // The first check may already have found nothing missing; the first tick then stops the poll.
    armPoll();
}

void PermissionsService::stopPolling() {
    pollTimer_.cancel();
    pollTimer_ = {};
}

void PermissionsService::armPoll() {
    // One repeating timer until the check ends it (whole seconds: it shares the process's wake-up).
    pollTimer_ = deps_.scheduler.callEvery(kPollInterval, [this, alive = liveness_.token()] {
        if (alive) checkAndReport();
    });
}

void PermissionsService::checkAndReport() {
    protocol::PermissionsStatusPayload status;
    status.screenRecording = deps_.screenCapture && deps_.screenCapture->preflight() ? PermissionState::granted
                                                                                     : PermissionState::missing;
    status.accessibility = deps_.accessibility && deps_.accessibility->isProcessTrusted() ? PermissionState::granted
                                                                                          : PermissionState::missing;
    status.fullDiskAccess = deps_.grantedFolderCount && deps_.grantedFolderCount() > 0 ? PermissionState::granted
                                                                                       : testFullDiskAccess();

    const bool same = lastStatus_ && lastStatus_->screenRecording == status.screenRecording &&
                      lastStatus_->accessibility == status.accessibility &&
                      lastStatus_->fullDiskAccess == status.fullDiskAccess;
    if (!same) {
        if (lastStatus_ && deps_.analytics) {
            const auto event = [&](PermissionState before, PermissionState now, const char* name) {
                if (before == now) return;
                deps_.analytics(now == PermissionState::granted ? "permission_granted" : "permission_denied",
                                {{"permission", name}});
            };
            event(lastStatus_->screenRecording, status.screenRecording, "screen_recording");
            event(lastStatus_->accessibility, status.accessibility, "accessibility");
            event(lastStatus_->fullDiskAccess, status.fullDiskAccess, "full_disk_access");
        }
        lastStatus_ = status;
        if (auto delegate = delegate_.lock()) delegate->permissionsServiceDidUpdateStatus(*this, status);
    }
    if (!didNotifyReady_) {
        didNotifyReady_ = true;
        if (auto delegate = delegate_.lock()) delegate->permissionsServiceDidBecomeReady(*this);
    }
    if (status.screenRecording == PermissionState::granted && status.accessibility == PermissionState::granted)
        pollTimer_.cancel();
}

void PermissionsService::requestPermissions() {
    if (deps_.analytics) deps_.analytics("permission_screen_viewed", {});
}

void PermissionsService::chooseFolders() {
    deps_.scheduler.post([this, alive = liveness_.token()] {
        if (!alive || !deps_.folderChooser) return;
        deps_.folderChooser->chooseFolders(
            {kChooserTitle, kChooserPrompt, deps_.homeFolder},
            [this, alive, save = deps_.saveFolderGrant](std::vector<std::filesystem::path> chosen) {
                if (chosen.empty()) return;
                for (const auto& folder : chosen) {
                    if (save) save(folder);
                }
                if (alive) checkAndReport();
            });
    });
}

PermissionState PermissionsService::testFullDiskAccess() const {
    return deps_.fullDiskAccess && deps_.fullDiskAccess->isGranted() ? PermissionState::granted
                                                                     : PermissionState::missing;
}

}  // namespace vantorel::coordinator
