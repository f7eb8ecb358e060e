#pragma once
// The inventory of running applications and their windows sent as "APPS_UPDATED": the window
// system's client windows joined with the running applications and their accessibility windows,
// with a 30-second cache of which applications have accessibility windows. Also whether the
// screen is locked and whether a title marks a helper ("dummy") window. Main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_platform.h"
#include "desktop/display_service.h"
#include "protocol/activity_records.h"
#include "protocol/app_payloads.h"

namespace vantorel::core {
class Clock;
}
namespace vantorel::platform {
class ScreenLockState;
struct WindowSnapshot;
}  // namespace vantorel::platform

namespace vantorel::desktop {

// The window source of a DisplayService: every client window with its frame.
DisplayService::WindowListSource windowListSource(platform::WindowSystem& windows);

class WindowService {
public:
    static constexpr double kAxProbeTTL = 30.0;  // seconds
    // Owners whose windows are never collected (compared exactly).
    static const std::set<std::string, std::less<>>& skipList();

    // `screenLock` may be null (the screen then counts as unlocked). The windows of `ownPid` (this
    // process when none is given) are never listed: the agent is not an application it serves.
    WindowService(const DesktopPlatform& platform, const core::Clock& clock, platform::ScreenLockState* screenLock,
                  std::optional<std::int32_t> ownPid = std::nullopt);

    using ActivityByPid = std::map<std::int32_t, protocol::AppActivityInfo>;
    protocol::AppsUpdatedPayload getEnrichedInventory(std::optional<std::uint32_t> activeDisplayID = std::nullopt,
                                                      const std::optional<ActivityByPid>& activityByPid = std::nullopt);
    bool isScreenLocked();
    static bool isDummyWindow(std::string_view title);

    DisplayService& displayService() { return displayService_; }
    // Processes whose probe result is cached.
    std::size_t cachedProbeCount() const { return axProbeCache_.size(); }

private:
    struct AXProbeResult {
        bool hasAXWindow = false;
        std::int64_t probedAt = 0;  // uptime milliseconds
    };

    protocol::AppsUpdatedPayload lockScreenAnswer(std::optional<std::uint32_t> activeDisplayID);
    bool probeAXWindows(std::int32_t pid, std::string_view policy, const platform::WindowSnapshot* snapshot);
    void pruneCache(const std::set<std::int32_t>& activePids);
    std::vector<protocol::EnrichedWindowInfo> buildWindowsFromAX(std::int32_t pid, const std::string& appName,
                                                                 const std::optional<std::string>& bundleId,
                                                                 const std::vector<protocol::EnrichedWindowInfo>& cgWindows,
                                                                 const platform::WindowSnapshot* snapshot);

    DesktopPlatform platform_;
    const core::Clock& clock_;
    platform::ScreenLockState* screenLock_;
    std::int32_t ownPid_;
    DisplayService displayService_;
    std::map<std::int32_t, AXProbeResult> axProbeCache_;
};

}  // namespace vantorel::desktop
