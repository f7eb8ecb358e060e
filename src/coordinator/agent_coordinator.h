#pragma once
// AgentCoordinator: builds the connection (the signalling connection, its authority, its inbound
// routing and the worker) and the handler families, wires them to each other and to the services
// the composition root hands in (the sign-in services, capture, input, the peer session, the cloud
// documents), starts them and tears them down. It fills the routing table (coordinator_routes.cpp):
// every inbound request type, once, with the family method that answers it; an inbound type left
// without one makes create() throw, naming it. The families plugged in later (power, supervision,
// clipboard, chat, files, windows) answer with a failure until their services are set. Every
// callback it hands out holds it, or the family it reaches, weakly.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_credentials.h"
#include "config/agent_capabilities.h"
#include "config/config.h"
#include "coordinator/coordinator_session.h"
#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_account.h"
#include "coordinator/coordinator_capture.h"
#include "coordinator/coordinator_clipboard.h"
#include "coordinator/coordinator_desktop.h"
#include "coordinator/coordinator_files.h"
#include "coordinator/coordinator_operations.h"
#include "coordinator/coordinator_permissions.h"
#include "coordinator/coordinator_power.h"
#include "coordinator/coordinator_scoped.h"
#include "coordinator/coordinator_stream.h"
#include "coordinator/coordinator_supervision.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "media/screenshot_upload_service.h"
#include "media/webrtc_service.h"
#include "operation_handlers/native_operation_host.h"
#include "signaling/agent_worker.h"
#include "signaling/connection_authority.h"
#include "signaling/signaling_router.h"
#include "signaling/signaling_service.h"

namespace vantorel::account {
class AuthService;
class AuthNotifications;
}  // namespace vantorel::account
namespace vantorel::files {
class BookmarkManager;
class FileLauncherService;
}  // namespace vantorel::files
namespace vantorel::state {
class AgentState;
}

namespace vantorel::coordinator {

class AgentCoordinator final : public std::enable_shared_from_this<AgentCoordinator> {
public:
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
        // The signalling connection's own parts, and the strict decoders of the routing table's
        // entries.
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

    // Builds and wires everything; sends nothing and starts no timer, poll or connection. Throws
    // std::logic_error naming every inbound message type the routing table has no entry for.
    static std::shared_ptr<AgentCoordinator> create(Dependencies dependencies);
    ~AgentCoordinator();
    AgentCoordinator(const AgentCoordinator&) = delete;
    AgentCoordinator& operator=(const AgentCoordinator&) = delete;

    void start();
    void shutdown();

    // The handler families; the composition root plugs their services into them, and the owner's
    // actions go to them.
    CoordinatorAccount& account() { return *account_; }
    CoordinatorPermissions& permissions() { return *permissions_; }
    CoordinatorPower& power() { return *power_; }
    CoordinatorFiles& files() { return *files_; }
    CoordinatorSupervision& supervision() { return *supervision_; }
    CoordinatorDesktop& desktop() { return *desktop_; }
    CoordinatorCapture& capture() { return *capture_; }
    CoordinatorScoped& scoped() { return *scoped_; }
    CoordinatorStream& stream() { return *stream_; }
    CoordinatorClipboard& clipboard() { return *clipboard_; }
    // The typed operations; the local activity database (where accepted MCP activity snapshots are
    // kept) is plugged in here too.
    CoordinatorOperations& operations() { return *operations_; }
    // The WebRTC service's delegate and input delegate (the stream family); the handle lives as
    // long as the coordinator.
    std::shared_ptr<CoordinatorStream> viewerPeerDelegate() { return {shared_from_this(), stream_.get()}; }

    // The folder grants and the file search the file requests go to ("GET_AUTHORIZED_FOLDERS",
    // "READ_FILE_METADATA", "READ_FILE_CHUNK", "SEARCH_FILES", "OPEN_FILE", "REVEAL_FILE"); set
    // before start(). Unset: those requests answer that no folder access is available.
    void setFileServices(std::shared_ptr<files::BookmarkManager> bookmarks,
                         std::shared_ptr<files::FileLauncherService> launcher) {
        session_->bookmarks = std::move(bookmarks);
        session_->fileLauncher = std::move(launcher);
    }
    // Called just before the input service posts remote input (dim-when-idle must not count the
    // viewer's input as the local user's).
    void setRemoteInputPosted(std::function<void()> hook) { remoteInputPosted_ = std::move(hook); }

    // The menu's clear-data action: the clipboard's thumbnails, every supervised session and the
    // local activity database, then a presence update.
    void clearLocalData();
    // The session's screen was locked (true) or unlocked: a fresh screen epoch and a presence sync.
    void screenLockChanged(bool locked);

    // ---- views for the owner and tests ----
    const std::string& screenshotScreenEpoch() const { return session_->screenEpoch; }
    account::AuthService& activeAuthService() const { return *session_->auth(); }
    const media::ScreenshotUploadService& screenshotUploadService() const { return *screenshotUpload_; }
    signaling::SignalingService& signalingService() { return *session_->signaling; }
    signaling::ConnectionAuthority& connectionAuthority() { return *session_->authority; }
    signaling::SignalingRouter& signalingRouter() { return *session_->router; }
    // The strict decoders the composition root gave the routing table's entries.
    const signaling::InboundDecoders& inboundDecoders() const { return deps_.inboundDecoders; }
    signaling::AgentWorker& agentWorker() { return *worker_; }
    ActionHistoryService& actionHistory() { return session_->history; }
    const signaling::AgentConnectionState& connectionState() const { return connection_; }

private:
    explicit AgentCoordinator(Dependencies dependencies);
    void wire();
    // The routing table's entries of the coordinator's families and services.
    void registerRoutes();
    void connectWorker();
    void mirrorConnection();

    Dependencies deps_;
    state::AgentState& state_;
    // Shared with the handler families.
    std::shared_ptr<CoordinatorSession> session_;
    std::unique_ptr<media::ScreenshotUploadService> screenshotUpload_;
    signaling::AgentConnectionState connection_;
    std::shared_ptr<signaling::AgentWorker> worker_;
    std::shared_ptr<signaling::SignalingLifecycleDelegate> lifecycleTap_;
    std::function<void()> remoteInputPosted_;
    // The handler families.
    std::shared_ptr<CoordinatorClipboard> clipboard_;
    std::shared_ptr<CoordinatorSupervision> supervision_;
    std::shared_ptr<CoordinatorAccount> account_;
    std::shared_ptr<CoordinatorPower> power_;
    std::shared_ptr<CoordinatorPermissions> permissions_;
    std::shared_ptr<CoordinatorFiles> files_;
    std::shared_ptr<CoordinatorDesktop> desktop_;
    std::shared_ptr<CoordinatorStream> stream_;
    std::shared_ptr<CoordinatorCapture> capture_;
    std::shared_ptr<CoordinatorScoped> scoped_;
    std::shared_ptr<CoordinatorOperations> operations_;
};

}  // namespace vantorel::coordinator
