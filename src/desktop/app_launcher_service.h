#pragma once
// The installed-application catalogue and launching. The catalogue is the desktop entries of the
// XDG data folders (background-only and helper entries left out), built once per run by the
// warm-up and kept in "installed_apps.json" in the caches folder so that a restart renders icons
// only for entries that changed; each icon has a short content hash so the viewer asks only for
// icons it lacks. Launching activates an application that already shows a usable window, and
// otherwise starts it from its entry.
//
// Bundle identifiers from outside are used only when they have the bundle-identifier form and name
// a catalogued entry exactly: never a path.

#include <QCoroTask>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/record_decl.h"
#include "desktop/desktop_platform.h"
#include "protocol/app_payloads.h"

namespace vantorel::desktop {

struct AppLauncherError {
    enum class Kind : std::uint8_t { notFound, launchFailed };
    Kind kind = Kind::notFound;
    std::string bundleId;
    std::string underlying;  // launchFailed: the launcher's description
    std::string description() const;
};

// One catalogued application as the cache file keeps it.
struct CachedAppEntry {
    std::string bundleId;
    std::string name;
    std::optional<std::string> version;
    std::string path;
    std::string modifiedDate;  // the entry file's modification time, "2024-05-01T10:20:30Z"; "" unknown
    bool isSystemApp = false;
    bool isMenuBarApp = false;
    std::optional<std::string> iconHash;  // 16 lower-case hex digits
    bool operator==(const CachedAppEntry&) const = default;
};
VT_RECORD(CachedAppEntry);

class AppLauncherService {
public:
    static constexpr int kIconSize = 48;
    static constexpr const char* kCacheFolderName = "com.vantorel.agent";
    static constexpr const char* kCacheFileName = "installed_apps.json";
    static constexpr std::size_t kMaxCacheBytes = 16 * 1024 * 1024;
    // Base names (desktop ids without ".desktop") ending in these are helpers, never listed.
    static constexpr const char* kHelperSuffixes[] = {"Helper",  "Helper (Renderer)", "Helper (GPU)",
                                                      "Helper (Plugin)", "Agent", "Daemon",
                                                      "Service", "Updater", "Crashpad Handler"};

    // A file rendered as a size × size PNG; none when it cannot be.
    using IconRenderer = std::function<std::optional<std::string>(const std::filesystem::path& file, int size)>;

    struct Settings {
        // The user's caches folder; the cache lives in its "com.vantorel.agent" folder.
        std::filesystem::path cachesFolder;
        // Entries under this folder are the system's.
        std::filesystem::path systemApplications = "/usr/share/applications";
        IconRenderer renderIcon;  // unset: renderIconPng
    };

    AppLauncherService(const DesktopPlatform& platform, Settings settings);

    // Builds the catalogue once; any thread.
    void warmup();
    bool warmupCompleted() const;
    // Ends a warm-up in progress at its next entry and waits for it to return; a later warm-up does
    // nothing. For the owner of the platform parts, before they go away.
    void stopWarmup();

    std::vector<protocol::InstalledAppEntry> getInstalledApps();
    // The icons the viewer lacks; any thread.
    std::vector<protocol::AppIconEntry> getAppIcons(const std::map<std::string, std::string>& knownHashes);
    // The entry file of a catalogued application, for opening it to present it.
    std::optional<std::filesystem::path> presentationURL(const std::string& bundleId);

    QCoro::Task<core::Expected<void, AppLauncherError>> launchApp(std::string bundleId);
    // The entry file of a catalogued application with exactly this identifier.
    std::optional<std::filesystem::path> applicationURL(const std::string& bundleId);
    // What a launch may start: a catalogued application, or the NoDisplay entry of a background
    // application with exactly this identifier (never listed, but started by its id).
    std::optional<std::filesystem::path> launchableURL(const std::string& bundleId);

    std::filesystem::path cacheFileURL() const;
    // The catalogue, scanning now when the warm-up has not completed.
    std::vector<CachedAppEntry> installedEntries();

private:
    struct ScannedBundle {
        std::string bundleId;
        std::string name;
        std::optional<std::string> version;
        std::string path;
        std::string modifiedDate;
        bool isSystemApp = false;
        bool isMenuBarApp = false;
    };
    enum class AppVisibility : std::uint8_t { regular, menuBar, backgroundOnly, helper };

    std::vector<ScannedBundle> scanAllBundles();
    static AppVisibility classifyVisibility(bool noDisplay, const std::string& id);
    std::optional<std::string> renderIconHash(const std::string& bundleId);
    std::optional<std::string> iconPng(const std::string& bundleId);
    bool iconWaitsForGuiApplication(const std::string& bundleId);
    std::string runningState(const std::string& bundleId, const std::optional<std::string>& frontBundle,
                             const std::vector<std::string>& regularBundles);
    std::optional<std::vector<CachedAppEntry>> loadPersistentCache();
    void savePersistentCache(const std::vector<CachedAppEntry>& entries);
    bool hasVisibleCGWindows(const std::string& bundleId);
    void activateRegular(const std::string& bundleId);

    DesktopPlatform platform_;
    Settings settings_;
    bool defaultRenderer_ = false;
    mutable std::mutex cacheMutex_;  // guards the two fields below
    std::vector<CachedAppEntry> cachedEntries_;
    bool warmupCompleted_ = false;
    std::atomic<bool> warmupStopped_{false};
    std::mutex warmupRun_;  // held by a warm-up while it runs
};

// A file as a size × size PNG (the whole image stretched to the square); none when it cannot be
// read or encoded. Thread-safe.
std::optional<std::string> renderIconPng(const std::filesystem::path& file, int size);
// A vector image may hold text, which only a GUI application's fonts can draw: without one
// renderIconPng leaves it out instead of aborting.
bool iconNeedsGuiApplication(const std::filesystem::path& file);

}  // namespace vantorel::desktop
