#pragma once
// The desktop and apps family: the window inventory ("GET_WINDOWS", and the "APPS_UPDATED" sent
// unasked after "AGENT_READY" and an offer), the installed catalogue and its icons
// ("GET_INSTALLED_APPS", "GET_APP_ICONS"), "LAUNCH_APP", "RESOLVE_TARGET" with its history entry
// and alias learning, "FOCUS_WINDOW" and "FOCUS_APP", and the live show a browser viewer's
// request becomes.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "desktop/desktop_platform.h"
#include "desktop/show_app_target.h"
#include "protocol/app_payloads.h"
#include "protocol/resolve_payloads.h"
#include "signaling/signaling_service.h"

namespace vantorel::desktop {
class AliasService;
class AppLauncherService;
class TargetResolverService;
class WindowService;
}  // namespace vantorel::desktop
namespace vantorel::media {
class CaptureService;
}
namespace vantorel::platform {
class DisplayList;
class FileManager;
}  // namespace vantorel::platform

namespace vantorel::coordinator {

class CoordinatorSession;
class PeerSession;

class CoordinatorDesktop : public std::enable_shared_from_this<CoordinatorDesktop> {
public:
    static constexpr const char* kStreamChanged = "The live stream changed. Select the app again from Remote.";
    // The pause after "FOCUS_WINDOW" moves the stream to another display.
    static constexpr std::chrono::milliseconds kDisplaySwitchPause{300};
    // How long a live show waits for its window, and how long the window must stay still.
    static constexpr int kLiveShowTimeoutMs = 6000;
    static constexpr int kLiveShowSettleMs = 150;

    struct Dependencies {
        media::CaptureService& capture;
        platform::DisplayList& displays;
        // The viewer's peer; none: no live show.
        std::shared_ptr<PeerSession> peer;
        // Whether the protected capture holds a request or an entry (no live capture to follow).
        std::function<bool()> captureProtected;
        // Whether a search may reach files (the folder files family's gate).
        std::function<bool()> fullDiskAccessGateOpen;
    };
    CoordinatorDesktop(CoordinatorSession& session, Dependencies dependencies);

    // The window inventory "APPS_UPDATED" carries; unset: displays only, no applications.
    void setWindowService(std::shared_ptr<desktop::WindowService> service) { windowService_ = std::move(service); }
    // The installed applications' catalogue and launcher; unset: an empty catalogue.
    void setAppLauncherService(std::shared_ptr<desktop::AppLauncherService> service) { apps_ = std::move(service); }
    // The desktop "FOCUS_WINDOW" and "FOCUS_APP" act on; unset: no window or application is found.
    void setFocusPlatform(const desktop::DesktopPlatform& platform) {
        focusPlatform_ = std::make_unique<desktop::DesktopPlatform>(platform);
    }
    // The target resolver of "RESOLVE_TARGET" and of scoped-file desktop queries, with the aliases it
    // learns from; set before start(). Unset: those requests fail.
    void setTargetResolver(std::shared_ptr<desktop::TargetResolverService> resolver,
                           std::shared_ptr<desktop::AliasService> aliases) {
        targetResolver_ = std::move(resolver);
        aliases_ = std::move(aliases);
    }
    // The file manager whose windows count as the file manager's (its bus owner, matched by process
    // id); unset: only a window whose owner is named "Finder" counts.
    void setFileViewer(std::shared_ptr<platform::FileManager> fileManager) { fileViewer_ = std::move(fileManager); }

    const std::shared_ptr<desktop::AppLauncherService>& apps() const { return apps_; }
    const desktop::DesktopPlatform* focusPlatform() const { return focusPlatform_.get(); }
    const std::shared_ptr<desktop::TargetResolverService>& targetResolver() const { return targetResolver_; }

    // Builds the installed catalogue off the main thread, so the first listing and icons are quick.
    void warmUp();
    // Whether an ordinary, visible window (layer 0, at least 100 x 100, more than 10% opaque, on
    // screen, not a helper's) belongs to the application with this desktop id or, ignoring case,
    // this name; `windowId` narrows to one window. False without a desktop.
    bool checkHasVisibleWindow(const std::optional<std::string>& bundleId, const std::optional<std::string>& appName,
                               const std::optional<std::string>& windowId) const;

    // Sends "APPS_UPDATED" as the request's answer, or unasked without one, and answers what it
    // sent: the display being streamed (else the main one) and each application with its
    // supervision; displays only, with this lock state, when no window service is set.
    protocol::AppsUpdatedPayload sendInventory(const std::optional<signaling::Request>& request, bool locked);
    // The unasked inventory that follows "AGENT_READY", with the session's lock state.
    void sendInitialInventory();
    // The running applications' inventory; none without a window service.
    protocol::AppsUpdatedPayload runningApplications() const;

    void getWindows(const signaling::Request& r);
    void launchApp(const protocol::LaunchAppPayload& p, const signaling::Request& r, bool fromBrowser);
    void installedApps(const signaling::Request& r);
    void appIcons(const protocol::GetAppIconsPayload& p, const signaling::Request& r);
    void resolveTarget(const protocol::ResolveTargetPayload& p, const signaling::Request& r);
    void focusWindow(const protocol::FocusWindowPayload& p, const signaling::Request& r, bool fromBrowser);
    void focusApp(const protocol::FocusAppPayload& p, const signaling::Request& r, bool fromBrowser);

private:
    using Weak = std::weak_ptr<CoordinatorDesktop>;
    // One live show: what it shows, and the situation it was asked in.
    struct LiveShow {
        std::string command;
        std::optional<std::string> bundle;
        std::optional<std::string> name;
        std::optional<std::string> windowID;
        std::optional<std::string> expectedWindowTitle;
        signaling::Request request;
        std::string screenEpoch;
        std::string controllerId;
        std::optional<std::string> liveGeneration;
        std::optional<std::filesystem::path> installedURL;
        std::int64_t startedAt = 0;  // uptime milliseconds
    };
    // Starts the one live show for a browser request; false when there is no viewer session (or
    // a background application is launched by id alone) and the caller goes its own way.
    bool showInLiveStream(std::string command, std::optional<std::string> bundle, std::optional<std::string> name,
                          std::optional<std::string> windowID, std::optional<std::string> expectedWindowTitle,
                          const signaling::Request& request);
    // The request's situation still holds: not superseded, same connection, screen epoch and
    // controller, screen unlocked, same live capture.
    desktop::ShowResult<void> liveShowIsCurrent(const LiveShow& show, const core::Cancellation& cancellation) const;
    bool captureIsProtected() const { return deps_.captureProtected && deps_.captureProtected(); }
    static QCoro::Task<void> liveShowTask(Weak weak, LiveShow show, std::shared_ptr<core::Cancellation> cancellation);
    static QCoro::Task<desktop::ShowResult<void>> runLiveShow(Weak weak, LiveShow show,
                                                              std::shared_ptr<core::Cancellation> cancellation);
    static QCoro::Task<desktop::ShowResult<void>> followShownWindow(
        Weak weak, desktop::ShowAppTarget::Validate validate, std::shared_ptr<desktop::ShowAppTarget> target,
        protocol::ShowAppWindow window, std::string generation, std::shared_ptr<core::Cancellation> cancellation,
        std::uint32_t displayID);
    void finishLiveShow(const LiveShow& show, const desktop::ShowResult<void>& result);
    static QCoro::Task<void> launchAppTask(Weak weak, std::string bundleId, signaling::Request r);
    static QCoro::Task<void> resolveTargetTask(Weak weak, protocol::ResolveTargetPayload p, signaling::Request r);
    static QCoro::Task<void> focusWindowTask(Weak weak, std::string windowId, signaling::Request r,
                                             std::int64_t startedAt);
    static QCoro::Task<void> focusAppTask(Weak weak, std::string appName, signaling::Request r,
                                          std::int64_t startedAt);

    CoordinatorSession& session_;
    Dependencies deps_;
    std::shared_ptr<desktop::WindowService> windowService_;
    std::shared_ptr<desktop::AppLauncherService> apps_;
    std::unique_ptr<desktop::DesktopPlatform> focusPlatform_;
    std::shared_ptr<desktop::TargetResolverService> targetResolver_;
    std::shared_ptr<desktop::AliasService> aliases_;
    std::shared_ptr<platform::FileManager> fileViewer_;
    std::shared_ptr<core::Cancellation> liveShow_;  // the running live show's; a new show cancels it
};

}  // namespace vantorel::coordinator
