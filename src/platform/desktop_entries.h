#pragma once
// The installed applications: the desktop entries of the XDG data folders, looked up by desktop
// id (with ".desktop", the agent's bundle identifier of an application) or by a window's
// WM_CLASS, their icons, and launching one. linux/ reads them through GIO; fake/ is in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"

namespace vantorel::platform {

struct DesktopEntry {
    std::string id;                  // "org.example.Editor.desktop"
    std::string name;                // Name, in the current language
    std::filesystem::path path;      // the entry's file
    bool noDisplay = false;          // NoDisplay (entries with Hidden are never listed)
    std::optional<std::string> startupWMClass;
    std::vector<std::string> iconNames;        // a themed icon's names, most specific first
    std::optional<std::filesystem::path> iconFile;  // an icon given as a file
};

class DesktopEntries {
public:
    virtual ~DesktopEntries() = default;
    // Every entry once, in the XDG folders' precedence (the first entry of an id wins). Safe on
    // any thread.
    virtual std::vector<DesktopEntry> entries() = 0;
    // The entry of exactly this id; never a path.
    virtual std::optional<DesktopEntry> entry(const std::string& id) = 0;
    // The entry of a window's WM_CLASS: StartupWMClass equal to the class or the instance, else
    // an id (without ".desktop") equal to one of them ignoring ASCII case.
    virtual std::optional<DesktopEntry> entryForWindowClass(const std::string& className,
                                                            const std::string& instanceName) = 0;
    // Starts the entry's program (argument list, the agent's fixed environment). The process id
    // when one was started (none when the program was started through D-Bus activation), or the
    // launcher's description of the failure.
    virtual core::Expected<std::optional<std::int32_t>, std::string> launch(const std::string& id) = 0;
    // The icon file closest to size × size pixels in the icon theme; none when there is none.
    virtual std::optional<std::filesystem::path> iconPath(const DesktopEntry& entry, int size) = 0;
};

}  // namespace vantorel::platform
