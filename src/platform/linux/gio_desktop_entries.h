#pragma once
// The desktop entries of the XDG data folders through GIO's GDesktopAppInfo: ids with GIO's
// precedence, exact lookups only, the WM_CLASS index rebuilt when GIO reports a change, icons
// from the hicolor theme, and launches with a fixed environment.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop_entries.h"

namespace vantorel::platform {

class GioDesktopEntries final : public DesktopEntries {
public:
    // `launchEnvironment`: the whole environment launched programs get. Construct on the main
    // thread (GIO's change notices arrive on its main context).
    explicit GioDesktopEntries(std::map<std::string, std::string> launchEnvironment);
    ~GioDesktopEntries() override;
    GioDesktopEntries(const GioDesktopEntries&) = delete;
    GioDesktopEntries& operator=(const GioDesktopEntries&) = delete;

    std::vector<DesktopEntry> entries() override;
    std::optional<DesktopEntry> entry(const std::string& id) override;
    std::optional<DesktopEntry> entryForWindowClass(const std::string& className,
                                                    const std::string& instanceName) override;
    core::Expected<std::optional<std::int32_t>, std::string> launch(const std::string& id) override;
    std::optional<std::filesystem::path> iconPath(const DesktopEntry& entry, int size) override;

private:
    struct Index {
        std::map<std::string, DesktopEntry> byWindowClass;  // StartupWMClass
        std::map<std::string, DesktopEntry> byLowerStem;    // id without ".desktop", lower-case
    };
    static void changed(void* monitor, void* self);

    std::map<std::string, std::string> launchEnvironment_;
    void* monitor_ = nullptr;
    unsigned long handler_ = 0;
    std::mutex mutex_;
    std::atomic<bool> stale_{true};
    Index index_;
};

}  // namespace vantorel::platform
