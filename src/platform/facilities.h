#pragma once
// Every operating-system facility the agent reaches, wired in one place: the application builds
// them once and hands them down.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/accessibility_trust.h"
#include "platform/desktop_entries.h"
#include "platform/display_list.h"
#include "platform/event_poster.h"
#include "platform/file_index.h"
#include "platform/file_manager.h"
#include "platform/file_manager_automation.h"
#include "platform/file_opener.h"
#include "platform/folder_chooser.h"
#include "platform/full_disk_access.h"
#include "platform/machine_architecture.h"
#include "platform/pasteboard.h"
#include "platform/pointer_location.h"
#include "platform/screen_capture_access.h"
#include "platform/secret_store.h"
#include "platform/system_events_automation.h"
#include "platform/window_system.h"
#include "platform/workspace.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::platform {

class XDisplay;

// A null member means the facility is missing; its readers answer as if it said no.
struct Facilities {
    std::shared_ptr<ScreenCaptureAccess> screenCapture;
    std::shared_ptr<AccessibilityTrust> accessibility;
    std::shared_ptr<FullDiskAccess> fullDiskAccess;
    std::shared_ptr<DisplayList> displays;
    std::shared_ptr<MachineArchitecture> machineArchitecture;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<SecretStore> secretStore;
    std::shared_ptr<EventPoster> eventPoster;
    // The process's one X connection, for the X users built above the platform (capture, idle time).
    std::shared_ptr<XDisplay> xDisplay = {};
    // The window manager's client windows and requests (window listing, focus, window capture).
    std::shared_ptr<WindowSystem> windowSystem = {};
    // The installed applications' desktop entries (running-application lookup, catalogue, launch).
    std::shared_ptr<DesktopEntries> desktopEntries = {};
    std::shared_ptr<SystemEventsAutomation> systemEventsAutomation = {};
    // The owner's folder chooser.
    std::shared_ptr<FolderChooser> folderChooser = {};
    // File search, open and reveal: the file-name index (null: none, searches walk the folders),
    // default applications, the file manager and its automation consent.
    std::shared_ptr<FileIndex> fileIndex = {};
    std::shared_ptr<FileOpener> fileOpener = {};
    std::shared_ptr<FileManager> fileManager = {};
    std::shared_ptr<FileManagerAutomation> fileManagerAutomation = {};
    // The clipboard (main thread).
    std::shared_ptr<Pasteboard> pasteboard = {};
    // Where the pointer is.
    std::shared_ptr<PointerLocation> pointerLocation = {};
};

// What the real facilities take from the application.
struct LinuxFacilitiesSetup {
    // The process environment as the application read it: the X display ($DISPLAY) and the
    // desktop session's variables the browser opener passes on.
    std::map<std::string, std::string> environment;
    // The application's data folder (stand-in files, the secret store's lock file).
    std::filesystem::path dataFolder;
    // The main-thread scheduler the browser opener's time limit runs on.
    core::Scheduler* scheduler = nullptr;
};

// The real facilities of this machine: one X connection for every X probe, xdg-open, the Secret
// Service, Qt's folder dialog. Without a scheduler there is no workspace and no folder chooser.
Facilities linuxFacilities(const LinuxFacilitiesSetup& setup);

}  // namespace vantorel::platform
