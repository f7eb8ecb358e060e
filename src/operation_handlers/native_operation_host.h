#pragma once
// What the typed operation handlers read of the request coordinator, the application state and
// the signalling service, as one small interface the coordinator implements. The handlers and
// every closure they hand back hold it weakly: an operation whose host is gone does nothing.
// Main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/system_status_service.h"
#include "files/search/file_manager_reveal.h"
#include "operations/native_prepared_operation.h"
#include "operations/native_workflow_configuration.h"
#include "platform/accessibility_trust.h"
#include "platform/desktop_entries.h"
#include "platform/file_opener.h"
#include "platform/pasteboard.h"
#include "platform/running_applications.h"
#include "platform/screen_locker.h"
#include "platform/window_system.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::core {
class Clock;
class Scheduler;
}  // namespace vantorel::core
namespace vantorel::storage {
class LocalDatabase;
}
namespace vantorel::authority {
class CapabilityLeasePersistence;
}
namespace vantorel::power {
class NativeHumanPowerCommands;
}

namespace vantorel::operations {

class NativeDesktopOperationController;

// The signalling connection a request was read on.
struct NativeSignalingReadContext {
    std::string attempt;
    std::optional<std::string> uid;
    std::optional<std::string> sessionId;
    bool operator==(const NativeSignalingReadContext&) const = default;
};

// The machine facilities the desktop effects act through. A null member: the facility is missing
// and the action it serves is unsupported.
struct NativeOperationPlatform {
    // "focus": trust to act on other applications' windows, the window manager's client windows,
    // and the applications that own them.
    std::shared_ptr<platform::AccessibilityTrust> accessibility;
    std::shared_ptr<platform::WindowSystem> windowSystem;
    std::shared_ptr<platform::RunningApplications> applications;
    // "apps:open": the installed applications' catalogue and launcher.
    std::shared_ptr<platform::DesktopEntries> desktopEntries;
    // "files:open" and "files:reveal".
    std::shared_ptr<platform::FileOpener> fileOpener;
    files::VTFileManagerRevealRequest::Platform reveal;
    // "screen:lock": the session's locks, and a way to hear that the lock may have changed (the
    // returned token removes the handler when dropped; null: nothing is heard).
    std::shared_ptr<platform::ScreenLocker> screenLocker;
    std::function<std::shared_ptr<void>(std::function<void()> changed)> observeLock;
    // The clipboard (main thread).
    std::shared_ptr<platform::Pasteboard> pasteboard;
    // "audio:set": how the volume scripts reach the default sink.
    desktop::SystemStatusService::VolumeControl volume;
};

class NativeOperationHost {
public:
    virtual ~NativeOperationHost() = default;

    virtual core::Scheduler& mainQueue() = 0;
    virtual const core::Clock& clock() = 0;
    virtual const NativeOperationPlatform& operationPlatform() = 0;

    // Files: a file search's identifier, and the folder grants under access now (each opened only
    // while it is the folder granted) with the token that changes with them.
    virtual std::optional<std::filesystem::path> resolveFile(const std::string& fileId) = 0;
    virtual files::GrantedRoots activeFolderRoots() = 0;
    virtual std::string folderAccessRevision() = 0;

    // The connection authority's desktop operation controller (made on first use).
    virtual std::shared_ptr<NativeDesktopOperationController> desktopOperationController() = 0;
    // The connection authority's preparation of a cloud "keep-awake:set"; its errors pass through.
    virtual NativePreparedOperation preparePowerOperation(const protocol::NativeTypedOperation& operation) = 0;
    // The authority journal the connection's authority opened for it; null before.
    virtual std::shared_ptr<authority::CapabilityLeasePersistence> nativeJobPersistence() = 0;

    // The connection and the account.
    virtual NativeSignalingReadContext readContext() = 0;
    virtual bool isSignalingConnected() = 0;
    // The signed-in user's id; none without an authentication service, signed out or without id.
    virtual std::optional<std::string> signedInUserId() = 0;
    virtual std::optional<std::string> deviceId() = 0;

    // The application state's volume cache; a set that changes the value is announced.
    virtual std::optional<std::int64_t> cachedVolume() = 0;
    virtual void setCachedVolume(std::int64_t volume) = 0;
    virtual std::optional<bool> cachedIsMuted() = 0;
    virtual void setCachedIsMuted(bool muted) = 0;

    // Null while no power controller exists.
    virtual std::shared_ptr<power::NativeHumanPowerCommands> humanPowerCommands() = 0;
    // The workflow supervision service's typed reads and changes; each throws
    // NativeDispatchFailure (unsupported while supervision is not running).
    virtual NativeWorkflowConfiguration nativeWorkflowConfiguration(const std::string& sessionId) = 0;
    virtual NativeWorkflowConfiguration applyNativeWorkflowChange(const NativeWorkflowConfiguration& expected,
                                                                  const NativeWorkflowChange& change,
                                                                  NativeEffectFence& fence) = 0;
    virtual NativeWorkflowWindowConfiguration nativeWorkflowWindowConfiguration(const std::string& sessionId,
                                                                                const std::string& fingerprint) = 0;
    virtual NativeWorkflowWindowConfiguration applyNativeWorkflowWindowChange(
        const NativeWorkflowWindowConfiguration& expected, const std::optional<std::string>& name,
        const std::optional<std::string>& description, const std::optional<std::string>& kind,
        NativeEffectFence& fence) = 0;
    // The shared local database; null when it could not be opened.
    virtual storage::LocalDatabase* localDatabase() = 0;
};

}  // namespace vantorel::operations
