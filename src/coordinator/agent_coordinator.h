#pragma once
// AgentCoordinator: builds the connection (signalling service and worker) and the permission
// monitor, and hands every inbound request, bound to the connection it arrived on, to its handler
// family on the main thread. The sign-in services, capture, input, the peer session and the cloud
// documents are built by the composition root and handed in; the coordinator wires them to each
// other and to the families. Services that later areas build (power, supervision, clipboard, chat,
// files, windows) answer their requests with a failure until they are plugged in. Every callback it
// hands out holds it weakly.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "account/auth_credentials.h"
#include "config/agent_capabilities.h"
#include "config/config.h"
#include "coordinator/coordinator_session.h"
#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_account.h"
#include "coordinator/coordinator_capture.h"
#include "coordinator/coordinator_desktop.h"
#include "coordinator/coordinator_files.h"
#include "coordinator/coordinator_operations.h"
#include "coordinator/coordinator_power.h"
#include "coordinator/coordinator_router.h"
#include "coordinator/coordinator_scoped.h"
#include "coordinator/coordinator_stream.h"
#include "coordinator/coordinator_supervision.h"
#include "coordinator/permissions_service.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "media/screenshot_upload_service.h"
#include "media/webrtc_service.h"
#include "operation_handlers/native_operation_host.h"
#include "signaling/agent_worker.h"
#include "signaling/signaling_service.h"

namespace vantorel::account {
class AuthService;
class AuthNotifications;
}  // namespace vantorel::account
namespace vantorel::clipboard {
class ClipboardService;
}
namespace vantorel::desktop {
class WindowService;
}
namespace vantorel::files {
class BookmarkManager;
class FileLauncherService;
class NativeScopedFileReceiver;
class NativeScopedFileRegistry;
}  // namespace vantorel::files
namespace vantorel::state {
class AgentState;
}
namespace vantorel::integrations {
class AntigravityHookRelay;
}
namespace vantorel::supervision {
class ScheduledTaskService;
}

namespace vantorel::coordinator {

using account::AuthProvider;
class CoordinatorClipboard;

class AgentCoordinator final : public PermissionsServiceDelegate,
                               public std::enable_shared_from_this<AgentCoordinator> {
public:
    static constexpr std::chrono::milliseconds kSupervisedJobTick{5'000};
    static constexpr const char* kMemoryStopError =
        "Video streaming stopped: critical memory pressure on Mac. Close other apps and try again.";

    using Point = CoordinatorStream::Point;

    struct Dependencies {
        core::Scheduler& scheduler;
        const core::Clock& clock;
        config::Config config;
        state::AgentState& state;
        // The three sign-in services; each has restored its stored credentials already.
        std::shared_ptr<account::AuthService> googleAuth;
        std::shared_ptr<account::AuthService> appleAuth;
        std::shared_ptr<account::AuthService> emailAuth;
        account::AuthNotifications* authNotifications = nullptr;
        // The cloud documents over the given (always active) sign-in service.
        std::function<std::shared_ptr<CloudDocuments>(account::AuthService& activeAuth)> cloudDocuments;
        // The signalling service's own parts.
        signaling::SignalingSocketFactory socketFactory;
        std::shared_ptr<signaling::DeviceProofSource> proofSource;
        signaling::SignalingService::AgentNameSource agentName;
        signaling::InboundDecoders inboundDecoders;
        signaling::AgentWorkerPlatform workerPlatform;
        signaling::AgentWorker::Random random;
        signaling::AgentWorker::Pause pause;
        // Permission monitor.
        PermissionsService::Dependencies permissions;
        std::function<config::AgentCapabilities()> resolveCapabilities;
        // Capture, input, the viewer's peer and the displays.
        media::CaptureService& capture;
        input::InputService& input;
        std::shared_ptr<PeerSession> peer;
        platform::DisplayList& displays;
        // The pointer in the global display space (top-left origin, y down); none when unknown.
        std::function<std::optional<Point>()> pointerLocation;
        // The interface language.
        std::function<std::string()> currentLanguage;
        std::function<void(const std::string&)> setCurrentLanguage;
        // Opens an address in the default browser.
        std::function<void(const std::string&)> openURL;
        std::function<void(const std::string& name, const std::map<std::string, std::string>& parameters)> analytics;
    };

    // Builds and wires everything; sends nothing and starts no timer, poll or connection.
    static std::shared_ptr<AgentCoordinator> create(Dependencies dependencies);
    ~AgentCoordinator() override;
    AgentCoordinator(const AgentCoordinator&) = delete;
    AgentCoordinator& operator=(const AgentCoordinator&) = delete;

    void start();
    void shutdown();

    // The handler families; the composition root plugs their services into them.
    CoordinatorAccount& account() { return *account_; }
    CoordinatorPower& power() { return *power_; }
    CoordinatorFiles& files() { return *files_; }
    CoordinatorSupervision& supervision() { return *supervision_; }
    CoordinatorDesktop& desktop() { return *desktop_; }
    CoordinatorCapture& capture() { return *capture_; }
    CoordinatorScoped& scoped() { return *scoped_; }
    CoordinatorStream& stream() { return *stream_; }
    // The typed operations; the local activity database (where accepted MCP activity snapshots are
    // kept) is plugged in here too.
    CoordinatorOperations& operations() { return *operations_; }
    // The signalling service's message delegate and the viewer peer's delegates; the handle lives
    // as long as the coordinator.
    CoordinatorRouter& router() { return *router_; }
    std::shared_ptr<CoordinatorRouter> routerHandle() { return {shared_from_this(), router_.get()}; }
    using LockResult = CoordinatorPower::LockResult;
    // The clipboard service the clipboard requests go to and whose watcher start() begins; set
    // before start(). Unset: the clipboard requests answer "Clipboard unavailable".
    void setClipboardService(std::shared_ptr<clipboard::ClipboardService> service);
    // The window inventory "APPS_UPDATED" carries; unset: displays only, no applications.
    void setWindowService(std::shared_ptr<desktop::WindowService> service) { windowService_ = std::move(service); }
    // The folder grants and the file search the file requests go to ("GET_AUTHORIZED_FOLDERS",
    // "READ_FILE_METADATA", "READ_FILE_CHUNK", "SEARCH_FILES", "OPEN_FILE", "REVEAL_FILE"); set
    // before start(). Unset: those requests answer that no folder access is available.
    void setFileServices(std::shared_ptr<files::BookmarkManager> bookmarks,
                         std::shared_ptr<files::FileLauncherService> launcher) {
        session_->bookmarks = std::move(bookmarks);
        session_->fileLauncher = std::move(launcher);
    }
    // The desktop family's visible-window check (see there).
    bool checkHasVisibleWindow(const std::optional<std::string>& bundleId, const std::optional<std::string>& appName,
                               const std::optional<std::string>& windowId) const {
        return desktop_->checkHasVisibleWindow(bundleId, appName, windowId);
    }
    // The scoped files family's transport, registry and receiver (see there).
    std::optional<signaling::NativeScopedFileTransportContext> currentScopedFileTransport() const {
        return scoped_->currentScopedFileTransport();
    }
    const std::shared_ptr<files::NativeScopedFileRegistry>& scopedFileRegistry() const {
        return scoped_->scopedFileRegistry();
    }
    files::NativeScopedFileReceiver& scopedFileReceiver() { return scoped_->scopedFileReceiver(); }
    bool fullDiskAccessGateOpen() const { return files_->fullDiskAccessGateOpen(); }
    // Called just before the input service posts remote input (dim-when-idle must not count the
    // viewer's input as the local user's).
    void setRemoteInputPosted(std::function<void()> hook) { remoteInputPosted_ = std::move(hook); }
    // Whether the capture service's protected-capture controller holds a request or an entry;
    // the coordinator asks the capture service's controller unless this replaces it.
    void setProtectedCaptureBusy(std::function<bool()> busy) { protectedCaptureBusy_ = std::move(busy); }
    // Input recovery may release held input: the protected capture is at rest.
    bool inputCleanupReady() const;
    // Empties the clipboard's cache of history thumbnails; unset until the clipboard service exists.
    void setClipboardHistoryCacheClearer(std::function<void()> clear);

    // ---- screenshots and file transfer on the data channel (the capture family) ----
    using ScreenshotCapture = CoordinatorCapture::ScreenshotCapture;
    QCoro::Task<void> captureAndReturnScreenshot(std::int64_t startTimeMs, std::string command,
                                                 signaling::RequestId requestId) {
        return capture_->captureAndReturnScreenshot(startTimeMs, std::move(command), std::move(requestId));
    }
    bool screenshotReadInProgress() const { return capture_->screenshotReadInProgress(); }
    bool fileTransferActive() const { return capture_->fileTransferActive(); }

    using ContextHintSources = CoordinatorScoped::ContextHintSources;

    // ---- the owner's account actions (the account family) ----
    void signIn(AuthProvider provider) { account_->signIn(provider); }
    void signOut() { account_->signOut(); }
    void registerDeviceForUid(const std::string& uid, const std::optional<std::string>& alias) {
        account_->registerDeviceForUid(uid, alias);
    }
    void triggerDeviceHandoff() { account_->triggerDeviceHandoff(); }
    void connectFromUI() { account_->connectFromUI(); }
    void updateUserLanguage(const std::string& uid, const std::string& language) {
        account_->updateUserLanguage(uid, language);
    }
    integrations::AntigravityHookRelay* antigravityHooks() const { return account_->antigravityHooks(); }
    // The menu's clear-data action: the clipboard's thumbnails, every supervised session and the
    // local activity database, then a presence update.
    void clearLocalData();

    // The session's screen was locked (true) or unlocked: a fresh screen epoch and a presence sync.
    void screenLockChanged(bool locked);
    const std::string& screenshotScreenEpoch() const { return session_->screenEpoch; }

    // ---- views for the owner and tests ----
    account::AuthService& activeAuthService() const { return *session_->auth; }
    const media::ScreenshotUploadService& screenshotUploadService() const { return *screenshotUpload_; }
    signaling::SignalingService& signalingService() { return *session_->signaling; }
    signaling::AgentWorker& agentWorker() { return *worker_; }
    PermissionsService& permissionsService() { return *permissions_; }
    ActionHistoryService& actionHistory() { return session_->history; }
    // The owner's actions on the supervision family (see there).
    supervision::ScheduledTaskService& scheduledTaskService() { return supervision_->scheduledTaskService(); }
    void refreshSupervisedJobs() { supervision_->refreshSupervisedJobs(); }
    void cancelScheduledTask(const std::string& taskId) { supervision_->cancelScheduledTask(taskId); }
    const signaling::AgentConnectionState& connectionState() const { return connection_; }

    // ---- PermissionsServiceDelegate ----
    void permissionsServiceDidUpdateStatus(PermissionsService& service,
                                           const protocol::PermissionsStatusPayload& status) override;
    void permissionsServiceDidBecomeReady(PermissionsService& service) override;

private:
    class InputBridge;

    explicit AgentCoordinator(Dependencies dependencies);
    void wire();
    void connectWorker();
    void mirrorConnection();
    // What answers no request; answers go through their Request.
    template <typename P>
    void send(protocol::MessageType type, P payload) {
        session_->send(type, std::move(payload));
    }
    // Arms the next 5-second tick (it re-arms itself first, as a repeating timer would).
    void scheduleSupervisedJobTick();
    void analytics(const std::string& name, const std::map<std::string, std::string>& parameters = {});
    // The session's screen lock as logind reports it; false when it cannot be read.
    bool screenLocked() const;
    // Sends "APPS_UPDATED" (displays only, with this lock state, when no window service is set) and
    // answers what it sent.
    protocol::AppsUpdatedPayload sendInventory(const std::optional<signaling::Request>& request, bool locked);
    void presenceSync();
    Dependencies deps_;
    state::AgentState& state_;
    // Shared with the handler families.
    std::shared_ptr<CoordinatorSession> session_;
    std::unique_ptr<media::ScreenshotUploadService> screenshotUpload_;
    signaling::AgentConnectionState connection_;
    std::shared_ptr<PermissionsService> permissions_;
    std::shared_ptr<signaling::AgentWorker> worker_;
    std::shared_ptr<signaling::SignalingLifecycleDelegate> lifecycleTap_;
    std::unique_ptr<InputBridge> inputBridge_;
    std::function<void()> remoteInputPosted_;
    // The handler families.
    std::unique_ptr<CoordinatorClipboard> clipboard_;
    std::shared_ptr<CoordinatorSupervision> supervision_;
    std::shared_ptr<CoordinatorAccount> account_;
    std::shared_ptr<CoordinatorPower> power_;
    std::shared_ptr<CoordinatorFiles> files_;
    std::shared_ptr<CoordinatorDesktop> desktop_;
    std::shared_ptr<CoordinatorCapture> capture_;
    std::shared_ptr<CoordinatorScoped> scoped_;
    std::shared_ptr<CoordinatorStream> stream_;
    std::function<bool()> protectedCaptureBusy_;
    std::shared_ptr<desktop::WindowService> windowService_;
    core::TimerHandle supervisedJobViewTimer_;
    std::shared_ptr<CoordinatorOperations> operations_;
    std::unique_ptr<CoordinatorRouter> router_;
    core::Liveness liveness_;
};

}  // namespace vantorel::coordinator
