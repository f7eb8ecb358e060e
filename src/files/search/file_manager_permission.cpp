#include "files/search/file_manager_permission.h"

#include "core/main_thread.h"
#include "core/private_files.h"
#include "core/scheduler.h"

namespace vantorel::files {

std::int32_t VTFileManagerAutomationPermission(platform::FileManagerAutomation& automation, bool mayAskUser) {
    return automation.determinePermission(mayAskUser);
}

std::string_view toString(FileManagerPermissionState state) {
    switch (state) {
        case FileManagerPermissionState::granted: return "granted";
        case FileManagerPermissionState::needsConsent: return "needsConsent";
        case FileManagerPermissionState::denied: return "denied";
        case FileManagerPermissionState::unavailable: return "unavailable";
    }
    return "unavailable";
}

FileManagerPermissionState fileManagerPermissionState(std::int32_t status) {
    switch (status) {
        case platform::FileManagerAutomation::kGranted: return FileManagerPermissionState::granted;
        case platform::FileManagerAutomation::kNeedsConsent: return FileManagerPermissionState::needsConsent;
        case platform::FileManagerAutomation::kDenied: return FileManagerPermissionState::denied;
        default: return FileManagerPermissionState::unavailable;
    }
}

FileManagerPermissionController::IO FileManagerPermissionController::IO::system(
    core::Scheduler& scheduler, std::shared_ptr<platform::FileManagerAutomation> automation,
    std::shared_ptr<platform::FileOpener> opener, std::filesystem::path dataFolder) {
    IO io;
    io.inspect = [automation] {
        if (!automation) return FileManagerPermissionState::unavailable;
        return fileManagerPermissionState(VTFileManagerAutomationPermission(*automation, false));
    };
    io.request = [&scheduler, automation](std::function<void()> completion) {
        // The answer may take the owner a while: asked away from the main thread; its status is
        // not used, the completion probes afresh.
        scheduler.runInBackground(
            [automation] {
                if (automation) VTFileManagerAutomationPermission(*automation, true);
            },
            std::move(completion));
    };
    io.settings = [opener, folder = dataFolder / "permissions"] {
        if (!opener) return;
        // The folder is the agent's own: made (0700) when missing so that there is something to show.
        if (!core::openPrivateFolder(folder)) return;
        opener->openFolder(folder.string(), [](std::optional<std::string>) {});
    };
    return io;
}

void FileManagerPermissionController::refresh() {
    if (!core::isMainThread() || busy_) return;
    setState(io_.inspect());
}

void FileManagerPermissionController::requestFromLocalUI() {
    if (!core::isMainThread() || busy_) return;
    setState(io_.inspect());
    switch (state_) {
        case FileManagerPermissionState::granted: return;
        case FileManagerPermissionState::denied:
            io_.settings();
            return;
        case FileManagerPermissionState::needsConsent:
        case FileManagerPermissionState::unavailable: break;
    }
    setBusy(true);
    io_.request([this, alive = liveness_.token()] {
        if (!alive || !core::isMainThread()) return;
        setBusy(false);
        setState(io_.inspect());
    });
}

void FileManagerPermissionController::setState(FileManagerPermissionState state) {
    if (state_ == state) return;
    state_ = state;
    for (const auto& observer : observers_) observer(Field::state);
}

void FileManagerPermissionController::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    for (const auto& observer : observers_) observer(Field::busy);
}

}  // namespace vantorel::files
