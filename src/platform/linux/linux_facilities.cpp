#include <QDBusConnection>

#include "core/paths.h"
#include "platform/facilities.h"
#include "platform/linux/dbus_file_manager.h"
#include "platform/linux/ewmh_window_system.h"
#include "platform/linux/file_index_choice.h"
#include "platform/linux/gio_file_opener.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/linux_accessibility_trust.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/linux_full_disk_access.h"
#include "platform/linux/linux_machine_architecture.h"
#include "platform/linux/linux_screen_capture_access.h"
#include "platform/linux/linux_workspace.h"
#include "platform/linux/qt_folder_chooser.h"
#include "platform/linux/qt_pasteboard.h"
#include "platform/linux/x11_pointer_location.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"

namespace vantorel::platform {

namespace {

Facilities probes(const std::shared_ptr<XDisplay>& display, const std::filesystem::path& dataFolder) {
    Facilities f;
    f.screenCapture = std::make_shared<LinuxScreenCaptureAccess>(display);
    f.accessibility = std::make_shared<LinuxAccessibilityTrust>(display);
    f.fullDiskAccess = std::make_shared<LinuxFullDiskAccess>(dataFolder);
    f.displays = std::make_shared<LinuxDisplayList>(display);
    f.machineArchitecture = std::make_shared<LinuxMachineArchitecture>();
    f.eventPoster = std::make_shared<XTestEventPoster>(display);
    f.pointerLocation = std::make_shared<X11PointerLocation>(display);
    f.xDisplay = display;
    f.windowSystem = std::make_shared<EwmhWindowSystem>(display);
    f.systemEventsAutomation = std::make_shared<StandInSystemEventsAutomation>(dataFolder);
    return f;
}

}  // namespace

Facilities linuxFacilities(const LinuxFacilitiesSetup& setup) {
    std::optional<std::string> displayName;
    if (auto it = setup.environment.find("DISPLAY"); it != setup.environment.end()) displayName = it->second;
    // The one X connection of the process; every X user shares it.
    auto display = std::make_shared<XDisplay>(std::move(displayName));
    Facilities f = probes(display, setup.dataFolder);
    if (setup.scheduler != nullptr) {
        f.workspace = std::make_shared<LinuxWorkspace>(*setup.scheduler, LinuxWorkspace::xdgOpen().value_or(""),
                                                       setup.environment);
        f.folderChooser = std::make_shared<QtFolderChooser>(*setup.scheduler);
        f.fileIndex = chooseFileIndex(*setup.scheduler, QDBusConnection::sessionBus());
        auto fileManager = std::make_shared<DBusFileManager>(QDBusConnection::sessionBus(), *setup.scheduler);
        f.fileManager = fileManager;
        f.fileManagerAutomation = std::make_shared<StandInFileManagerAutomation>(
            setup.dataFolder, [fileManager] { return fileManager->ownerName().has_value(); });
    }
    // Launched applications get the opener's fixed environment.
    f.desktopEntries = std::make_shared<GioDesktopEntries>(LinuxWorkspace::openerEnvironment(setup.environment));
    f.secretStore = std::make_shared<LibsecretStore>(setup.dataFolder / "secret-store.lock", true);
    f.fileOpener = std::make_shared<GioFileOpener>(LinuxWorkspace::openerEnvironment(setup.environment));
    // Reads empty and refuses writes unless the application runs on an X display.
    f.pasteboard = std::make_shared<QtPasteboard>();
    return f;
}


}  // namespace vantorel::platform
