#include "app/agent_application.h"

#include <QEventLoop>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

#include "account/analytics_service.h"
#include "account/auth_notifications.h"
#include "account/browser_auth_service.h"
#include "account/email_auth_service.h"
#include "account/firestore_service.h"
#include "app/composition_root.h"
#include "app/screen_lock_watcher.h"
#include "chat/chat_document_bridges.h"
#include "chat/chat_document_presentation.h"
#include "chat/native_context_hint_source.h"
#include "clipboard/clipboard_file_registry.h"
#include "clipboard/clipboard_service.h"
#include "config/agent_capabilities.h"
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_bindings.h"
#include "core/log.h"
#include "core/paths.h"
#include "desktop/alias_service.h"
#include "desktop/app_launcher_service.h"
#include "desktop/desktop_platform.h"
#include "desktop/recent_projects_service.h"
#include "desktop/target_resolver_service.h"
#include "desktop/target_sources.h"
#include "desktop/lock_screen_service.h"
#include "desktop/system_status_service.h"
#include "desktop/focus_service.h"
#include "desktop/native_human_desktop_system.h"
#include "desktop/window_service.h"
#include "files/grants/bookmark_manager.h"
#include "files/search/native_scoped_directory_scan.h"
#include "files/search/file_launcher_service.h"
#include "files/search/file_manager_permission.h"
#include "i18n/i18n.h"
#include "input/input_service.h"
#include "integrations/antigravity_hook_relay.h"
#include "media/capture_service.h"
#include "media/screenshot_service.h"
#include "media/webrtc_gst_peer.h"
#include "media/webrtc_service.h"
#include "platform/linux/linux_memory_pressure.h"
#include "platform/linux/linux_process_memory.h"
#include "platform/linux/linux_screen_locker.h"
#include "platform/linux/logind_presence.h"
#include "platform/linux/qt_network_path_monitor.h"
#include "platform/system_presence.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/x11_screen_image_capture.h"
#include "signaling/device_proof_source.h"
#include "signaling/qt_signaling_socket.h"
#include "platform/activity_readings.h"
#include "platform/backlight.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "platform/process_table.h"
#include "platform/running_applications.h"
#include "platform/window_elements.h"
#include "power/intents/native_brightness_hardware.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/native_power_controller.h"
#include "power/keepawake/dim_when_idle.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/recovery/native_power_recovery_system.h"
#include "operation_handlers/native_operation_host.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::app {

namespace {

// The pointer in the global display space; none without a display.
std::function<std::optional<coordinator::AgentCoordinator::Point>()> pointerReader(
    std::shared_ptr<platform::PointerLocation> pointer) {
    return [pointer]() -> std::optional<coordinator::AgentCoordinator::Point> {
        const auto position = pointer ? pointer->position() : std::nullopt;
        if (!position) return std::nullopt;
        return coordinator::AgentCoordinator::Point{static_cast<double>(position->x), static_cast<double>(position->y)};
    };
}

void logAnalytics(const std::string& name, const std::map<std::string, std::string>& parameters = {}) {
    if (auto* analytics = account::AnalyticsService::shared()) analytics->logEvent(name, parameters);
}

// The devplane page runs the viewer on this machine: its peer pairs over loopback or over this
// machine's interface addresses (UDP only), and no public STUN server is asked about it.
media::GstPeerOptions peerOptions(const config::Config& config) {
    return config.isLocal() ? media::GstPeerOptions::localMode() : media::GstPeerOptions{};
}

// Copied files get the file search's ids, so the same id reads them later.
class LauncherFileRegistry final : public clipboard::ClipboardFileRegistry {
public:
    explicit LauncherFileRegistry(std::shared_ptr<files::FileLauncherService> launcher)
        : launcher_(std::move(launcher)) {}
    std::string getOrRegisterFileId(const std::filesystem::path& url) override {
        return launcher_->getOrRegisterFileId(url);
    }
    std::optional<std::filesystem::path> resolveFile(const std::string& fileId) override {
        return launcher_->resolveFile(fileId);
    }

private:
    std::shared_ptr<files::FileLauncherService> launcher_;
};

// The file search as the target resolver reaches it.
class LauncherTargetSource final : public desktop::FileSearchSource {
public:
    explicit LauncherTargetSource(std::shared_ptr<files::FileLauncherService> launcher)
        : launcher_(std::move(launcher)) {}
    QCoro::Task<std::vector<desktop::FileSearchHit>> searchFilesLightweight(std::string query, int limit,
                                                                            double timeoutSeconds) override {
        const auto hits = co_await launcher_->searchFilesLightweight(std::move(query), limit, timeoutSeconds);
        std::vector<desktop::FileSearchHit> out;
        for (const auto& hit : hits) out.push_back({hit.url, hit.score});
        co_return out;
    }
    std::string getOrRegisterFileId(const std::filesystem::path& url) override {
        return launcher_->getOrRegisterFileId(url);
    }

private:
    std::shared_ptr<files::FileLauncherService> launcher_;
};

// The clipboard as the target resolver reaches it.
class ClipboardTargetSource final : public desktop::ClipboardSource {
public:
    explicit ClipboardTargetSource(std::shared_ptr<clipboard::ClipboardService> clipboard)
        : clipboard_(std::move(clipboard)) {}
    std::optional<protocol::ClipboardSnapshot> getClipboard(bool includeText) override {
        return clipboard_->getClipboard(includeText);
    }

private:
    std::shared_ptr<clipboard::ClipboardService> clipboard_;
};

std::shared_ptr<clipboard::ClipboardFileRegistry> clipboardFileRegistry(
    std::shared_ptr<files::FileLauncherService> launcher) {
    return std::make_shared<LauncherFileRegistry>(std::move(launcher));
}

}  // namespace

// The desktop services over the window manager and the desktop entries.
struct DesktopServices {
    DesktopServices(core::Scheduler& scheduler, const core::Clock& clock, const platform::Facilities& f,
                    platform::ScreenLockState* screenLock)
        : applications(*f.windowSystem, *f.desktopEntries),
          elements(*f.windowSystem),
          platform{scheduler, *f.windowSystem, applications, elements, *f.desktopEntries, *f.displays,
                   f.systemEventsAutomation.get()},
          windows(std::make_shared<desktop::WindowService>(platform, clock, screenLock)),
          focus(platform) {
        if (f.accessibility) humanDesktop = std::make_unique<desktop::NativeHumanDesktopSystem>(platform, focus, *f.accessibility);
    }
    platform::WindowOwnerApplications applications;
    platform::ClientWindowElements elements;
    desktop::DesktopPlatform platform;
    std::shared_ptr<desktop::WindowService> windows;
    desktop::FocusService focus;
    // The desktop side of the lease-bound viewer's desktop commands (none arrive while that path is closed).
    std::unique_ptr<desktop::NativeHumanDesktopSystem> humanDesktop;
};

AgentApplication::AgentApplication(CompositionRoot& root) : root_(root) {
    auto& scheduler = root.scheduler();
    const auto& facilities = root.facilities();
    auto& account = root.account();

    powerSources_ = std::make_unique<platform::SysfsPowerSourceInfo>();
    screenLock_ = std::make_unique<platform::LogindScreenLockState>();
    // The desktop services come first: supervision, built with the state, follows their windows.
    if (facilities.windowSystem && facilities.desktopEntries && facilities.displays)
        desktop_ = std::make_unique<DesktopServices>(scheduler, root.clock(), facilities, screenLock_.get());
    buildPowerServices();
    auto power = state::adaptPowerServices(
        scheduler, {dimWhenIdle_, keepAwake_, humanOwner_, powerController_, powerRecovery_,
                    [this] { return powerSources_->firstPowerSource().has_value(); },
                    sudoers_});
    state_ = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
        root.config(),
        account.deviceIdentity->deviceId(),
        account.deviceIdentity->machineName(),
        config::AgentCapabilities::resolve(facilities),
        &root.defaults(),
        // No network address is offered for the session link. Local mode's devplane listens on
        // loopback only (the media's UDP candidates on this machine's addresses, see peerOptions,
        // serve a browser on this machine), so a link built from the network address would lead
        // nowhere; elsewhere the link is the configured web address.
        {},
        sudoers_,
        // A laptop is a computer with a battery.
        powerSources_->firstPowerSource().has_value(),
        std::move(power),
        // Input recovery in the authority folder, other copies from /proc, releases through XTest.
        input::NativeInputRecoveryIO::SystemParts{facilities.eventPoster, &root.clock(), {}, "/proc"},
        // Supervision of this user's processes and of the applications the window manager lists.
        [this, &root]() -> std::shared_ptr<supervision::WorkflowSupervisionService> {
            supervision::SupervisionPlatform parts;
            parts.processes = std::make_shared<platform::ProcProcessTable>(platform::ProcProcessTable::system());
            if (desktop_) {
                parts.windows = root.facilities().windowSystem.get();
                parts.applications = &desktop_->applications;
            }
            parts.accessibility = root.facilities().accessibility.get();
            return std::make_shared<supervision::WorkflowSupervisionService>(root.scheduler(), root.database(),
                                                                             std::move(parts));
        }});

    sleepWake_ = std::make_unique<platform::LogindSleepWakeMonitor>();
    networkPath_ = std::make_unique<platform::QtNetworkPathMonitor>();
    thermal_ = std::make_unique<platform::SysfsThermalState>();

    google_ = std::make_shared<account::GoogleAuthService>(account.signIn);
    apple_ = std::make_shared<account::AppleAuthService>(account.signIn);
    email_ = std::make_shared<account::EmailAuthService>(account.signIn);

    const auto x11Capture =
        std::make_shared<platform::X11DisplayCapture>(facilities.xDisplay, scheduler, facilities.screenCapture);
    displayCapture_ = x11Capture;
    capture_ = std::make_unique<media::CaptureService>(scheduler, displayCapture_,
                                                       std::make_shared<platform::LinuxProcessMemory>(),
                                                       std::make_shared<platform::LinuxMemoryPressure>(scheduler));
    input_ = std::make_unique<input::InputService>(scheduler, *facilities.eventPoster, *facilities.accessibility,
                                                   *facilities.displays);
    // Viewer-machine sessions name relay addresses on the one configured relay host.
    const std::optional<std::string> relayHost = root.config().relayHost();
    if (!relayHost) core::log("App", "No RELAY_HOST configured — viewer-machine sessions are off");
    peerFactory_ = std::make_shared<media::GstPeerConnectionFactory>(scheduler, peerOptions(root.config()));
    webrtc_ = std::make_unique<media::WebRTCService>(media::WebRTCService::Dependencies{
        scheduler, peerFactory_, coordinator::vmSessionChecks(relayHost.value_or("")), coordinator::viewerInputDecoder(),
        [](const std::string& name) { logAnalytics(name); }});

    // The owner's folder grants are restored before the coordinator exists.
    const auto& bookmarks = root.bookmarks();
    bookmarks->loadAndAccessBookmarks();
    coordinator::PermissionsService::Dependencies permissions{
        scheduler, facilities.screenCapture, facilities.accessibility, facilities.fullDiskAccess,
        [bookmarks] { return static_cast<int>(bookmarks->activeURLs().size()); }, &logAnalytics};
    permissions.folderChooser = facilities.folderChooser;
    permissions.saveFolderGrant = [weak = std::weak_ptr(bookmarks)](const std::filesystem::path& folder) {
        if (const auto manager = weak.lock()) manager->saveBookmark(folder);
    };
    permissions.homeFolder = core::FolderRules::fromEnvironment(root.environment()).home();

    auto http = account.http;
    http_ = http;
    auto language = account::FirestoreLanguageHooks{
        [](const std::string& code) { i18n::I18n::shared().setCurrentLanguage(QString::fromStdString(code)); }};
    coordinator_ = coordinator::AgentCoordinator::create(coordinator::AgentCoordinator::Dependencies{
        scheduler,
        root.clock(),
        root.config(),
        *state_,
        google_,
        apple_,
        email_,
        account.notifications.get(),
        [http, &scheduler, settings = account::FirestoreSettings::from(root.config()),
         language](account::AuthService& auth) {
            return coordinator::firestoreCloudDocuments(auth, http, scheduler, settings, language);
        },
        signaling::qtSignalingSocketFactory(scheduler),
        std::make_shared<signaling::NativeDeviceProofSource>(root.config(), http, facilities.secretStore,
                                                             root.clock()),
        [] { return account::DeviceIdentity::localHostName(); },
        coordinator::inboundDecoders(relayHost.value_or("")),
        signaling::AgentWorkerPlatform{sleepWake_.get(), networkPath_.get(), powerSources_.get(), thermal_.get(),
                                       screenLock_.get()},
        {},
        {},
        std::move(permissions),
        [&facilities] { return config::AgentCapabilities::resolve(facilities); },
        *capture_,
        *input_,
        coordinator::webrtcPeerSession(*webrtc_, *capture_),
        *facilities.displays,
        pointerReader(facilities.pointerLocation),
        [] { return i18n::I18n::shared().currentLanguage().toStdString(); },
        [](const std::string& code) { i18n::I18n::shared().setCurrentLanguage(QString::fromStdString(code)); },
        [workspace = facilities.workspace](const std::string& address) {
            if (workspace) workspace->openURL(address);
        },
        &logAnalytics});
    coordinator_->power().setNativePowerController(powerController_);
    coordinator_->supervision().setReminderWake(std::make_shared<platform::LogindSleepWakeMonitor>());
    std::shared_ptr<desktop::WindowService> windows;
    if (desktop_) {
        coordinator_->desktop().setWindowService(desktop_->windows);
        windows = desktop_->windows;
        if (auto* system = desktop_->humanDesktop.get()) {
            coordinator_->connectionAuthority().setHumanDesktopPreparation(
                [system](const input::NativeRemoteInput& command) { return system->prepare(command); });
        }
    }
    // File search, open and reveal over the granted folders, and the folder requests.
    fileLauncher_ = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
        scheduler, bookmarks, facilities.fileIndex, facilities.fileOpener, facilities.fileManager,
        facilities.fullDiskAccess, core::FolderRules::fromEnvironment(root.environment()).home(),
        files::NativeScopedDirectoryScan::walk(root.clock())});
    coordinator_->setFileServices(bookmarks, fileLauncher_);
    coordinator_->desktop().setFileViewer(facilities.fileManager);
    // The clipboard and its history; the source application of a copy is the frontmost one.
    if (facilities.pasteboard) {
        clipboard::ClipboardService::Dependencies clipboard{scheduler, root.database(), facilities.pasteboard};
        if (desktop_) {
            clipboard.frontmostApplication = [desktop = desktop_.get()] {
                return desktop->applications.frontmostApplication();
            };
        }
        clipboard.thumbnailFolder = core::FolderRules::fromEnvironment(root.environment()).caches() /
                                    core::kBundleIdentifier / "clipboard-thumbs";
        clipboard_ = clipboard::ClipboardService::create(std::move(clipboard));
        clipboard_->setFileRegistry(clipboardFileRegistry(fileLauncher_));
        coordinator_->clipboard().setService(clipboard_);
        coordinator_->clipboard().setHistoryCacheClearer([clipboard = std::weak_ptr(clipboard_)] {
            if (const auto service = clipboard.lock()) service->clearHistoryCache();
        });
    }
    // Target resolution over the windows, the catalogue, the file search, the clipboard, recent
    // projects, the coordinator's action history and the learned aliases.
    if (desktop_) {
        const auto rules = core::FolderRules::fromEnvironment(root.environment());
        apps_ = std::make_shared<desktop::AppLauncherService>(
            desktop_->platform, desktop::AppLauncherService::Settings{rules.caches(), "/usr/share/applications", {}});
        aliases_ = std::make_shared<desktop::AliasService>(scheduler, root.clock(), rules.home());
        auto projects = std::make_shared<desktop::RecentProjectsService>(desktop::RecentProjectsService::Dependencies{
            rules.home(), root.clock(), [bookmarks] { return bookmarks->activeRoots(); },
            [fda = facilities.fullDiskAccess] { return fda && fda->isGranted(); }});
        std::shared_ptr<desktop::ClipboardSource> clipboardSource;
        if (clipboard_) clipboardSource = std::make_shared<ClipboardTargetSource>(clipboard_);
        auto resolver = std::make_shared<desktop::TargetResolverService>(desktop::TargetResolverService::Dependencies{
            root.clock(), desktop_->windows, apps_, std::make_shared<LauncherTargetSource>(fileLauncher_),
            clipboardSource, projects,
            [weak = std::weak_ptr(coordinator_)] {
                const auto coordinator = weak.lock();
                return coordinator ? coordinator->actionHistory().getHistory()
                                   : std::vector<protocol::ActionHistoryEntry>{};
            },
            aliases_});
        coordinator_->desktop().setAppLauncherService(apps_);
        coordinator_->desktop().setFocusPlatform(desktop_->platform);
        coordinator_->desktop().setTargetResolver(resolver, aliases_);
    }
    // Scoped-file requests search inside the request's folders and open or reveal through the
    // desktop's default applications and file manager.
    coordinator_->scoped().setScopedLauncherFactory(
        [&scheduler, &clock = root.clock(), bookmarks, facilities,
         home = core::FolderRules::fromEnvironment(root.environment()).home()](
            std::shared_ptr<files::NativeFolderScope> scope) {
            return std::make_unique<files::FileLauncherService>(
                files::FileLauncherService::Platform{scheduler, bookmarks, facilities.fileIndex, facilities.fileOpener,
                                                     facilities.fileManager, facilities.fullDiskAccess, home,
                                                     files::NativeScopedDirectoryScan::walk(clock)},
                std::move(scope));
        });
    // The file manager's reveal, as scoped-file actions and chat documents use it: its activation
    // is watched on the main thread's scheduler.
    const files::VTFileManagerRevealRequest::Platform reveal{
        .fileManager = facilities.fileManager,
        .automation = facilities.fileManagerAutomation,
        .applications = desktop_ ? std::shared_ptr<platform::RunningApplications>(std::shared_ptr<void>(),
                                                                                  &desktop_->applications)
                                 : nullptr,
        .scheduler = &scheduler};
    coordinator_->scoped().setScopedFileActionBridges(
        [opener = facilities.fileOpener, reveal](files::NativeScopedFileActions::IO& io) {
            files::NativeScopedFileActions::useDesktopBridges(io, opener, reveal);
        });
    coordinator_->scoped().setFileManagerPermission(std::make_shared<files::FileManagerPermissionController>(
        files::FileManagerPermissionController::IO::system(scheduler, facilities.fileManagerAutomation,
                                                           facilities.fileOpener, core::dataFolder())));
    // Chat actions bring applications forward and preview their window. Documents are named by the
    // tickets of the coordinator's scoped-file registry.
    if (desktop_) {
        auto images = std::make_shared<platform::X11ScreenImageCapture>(
            x11Capture, scheduler, *facilities.windowSystem, desktop_->applications, facilities.screenCapture);
        screenshots_ = std::make_shared<media::ScreenshotService>(media::ScreenshotService::Dependencies{
            scheduler, displayCapture_, std::move(images), [displays = facilities.displays]() -> std::optional<uint32_t> {
                for (const auto& display : displays->displays())
                    if (display.isMain) return display.id;
                return std::nullopt;
            }});
        coordinator_->capture().setScreenshotCapture(coordinator::screenshotCapture(screenshots_));
        auto presentation = std::make_shared<chat::ChatPresentationServices>();
        presentation->platform = &desktop_->platform;
        presentation->accessibilityTrusted = [trust = facilities.accessibility] {
            return trust && trust->isProcessTrusted();
        };
        presentation->screenCaptureAllowed = [access = facilities.screenCapture] { return access && access->preflight(); };
        presentation->screenLocked = [windows = std::weak_ptr(desktop_->windows)] {
            const auto service = windows.lock();
            return !service || service->isScreenLocked();
        };
        presentation->presentationURL = [entries = facilities.desktopEntries](
                                            const std::string& bundleId) -> std::optional<std::filesystem::path> {
            auto entry = entries->entry(bundleId);
            if (!entry || entry->id != bundleId) return std::nullopt;
            return entry->path;
        };
        presentation->captureWindowImage = [shots = std::weak_ptr(screenshots_)](
                                               protocol::ShowAppWindow window,
                                               std::string bundle) -> QCoro::Task<std::optional<QImage>> {
            const auto service = shots.lock();
            if (!service) co_return std::nullopt;
            auto captured = co_await service->captureWindowImage(std::move(window), std::move(bundle));
            if (!captured) co_return std::nullopt;
            co_return captured->image.image;
        };
        auto documents = std::make_shared<chat::ChatDocumentServices>();
        documents->presentation = std::move(presentation);
        documents->registry = coordinator_->scoped().scopedFileRegistry();
        documents->folderContext = [weak = std::weak_ptr(bookmarks)] {
            const auto manager = weak.lock();
            return manager ? manager->folderGrantContext()
                           : core::Expected<files::NativeFolderGrantContext, files::NativeFolderGrantError>(
                                 core::unexpected(files::NativeFolderGrantError::unavailable));
        };
        chat::useDesktopDocumentBridges(*documents, facilities.fileOpener, reveal);
        coordinator_->scoped().setChatPresenter(std::make_shared<chat::ChatActionPresenter>(std::move(documents)));
    }
    // Context hints read the learned aliases, the file launcher's ids, the installed catalogue and
    // the newest clipboard history items.
    coordinator::CoordinatorScoped::ContextHintSources hintSources;
    if (aliases_)
        hintSources.peekAlias = [aliases = std::weak_ptr(aliases_)](const std::string& text)
            -> std::optional<protocol::ResolvedCandidate> {
            const auto service = aliases.lock();
            return service ? service->peekAlias(text) : std::nullopt;
        };
    if (fileLauncher_)
        hintSources.resolveFile = [launcher = std::weak_ptr(fileLauncher_)](const std::string& fileId)
            -> std::optional<std::filesystem::path> {
            const auto service = launcher.lock();
            return service ? service->resolveFile(fileId) : std::nullopt;
        };
    if (apps_)
        hintSources.installedApps = [apps = std::weak_ptr(apps_)] {
            const auto service = apps.lock();
            return service ? service->getInstalledApps() : std::vector<protocol::InstalledAppEntry>{};
        };
    if (clipboard_) {
        hintSources.clipboardHistory = [clipboard = std::weak_ptr(clipboard_)](int limit) {
            std::vector<chat::NativeContextHintSource::Clipboard> items;
            const auto service = clipboard.lock();
            if (!service) return items;
            for (auto& item : service->getHistory(limit))
                items.push_back({std::move(item.id), std::move(item.text), std::move(item.contentType), item.isSensitive});
            return items;
        };
    }
    coordinator_->scoped().setContextHintSources(std::move(hintSources));
    // The screen lock: logind, then the session screensaver, then the display off.
    lockScreen_ = std::make_shared<desktop::LockScreenService>(
        scheduler, std::make_shared<platform::LinuxScreenLocker>(facilities.xDisplay));
    coordinator_->power().setLockScreen(coordinator::lockScreenHook(lockScreen_));
    // The system status and the volume scripts (pactl on the default sink).
    desktop::SystemStatusService::VolumeControl volume;
    volume.environment.push_back("LC_ALL=C");
    for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER"})
        if (const auto found = root.environment().find(name); found != root.environment().end())
            volume.environment.push_back(std::string(name) + "=" + found->second);
    coordinator_->power().setSystemStatusService(std::make_shared<desktop::SystemStatusService>(
        desktop::SystemStatusService::Dependencies{
            root.clock(),
            windows,
            [keepAwake = keepAwake_] { return keepAwake->getStatus(); },
            sudoers_,
            powerSources_.get(),
            thermal_.get(),
            idle_.get(),
            facilities.screenCapture,
            facilities.accessibility,
            [bookmarks] { return bookmarks->activeURLs().size(); },
            [weak = std::weak_ptr(coordinator_)] {
                const auto coordinator = weak.lock();
                return coordinator ? coordinator->permissions().fullDiskAccess()
                                   : protocol::PermissionState::missing;
            },
            volume}));
    // The typed operations' facilities. Their screen locker is their own, so its lock changes fan
    // out to every screen-lock operation still waiting without taking the lock service's handler.
    {
        operations::NativeOperationPlatform operationPlatform;
        operationPlatform.accessibility = facilities.accessibility;
        operationPlatform.windowSystem = facilities.windowSystem;
        if (desktop_)  // owned here for the coordinator's whole life
            operationPlatform.applications =
                std::shared_ptr<platform::RunningApplications>(std::shared_ptr<void>(), &desktop_->applications);
        operationPlatform.desktopEntries = facilities.desktopEntries;
        operationPlatform.fileOpener = facilities.fileOpener;
        operationPlatform.reveal = {facilities.fileManager, facilities.fileManagerAutomation,
                                    operationPlatform.applications};
        auto locker = std::make_shared<platform::LinuxScreenLocker>(facilities.xDisplay);
        auto observers = std::make_shared<std::map<int, std::function<void()>>>();
        locker->setLockChangeHandler([weak = std::weak_ptr(observers)] {
            const auto held = weak.lock();
            if (!held) return;
            const auto current = *held;
            for (const auto& [id, observer] : current) observer();
        });
        operationPlatform.screenLocker = locker;
        operationPlatform.observeLock = [observers, next = std::make_shared<int>(0)](
                                            std::function<void()> changed) -> std::shared_ptr<void> {
            const int id = ++*next;
            (*observers)[id] = std::move(changed);
            return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr(observers), id](void*) {
                if (const auto held = weak.lock()) held->erase(id);
            });
        };
        operationPlatform.pasteboard = facilities.pasteboard;
        operationPlatform.volume = std::move(volume);
        coordinator_->operations().setOperationPlatform(std::move(operationPlatform));
        coordinator_->operations().setRenameHttpClient(http);
    }
    // The Antigravity plugin of the owner's home, with the package shipped beside the executable.
    coordinator_->account().setAntigravityHookRelay(std::make_shared<integrations::AntigravityHookRelay>(
        integrations::AntigravityHookRelay::Dependencies{
            integrations::AntigravityPlugin::forHome(core::FolderRules::fromEnvironment(root.environment()).home()),
            root.config(), http, scheduler}));
    coordinator_->operations().setLocalDatabase(&root.database());
    coordinator_->setRemoteInputPosted([dim = std::weak_ptr(dimWhenIdle_)] {
        if (const auto service = dim.lock()) service->noteRemoteInput();
    });
    webrtc_->setDelegate(coordinator_->viewerPeerDelegate());
    webrtc_->setInputDelegate(coordinator_->viewerPeerDelegate());
    coordinator_->power().setScreenBrightness(
        [provider = std::make_shared<power::NativeBrightnessHardwareProvider>(
             [] { return std::make_shared<platform::SysfsBacklight>(); })]() -> std::optional<double> {
            if (const auto level = provider->currentBrightness()) return static_cast<double>(*level);
            return std::nullopt;
        });
}

// Built in the order of the state's construction: dim-when-idle, the keep-awake session with its
// human owner, the power controller, power recovery. Every hook that needs the state reaches it
// through this object and answers false until the state exists.
void AgentApplication::buildPowerServices() {
    auto& scheduler = root_.scheduler();
    const auto& environment = root_.environment();
    // The root outlives the application: its defaults and clock are lent, not owned.
    const std::shared_ptr<core::UserDefaults> defaults(std::shared_ptr<core::UserDefaults>(), &root_.defaults());
    const std::shared_ptr<const core::Clock> clock(std::shared_ptr<const core::Clock>(), &root_.clock());
    std::vector<std::string> pactlEnvironment;
    if (const auto runtime = environment.find("XDG_RUNTIME_DIR"); runtime != environment.end())
        pactlEnvironment.push_back("XDG_RUNTIME_DIR=" + runtime->second);
    idle_ = std::make_shared<platform::X11InputIdleTime>(root_.facilities().xDisplay);
    const auto idle = idle_;
    const auto audio = std::make_shared<platform::PactlAudioOutputState>("/usr/bin/pactl", pactlEnvironment);
    const auto backlight = [] { return std::make_shared<platform::SysfsBacklight>(); };
    const auto sleepSetting = std::make_shared<platform::SystemdSleepSetting>();
    const auto registry = std::make_shared<platform::PowerAssertionRegistry>(
        scheduler, std::make_shared<platform::LogindSleepInhibitor>());
    const auto sources = std::make_shared<platform::SysfsPowerSources>();
    auto right = std::make_shared<power::SleepSwitchSudoersRight>();
    sudoers_ = [right] { return (*right)(); };
    // Every guardian run tells the one sudoers answer when sudo wanted a password after all.
    const auto sleepSwitchHardware = [right, sleepSetting] {
        auto hardware = std::make_shared<power::SleepSwitchHardware>(sleepSetting);
        hardware->setOnPasswordRequired([right] { right->passwordRequired(); });
        return hardware;
    };

    dimWhenIdle_ = std::make_shared<power::keepawake::DimWhenIdleService>(
        scheduler, std::make_shared<power::NativeBrightnessHardwareProvider>(backlight), idle, audio);
    humanOwner_ = power::NativeHumanPowerOwner::system(clock);
    keepAwake_ = std::make_shared<power::keepawake::KeepAwakeSession>(
        power::keepawake::KeepAwakePowerIO::system(
            {&scheduler, registry, sources, defaults, std::make_shared<platform::LogindSleepWakeMonitor>(), sudoers_}),
        std::make_shared<power::SleepSwitchHardwareProvider>(sleepSwitchHardware(), scheduler),
        power::keepawake::KeepAwakeHumanOwner::of(humanOwner_));
    dimWhenIdle_->setEffectOwnership(humanOwner_);

    power::NativePowerControllerIO::SystemParts controllerParts;
    controllerParts.scheduler = &scheduler;
    controllerParts.registry = registry;
    controllerParts.pmset = sleepSwitchHardware();
    controllerParts.brightness = std::make_shared<power::NativeBrightnessHardware>(backlight());
    controllerParts.powerSources = sources;
    controllerParts.idle = idle;
    controllerParts.audio = audio;
    controllerParts.wake = std::make_shared<platform::LogindSleepWakeMonitor>();
    controllerParts.sudoers = sudoers_;
    powerController_ = std::make_shared<power::NativePowerController>(
        power::NativePowerControllerIO::system([this] { return state_ && state_->legacyIdleAllowed(); },
                                               std::move(controllerParts)),
        scheduler);
    // A cloud owner of another runtime, once no other copy runs, is a killed run's.
    humanOwner_->setCloudRuntime(powerController_->runtime());

    power::NativePowerRecoverySystemParts recoveryParts;
    // The state takes this same identity, and its first review runs while it is being built: the
    // check must not wait for the state to exist.
    recoveryParts.contextIsCurrent = [current = root_.account().deviceIdentity->deviceId()](const std::string& id) {
        return id == current;
    };
    recoveryParts.clock = &root_.clock();
    recoveryParts.defaults = defaults;
    recoveryParts.pmset = sleepSwitchHardware();
    recoveryParts.brightness = std::make_shared<power::NativeBrightnessHardware>(backlight());
    // This process's own assertions from its registry; every other process's from logind.
    recoveryParts.assertionListing = [registry] {
        const auto self = static_cast<std::int64_t>(::getpid());
        return power::combinedListing(
            power::NativePowerAssertionListing(std::in_place, {power::NativePowerAssertionProcess{self, registry->live()}}),
            self, power::NativePowerRecoverySystem::logindListing());
    };
    powerRecovery_ = std::make_shared<power::NativePowerRecoveryController>(
        power::nativePowerRecoverySystemIO(std::move(recoveryParts)), scheduler);
}

AgentApplication::~AgentApplication() {
    // The catalogue's warm-up reads the desktop parts owned here.
    if (apps_) apps_->stopWarmup();
}

// The event loop has ended by now: a local loop runs the release until it answers or the bound
// passes. There is no window to ask the owner to keep the agent open, so the answer is logged.
void AgentApplication::releasePowerBeforeQuit() {
    // Shared: a late answer after the bound must find something alive.
    struct Wait {
        QEventLoop loop;
        std::optional<bool> released;
    };
    const auto wait = std::make_shared<Wait>();
    state_->stopAllPowerBeforeTermination().then([wait](bool answer) {
        wait->released = answer;
        wait->loop.quit();
    });
    if (!wait->released) {
        auto bound = root_.scheduler().callAfter(kPowerReleaseBound, [wait] { wait->loop.quit(); });
        wait->loop.exec();
        bound.cancel();
    }
    core::log("App", wait->released.value_or(false) ? "Power released before quit"
                                                    : "Power was not fully released before quit");
}

void AgentApplication::start() {
    recordLaunch();
    startServices();
}

void AgentApplication::recordLaunch() {
    auto& defaults = root_.defaults();
    if (defaults.boolValue("HasLaunchedBefore").value_or(false)) {
        logAnalytics("vad_orozi_opened");
    } else {
        defaults.set("HasLaunchedBefore", true);
        logAnalytics("vad_orozi_first_launch");
    }
}

void AgentApplication::startServices() {
    coordinator_->start();
    lockWatcher_ = std::make_unique<ScreenLockWatcher>(
        [weak = std::weak_ptr<coordinator::AgentCoordinator>(coordinator_)](bool locked) {
            if (auto coordinator = weak.lock()) coordinator->screenLockChanged(locked);
        });
    // A signed-out owner signs in from the sign-in screen's buttons; nothing starts one here.
}

void AgentApplication::shutdown() {
    if (shutDown_) return;
    releasePowerBeforeQuit();
    logAnalytics("vad_orozi_quit");
    shutdownCoordinator();
}

void AgentApplication::shutdownCoordinator() {
    if (shutDown_) return;
    shutDown_ = true;
    coordinator_->shutdown();
}

}  // namespace vantorel::app
