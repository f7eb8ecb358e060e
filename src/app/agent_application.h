#pragma once
// The running agent on top of the composition root: the application state, the three sign-in
// services, screen capture on its own X connection, remote input, the WebRTC peer, the owner's
// folder grants (restored) and the request coordinator, built in that order. start() and shutdown() are the launch and termination steps
// of the application delegate; the tray and windows come with the interface.

#include <chrono>
#include <functional>
#include <memory>

namespace vantorel::account {
class GoogleAuthService;
class AppleAuthService;
class EmailAuthService;
class HttpClient;
}  // namespace vantorel::account
namespace vantorel::clipboard {
class ClipboardService;
}
namespace vantorel::coordinator {
class AgentCoordinator;
}
namespace vantorel::files {
class FileLauncherService;
}
namespace vantorel::input {
class InputService;
}
namespace vantorel::desktop {
class AliasService;
class AppLauncherService;
class LockScreenService;
}
namespace vantorel::media {
class CaptureService;
class WebRTCService;
class GstPeerConnectionFactory;
class ScreenshotService;
}  // namespace vantorel::media
namespace vantorel::platform {
class DisplayCapture;
class SleepWakeMonitor;
class NetworkPathMonitor;
class PowerSourceInfo;
class ThermalStateSource;
class ScreenLockState;
class InputIdleTime;
}  // namespace vantorel::platform
namespace vantorel::state {
class AgentState;
}
namespace vantorel::power {
class NativeHumanPowerOwner;
class NativePowerController;
class NativePowerRecoveryController;
namespace keepawake {
class DimWhenIdleService;
class KeepAwakeSession;
}  // namespace keepawake
}  // namespace vantorel::power

namespace vantorel::app {

class CompositionRoot;
class ScreenLockWatcher;
struct DesktopServices;

class AgentApplication {
public:
    explicit AgentApplication(CompositionRoot& root);
    ~AgentApplication();
    AgentApplication(const AgentApplication&) = delete;
    AgentApplication& operator=(const AgentApplication&) = delete;

    // The launch analytics, then startServices().
    void start();
    // "vad_orozi_opened", or on the first launch "vad_orozi_first_launch" and the flag.
    void recordLaunch();
    // The coordinator's start, the screen lock watcher and, while no owner is signed in, the
    // browser sign-in (there is no sign-in view yet).
    void startServices();
    // The termination steps without the owner: a bounded power release, analytics, then the
    // coordinator's shutdown.
    void shutdown();
    // The coordinator's shutdown alone, once (the application delegate ran the rest).
    void shutdownCoordinator();

    state::AgentState& state() { return *state_; }
    coordinator::AgentCoordinator& coordinator() { return *coordinator_; }
    CompositionRoot& root() { return root_; }
    media::WebRTCService& webrtc() { return *webrtc_; }
    // The shared network client and the application catalogue (none without a desktop session).
    const std::shared_ptr<account::HttpClient>& http() const { return http_; }
    const std::shared_ptr<desktop::AppLauncherService>& apps() const { return apps_; }

private:
    // The power services, in the state's construction order; they outlive the state's views of them.
    void buildPowerServices();
    void releasePowerBeforeQuit();
    static constexpr std::chrono::milliseconds kPowerReleaseBound{5000};
    CompositionRoot& root_;
    std::unique_ptr<DesktopServices> desktop_;
    std::shared_ptr<desktop::LockScreenService> lockScreen_;
    std::shared_ptr<power::keepawake::DimWhenIdleService> dimWhenIdle_;
    std::shared_ptr<power::NativeHumanPowerOwner> humanOwner_;
    std::shared_ptr<power::keepawake::KeepAwakeSession> keepAwake_;
    std::shared_ptr<power::NativePowerController> powerController_;
    std::shared_ptr<power::NativePowerRecoveryController> powerRecovery_;
    std::function<bool()> sudoers_;
    std::shared_ptr<platform::InputIdleTime> idle_;
    std::unique_ptr<state::AgentState> state_;
    // What the connection worker follows and reports.
    std::unique_ptr<platform::SleepWakeMonitor> sleepWake_;
    std::unique_ptr<platform::NetworkPathMonitor> networkPath_;
    std::unique_ptr<platform::PowerSourceInfo> powerSources_;
    std::unique_ptr<platform::ThermalStateSource> thermal_;
    std::unique_ptr<platform::ScreenLockState> screenLock_;
    std::shared_ptr<account::GoogleAuthService> google_;
    std::shared_ptr<account::AppleAuthService> apple_;
    std::shared_ptr<account::EmailAuthService> email_;
    std::shared_ptr<platform::DisplayCapture> displayCapture_;
    std::unique_ptr<media::CaptureService> capture_;
    std::unique_ptr<input::InputService> input_;
    std::shared_ptr<media::GstPeerConnectionFactory> peerFactory_;
    std::unique_ptr<media::WebRTCService> webrtc_;
    // Outlives the coordinator that holds it.
    std::shared_ptr<files::FileLauncherService> fileLauncher_;
    std::shared_ptr<desktop::AppLauncherService> apps_;
    std::shared_ptr<account::HttpClient> http_;
    std::shared_ptr<desktop::AliasService> aliases_;
    std::shared_ptr<clipboard::ClipboardService> clipboard_;
    // Window previews of chat actions; declared after the desktop services whose windows it reads.
    std::shared_ptr<media::ScreenshotService> screenshots_;
    std::shared_ptr<coordinator::AgentCoordinator> coordinator_;
    std::unique_ptr<ScreenLockWatcher> lockWatcher_;
    bool shutDown_ = false;
};

}  // namespace vantorel::app
