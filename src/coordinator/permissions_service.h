#pragma once
// PermissionsService: watches Screen Recording, Accessibility and Full Disk Access. It checks at
// once and every 5 s until the first two are granted, reports each change to its delegate with an
// analytics event per changed permission, and announces once, after its first check, that the
// agent is ready. It also lets the owner grant folders through the folder chooser. Main thread
// only; the poll timer and the chooser's answer hold the service weakly.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/scheduler.h"
#include "protocol/session_payloads.h"

namespace vantorel::platform {
class ScreenCaptureAccess;
class AccessibilityTrust;
class FullDiskAccess;
class FolderChooser;
}  // namespace vantorel::platform

namespace vantorel::coordinator {

class PermissionsService;

class PermissionsServiceDelegate {
public:
    virtual ~PermissionsServiceDelegate() = default;
    virtual void permissionsServiceDidUpdateStatus(PermissionsService& service,
                                                   const protocol::PermissionsStatusPayload& status) = 0;
    virtual void permissionsServiceDidBecomeReady(PermissionsService& service) = 0;
};

class PermissionsService {
public:
    static constexpr std::chrono::milliseconds kPollInterval{5'000};

    struct Dependencies {
        core::Scheduler& scheduler;
        std::shared_ptr<platform::ScreenCaptureAccess> screenCapture;  // null: missing
        std::shared_ptr<platform::AccessibilityTrust> accessibility;  // null: missing
        // The stand-in the Full Disk Access probe reads; null: missing.
        std::shared_ptr<platform::FullDiskAccess> fullDiskAccess;
        // How many granted folders the folder grants hold now; empty: none.
        std::function<int()> grantedFolderCount;
        std::function<void(const std::string& name, const std::map<std::string, std::string>& parameters)> analytics;
        // The folder chooser; null: choosing folders does nothing.
        std::shared_ptr<platform::FolderChooser> folderChooser = {};
        // Grants one chosen folder (the folder bookmarks' saveBookmark).
        std::function<void(const std::filesystem::path& folder)> saveFolderGrant = {};
        // Where the chooser opens: the owner's home folder.
        std::filesystem::path homeFolder = {};
    };

    static constexpr const char* kChooserTitle = "Select Folders for Vantorel";
    static constexpr const char* kChooserPrompt = "Select Folders";

    explicit PermissionsService(Dependencies dependencies);
    ~PermissionsService();
    PermissionsService(const PermissionsService&) = delete;
    PermissionsService& operator=(const PermissionsService&) = delete;

    void setDelegate(std::weak_ptr<PermissionsServiceDelegate> delegate) { delegate_ = std::move(delegate); }

    void startPolling();
    // Stops the poll until the next startPolling() (a lost connection, a sign-out).
    void stopPolling();
    void checkAndReport();
    // Logs "permission_screen_viewed"; the system prompts have no Linux counterpart.
    void requestPermissions();
    // Shows the folder chooser (queued on the main thread); each confirmed folder is granted, then
    // one check runs. A cancel changes nothing.
    void chooseFolders();
    protocol::PermissionState testFullDiskAccess() const;

    bool isPolling() const { return pollTimer_.isActive(); }
    const std::optional<protocol::PermissionsStatusPayload>& lastStatus() const { return lastStatus_; }

private:
    void armPoll();

    Dependencies deps_;
    std::weak_ptr<PermissionsServiceDelegate> delegate_;
    core::TimerHandle pollTimer_;
    std::optional<protocol::PermissionsStatusPayload> lastStatus_;
    bool didNotifyReady_ = false;
    core::Liveness liveness_;
};

}  // namespace vantorel::coordinator
