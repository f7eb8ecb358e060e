#pragma once
// SystemStatusService: what the owner sees of the computer from afar in one record (screen lock,
// battery, thermal state, idle time, keep-awake status, uptime, output volume and mute, the
// administrator step, laptop or not, and the three privacy permissions), and the output volume
// read and set through the five volume scripts. Main thread; every reading degrades to a default.
//
// The scripts are the system's own texts; on Linux each maps to one `pactl` run on the default
// sink, by argument list, with an absolute path, a fixed environment and a time limit. Any other
// script text answers nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session_payloads.h"
#include "protocol/status_payloads.h"

namespace vantorel::core {
class Clock;
}
namespace vantorel::platform {
class PowerSourceInfo;
class ThermalStateSource;
class InputIdleTime;
class ScreenCaptureAccess;
class AccessibilityTrust;
}  // namespace vantorel::platform

namespace vantorel::desktop {

class WindowService;

class SystemStatusService {
public:
    static constexpr std::int64_t kUnreadableVolume = 50;
    static constexpr const char* kReadVolume = "output volume of (get volume settings)";
    static constexpr const char* kReadMuted = "output muted of (get volume settings)";
    static constexpr const char* kSetVolumePrefix = "set volume output volume ";
    static constexpr const char* kMute = "set volume with output muted";
    static constexpr const char* kUnmute = "set volume without output muted";

    // How the volume scripts reach the default sink.
    struct VolumeControl {
        std::string pactl = "/usr/bin/pactl";  // absolute
        std::vector<std::string> environment;  // "NAME=value", nothing else is passed
        std::chrono::milliseconds limit{2'000};
    };

    struct Dependencies {
        const core::Clock& clock;
        // The window inventory, for the screen lock; null: unlocked.
        std::shared_ptr<WindowService> windowService = {};
        // The keep-awake service's own status, when none is passed in.
        std::function<protocol::KeepAwakeStatusResult()> keepAwakeStatus = {};
        // Whether the sudoers entry of the power tool is installed; empty: no.
        std::function<bool()> hasAdminPermission = {};
        // Machine readers; each may be null (its defaults are reported).
        platform::PowerSourceInfo* powerSources = nullptr;
        platform::ThermalStateSource* thermal = nullptr;
        platform::InputIdleTime* idle = nullptr;
        std::shared_ptr<platform::ScreenCaptureAccess> screenCapture = {};
        std::shared_ptr<platform::AccessibilityTrust> accessibility = {};
        // Folders the folder grants hold under access now; empty: none.
        std::function<std::size_t()> grantedFolderCount = {};
        // The permission monitor's Full Disk Access probe; empty: missing.
        std::function<protocol::PermissionState()> fullDiskAccessProbe = {};
        VolumeControl volume = {};
    };

    struct VolumeState {
        std::int64_t volume = kUnreadableVolume;
        bool isMuted = false;
    };

    explicit SystemStatusService(Dependencies dependencies);

    protocol::SystemStatusPayload getStatus(const std::optional<protocol::KeepAwakeStatusResult>& keepAwake);
    // With the volume already read (pactl runs on a worker; the rest is read where this runs).
    protocol::SystemStatusPayload getStatus(const std::optional<protocol::KeepAwakeStatusResult>& keepAwake,
                                            const VolumeState& volume);
    VolumeState getVolume();
    // Clamps into 0…100, sets, and answers what is read back.
    protocol::VolumeMuteResult setVolume(std::int64_t volume);
    // The script's result text; nothing for a script it does not know, a failed run (logged) or a
    // script without a result.
    std::optional<std::string> runAppleScript(std::string_view source);

    protocol::BatteryInfo getBatteryInfo();
    protocol::PermissionsSnapshot getPermissionsSnapshot();

private:
    Dependencies deps_;
};

}  // namespace vantorel::desktop
