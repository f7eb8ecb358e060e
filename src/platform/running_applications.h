#pragma once
// Running applications: the processes of this user that own client windows, each with the
// desktop entry its windows' WM_CLASS names, and the window-manager activation of one. Built on
// the window system and the desktop entries, so it serves Linux and the fakes alike.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_system.h"

namespace vantorel::platform {

class DesktopEntries;

// How an application shows itself: with windows in the task bar (regular), only with other
// windows (accessory), or with none (prohibited).
enum class ActivationPolicy : std::uint8_t { regular, accessory, prohibited };

struct RunningApplication {
    std::int32_t pid = 0;
    // The desktop entry's name, else the WM_CLASS class of its top window; none when both are empty.
    std::optional<std::string> localizedName;
    // The desktop id of its entry, with ".desktop"; none when no entry matches its windows.
    std::optional<std::string> bundleIdentifier;
    std::optional<std::filesystem::path> bundleURL;  // the entry's file
    ActivationPolicy activationPolicy = ActivationPolicy::accessory;
    bool operator==(const RunningApplication&) const = default;
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // In launch order (ascending process id).
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The applications owning the windows of a snapshot already read, by process id.
    virtual std::map<std::int32_t, RunningApplication> applicationsOf(const WindowSnapshot& snapshot) = 0;
    virtual std::optional<RunningApplication> application(std::int32_t pid) = 0;
    // The owner of the active window.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The process is gone (or is not one of ours any more).
    virtual bool isTerminated(std::int32_t pid) = 0;
    // Activates the given window of the application, or its top window: the window manager is
    // asked to focus and raise it (switching to its desktop). False when no request was sent.
    virtual bool activate(std::int32_t pid, std::optional<std::uint32_t> window = std::nullopt) = 0;
};

// A desktop id usable as a bundle identifier: at most 256 bytes of dot-separated parts, each of
// ASCII letters, digits and hyphens ("org.example.Editor.desktop").
bool isBundleStyleId(std::string_view id);

// A process of this user that is alive (not a zombie). On Linux: /proc/<pid> owned by our uid.
bool isLiveProcessOfThisUser(std::int32_t pid);

class WindowOwnerApplications final : public RunningApplications {
public:
    using ProcessCheck = std::function<bool(std::int32_t pid)>;
    WindowOwnerApplications(WindowSystem& windows, DesktopEntries& entries,
                            ProcessCheck isOurs = isLiveProcessOfThisUser);

    std::vector<RunningApplication> runningApplications() override;
    std::map<std::int32_t, RunningApplication> applicationsOf(const WindowSnapshot& snapshot) override;
    std::optional<RunningApplication> application(std::int32_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    bool isTerminated(std::int32_t pid) override;
    bool activate(std::int32_t pid, std::optional<std::uint32_t> window = std::nullopt) override;

private:
    WindowSystem& windows_;
    DesktopEntries& entries_;
    ProcessCheck isOurs_;
};

}  // namespace vantorel::platform
