#include "files/search/native_finder_permission.h"

#include "core/main_thread.h"
#include "core/private_files.h"
#include "core/scheduler.h"

namespace vantorel::files {

std::int32_t VTFinderAutomationPermission(platform::FileManagerAutomation& automation, bool mayAskUser) {
    return automation.determinePermission(mayAskUser);
}

std::string_view toString(NativeFinderPermissionState state) {
    switch (state) {
        case NativeFinderPermissionState::granted: return "granted";
        case NativeFinderPermissionState::needsConsent: return "needsConsent";
        case NativeFinderPermissionState::denied: return "denied";
        case NativeFinderPermissionState::unavailable: return "unavailable";
    }
    return "unavailable";
}

NativeFinderPermissionState finderPermissionState(std::int32_t status) {
    switch (status) {
        case platform::FileManagerAutomation::kGranted: return NativeFinderPermissionState::granted;
        case platform::FileManagerAutomation::kNeedsConsent: return NativeFinderPermissionState::needsConsent;
        case platform::FileManagerAutomation::kDenied: return NativeFinderPermissionState::denied;
        default: return NativeFinderPermissionState::unavailable;
    }
}

NativeFinderPermissionController::IO NativeFinderPermissionController::IO::system(
    core::Scheduler& scheduler, std::shared_ptr<platform::FileManagerAutomation> automation,
    std::shared_ptr<platform::FileOpener> opener, std::filesystem::path dataFolder) {
    IO io;
    io.inspect = [automation] {
        if (!automation) return NativeFinderPermissionState::unavailable;
        return finderPermissionState(VTFinderAutomationPermission(*automation, false));
    };
    io.request = [&scheduler, automation](std::function<void()> completion) {
        // The answer may take the owner a while: asked away from the main thread; its status is
        // not used, the completion probes afresh.
        scheduler.runInBackground(
            [automation] {
                if (automation) VTFinderAutomationPermission(*automation, true);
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

void NativeFinderPermissionController::refresh() {
    if (!core::isMainThread() || busy_) return;
    setState(io_.inspect());
}

void NativeFinderPermissionController::requestFromLocalUI() {
    if (!core::isMainThread() || busy_) return;
    setState(io_.inspect());
    switch (state_) {
        case NativeFinderPermissionState::granted: return;
        case NativeFinderPermissionState::denied:
            io_.settings();
            return;
        case NativeFinderPermissionState::needsConsent:
        case NativeFinderPermissionState::unavailable: break;
    }
    setBusy(true);
    io_.request([this, alive = liveness_.token()] {
        if (!alive || !core::isMainThread()) return;
        setBusy(false);
        setState(io_.inspect());
    });
}

void NativeFinderPermissionController::setState(NativeFinderPermissionState state) {
    if (state_ == state) return;
    state_ = state;
    for (const auto& observer : observers_) observer(Field::state);
}

void NativeFinderPermissionController::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    for (const auto& observer : observers_) observer(Field::busy);
}

}  // namespace vantorel::files
